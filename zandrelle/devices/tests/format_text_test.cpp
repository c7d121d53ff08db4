/*
 * Checks the text blocks that list a device's formats, line ends included. The table tests build
 * caps entries row by row, pass them to the video or audio block function and compare the whole
 * result with the expected text. The last test calls the FOURCC filter directly, where an empty
 * string marks a code that is not listed.
 */
#include "zandrelle/devices/format_text.h"

#include <gtest/gtest.h>

#include "zorv.h"

namespace zorv::devices {
namespace {

constexpr uint32_t yuy2 = ZORV_FOURCC('Y', 'U', 'Y', '2');
constexpr uint32_t i420 = ZORV_FOURCC('I', '4', '2', '0');
constexpr uint32_t rgb24_head = 0xE436EB7Du;  // MEDIASUBTYPE_RGB24's Data1
constexpr uint32_t rgb32_head = 0xE436EB7Eu;

TEST(FormatText, VideoBlocks) {
    struct row {
        const char* what;
        std::vector<video_caps_entry> caps;
        // False passes a null list instead of an empty one; both must give the name followed by an
        // empty line.
        bool has_filter;
        const char* text;
    };
    // A duplicate needs the same size and the same FOURCC, so I420 at 640 by 480 stays beside
    // YUY2. An entry whose code gives no text loses its whole line, not just the code.
    const row rows[] = {
        {"two sizes", {{yuy2, 640, 480}, {yuy2, 320, 240}}, true,
         "cam\r\nformat=640X480:YUY2\r\nformat=320X240:YUY2\r\n\r\n"},
        {"duplicates from two pins", {{yuy2, 640, 480}, {i420, 640, 480}, {yuy2, 640, 480}}, true,
         "cam\r\nformat=640X480:YUY2\r\nformat=640X480:I420\r\n\r\n"},
        {"RGB subtypes never listed", {{rgb24_head, 640, 480}, {rgb32_head, 320, -240}, {yuy2, 160, 120}}, true,
         "cam\r\nformat=160X120:YUY2\r\n\r\n"},
        {"top-down height as stored", {{ZORV_FOURCC('Y', 'V', '1', '2'), 176, -144}}, true,
         "cam\r\nformat=176X-144:YV12\r\n\r\n"},
        {"text ends at a zero byte", {{ZORV_FOURCC('Y', '8', 0, 'Z'), 64, 48}, {0, 64, 48}}, true,
         "cam\r\nformat=64X48:Y8\r\n\r\n"},
        {"a punctuation byte", {{ZORV_FOURCC('Y', '-', '1', '2'), 64, 48}}, true, "cam\r\n\r\n"},
        {"no caps", {}, true, "cam\r\n\r\n"},
        {"unbindable", {}, false, "cam\r\n\r\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(video_device_block("cam", r.has_filter ? &r.caps : nullptr), r.text) << r.what;
    }
}

TEST(FormatText, AudioBlocksListRatesOfSixteenBitsBeforeChannels) {
    struct row {
        const char* what;
        std::vector<audio_caps_entry> caps;
        const char* text;
    };
    // In the mixed row the rates come from the first and third entries, as the 8-bit one gives no
    // rate. The channel lines come from the first two, and the six-channel entry adds none.
    const row rows[] = {
        {"8-bit mono gives only a channel line", {{8, 1, 22050}}, "mic\r\nchannels=1\r\n\r\n"},
        {"16-bit stereo", {{16, 2, 44100}}, "mic\r\nsamplerate=44100\r\nchannels=2\r\n\r\n"},
        {"mixed, duplicates dropped, noted order kept",
         {{16, 2, 48000}, {8, 1, 8000}, {16, 1, 44100}, {16, 2, 48000}, {16, 6, 48000}},
         "mic\r\nsamplerate=48000\r\nsamplerate=44100\r\nchannels=2\r\nchannels=1\r\n\r\n"},
        {"no caps", {}, "mic\r\n\r\n"},
    };
    for (const row& r : rows) EXPECT_EQ(audio_device_block("mic", &r.caps), r.text) << r.what;
    EXPECT_EQ(audio_device_block("mic", nullptr), "mic\r\n\r\n");
}

TEST(FormatText, ListableFourcc) {
    EXPECT_EQ(listable_fourcc(yuy2), "YUY2");
    EXPECT_EQ(listable_fourcc(rgb24_head), "");
    EXPECT_EQ(listable_fourcc(0), "");
    // One byte outside ASCII is enough to reject the whole code.
    EXPECT_EQ(listable_fourcc(ZORV_FOURCC('Y', 'U', 'Y', 0xC3)), "");
}

}  // namespace
}  // namespace zorv::devices
