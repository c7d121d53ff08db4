/*
 * Opens converters between pairs of picture formats and sizes and compares their output with
 * libswscale called directly on the same source. A converter accepts just the formats and sizes it
 * was opened for, and a refused call leaves the destination and its stamp as they were. The later
 * tests set scaler flags that libswscale rejects, which leaves a converter without a scaler: it
 * then resizes I420 to I420 by nearest neighbour and refuses other pairs. Since the flags are a
 * library-wide switch, a guard restores them after each test that changes them.
 */
#include "zandrelle/codec/chroma_xchange.h"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "zandrelle/codec/library_switches.h"
#include "zandrelle/codec/tests/test_pictures.h"

namespace zorv {
namespace {

using testing::fill_noise;
using testing::make_picture;
using testing::picture_ptr;
using testing::snapshot;

// All 32 bits set, the unsigned form of the -1 that the open call takes as its destination format.
constexpr uint32_t same_as_source = static_cast<uint32_t>(-1);

// The scaler-flags switch for the length of a test.
class scaler_flags_guard {
public:
    // The old value is read before the new one is set, and it comes back even when an ASSERT
    // leaves the test early. Tests create the guard before they open a converter, so that the
    // converter is made under these flags.
    explicit scaler_flags_guard(int flags) : saved_(scaler_flags()) { set_scaler_flags(flags); }
    ~scaler_flags_guard() { set_scaler_flags(saved_); }

private:
    int saved_;
};

struct converter_deleter {
    void operator()(chroma_xchange* c) const { zorv_stop_chromaxchange(c); }
};
using converter_ptr = std::unique_ptr<chroma_xchange, converter_deleter>;

converter_ptr open(uint32_t from, int sw, int sh, uint32_t to, int dw, int dh) {
    // A refused open gives a null pointer, for which unique_ptr does not run the deleter, so tests
    // can compare the result with nullptr directly.
    return converter_ptr(zorv_open_chromaxchange(from, sw, sh, to, dw, dh));
}

// How libswscale itself names the formats of the system's pictures.
AVPixelFormat reference_format(uint32_t fourcc) {
    switch (fourcc) {
        case fourcc_i420: return AV_PIX_FMT_YUV420P;
        case fourcc_yuy2: return AV_PIX_FMT_YUYV422;
        case fourcc_uyvy: return AV_PIX_FMT_UYVY422;
        case fourcc_rv24: return AV_PIX_FMT_BGR24;
        case fourcc_rv32: return AV_PIX_FMT_BGRA;
        // Covers the formats of the comparison table only; the others the converter accepts, such
        // as R565, are checked by other means.
        default: return AV_PIX_FMT_NONE;
    }
}

// Runs libswscale directly on source into destination; its result.
int reference_scale(const av_picture& source, av_picture& destination, int flags) {
    SwsContext* c = sws_getContext(source.width, source.height, reference_format(source.fourcc), destination.width,
                                   destination.height, reference_format(destination.fourcc), flags, nullptr,
                                   nullptr, nullptr);
    if (c == nullptr) {
        // A refused context cannot pass as a match: the comparison would need the converter to
        // return -1000 as well, and its result must also be above 0.
        return -1000;
    }
    // Passes the whole picture as one slice, from row 0 over its full height; on success the
    // result is the number of rows written.
    const int rows = sws_scale(c, source.planes, source.strides, 0, source.height, destination.planes,
                               destination.strides);
    sws_freeContext(c);
    return rows;
}

TEST(ChromaXchange, OpensForEveryMappedFormat) {
    const uint32_t accepted[] = {fourcc_i420, fourcc_yuy2, fourcc_yuyv, fourcc_rv24, fourcc_uyvy,
                                 fourcc_hdyc, fourcc_rv32, fourcc_r565};
    // Each format is paired with each as source and destination, itself included, which makes 64
    // pairs, and then with the "same as source" value.
    for (uint32_t from : accepted) {
        for (uint32_t to : accepted) {
            EXPECT_NE(open(from, 64, 48, to, 32, 24), nullptr) << std::hex << from << " to " << to;
        }
        EXPECT_NE(open(from, 64, 48, same_as_source, 32, 24), nullptr);
    }
    const uint32_t refused[] = {fourcc_yv12, fourcc_iyu2, fourcc_rv56, 0, ZORV_FOURCC('N', 'V', '1', '2')};
    for (uint32_t other : refused) {
        // The other side is a valid format in both calls, so the refusal can only come from the
        // one under test.
        EXPECT_EQ(open(other, 640, 480, fourcc_i420, 320, 240), nullptr) << std::hex << other;
        EXPECT_EQ(open(fourcc_i420, 640, 480, other, 320, 240), nullptr) << std::hex << other;
    }
    // -1 as the source format is refused; as the destination it means the source's.
    EXPECT_EQ(open(same_as_source, 640, 480, fourcc_i420, 320, 240), nullptr);
    auto i420 = chroma_xchange::create(fourcc_i420, 640, 480, same_as_source, 320, 240);
    ASSERT_NE(i420, nullptr);
    EXPECT_TRUE(i420->has_scaler());
    auto source = make_picture(640, 480, fourcc_i420);
    auto wrong = make_picture(320, 240, fourcc_yuy2);
    auto right = make_picture(320, 240, fourcc_i420);
    // The YUY2 picture has the right size, so its refusal shows that -1 was taken to mean I420.
    // The I420 picture of that size is accepted, and the result is its 240 rows.
    EXPECT_EQ(i420->convert(*source, *wrong), ZORV_CHROMA_MISMATCH);
    EXPECT_EQ(i420->convert(*source, *right), 240);

    // Stopping a null converter has to be harmless.
    zorv_stop_chromaxchange(nullptr);
}

TEST(ChromaXchange, MatchesLibswscaleOnTheSamePictures) {
    struct Case {
        const char* name;
        uint32_t from;
        int sw, sh;
        uint32_t to;  // same_as_source: the source's format
        int dw, dh;
        int switch_flags;     // the library's scaler-flags switch
        int reference_flags;  // what libswscale is expected to be given
    };
    // Switch values of -1 and 0 are both expected to mean bicubic; the bilinear row shows that
    // another value reaches libswscale.
    const Case cases[] = {
        {"RV24 to YUY2", fourcc_rv24, 1280, 720, fourcc_yuy2, 1280, 720, -1, SWS_BICUBIC},
        {"YUY2 to RV24", fourcc_yuy2, 1280, 720, fourcc_rv24, 1280, 720, -1, SWS_BICUBIC},
        {"YUY2 to RV24 at half size", fourcc_yuy2, 1280, 720, fourcc_rv24, 640, 360, -1, SWS_BICUBIC},
        {"I420 scaled", fourcc_i420, 640, 480, same_as_source, 320, 240, -1, SWS_BICUBIC},
        {"I420 scaled, switch 0 means bicubic", fourcc_i420, 640, 480, fourcc_i420, 352, 288, 0, SWS_BICUBIC},
        {"I420 scaled with the switch's bilinear", fourcc_i420, 640, 480, fourcc_i420, 320, 240, SWS_BILINEAR,
         SWS_BILINEAR},
        {"RV32 to I420", fourcc_rv32, 320, 240, fourcc_i420, 320, 240, -1, SWS_BICUBIC},
        {"UYVY to RV32, enlarged", fourcc_uyvy, 160, 120, fourcc_rv32, 320, 240, -1, SWS_BICUBIC},
        {"I420 to YUY2", fourcc_i420, 1280, 720, fourcc_yuy2, 1280, 720, -1, SWS_BICUBIC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scaler_flags_guard flags(c.switch_flags);
        // The converter gets the special value, but the pictures need a real format, so it is
        // resolved here for them.
        const uint32_t to = c.to == same_as_source ? c.from : c.to;
        auto converter = open(c.from, c.sw, c.sh, c.to, c.dw, c.dh);
        ASSERT_NE(converter, nullptr);
        auto source = make_picture(c.sw, c.sh, c.from);
        auto ours = make_picture(c.dw, c.dh, to);
        auto theirs = make_picture(c.dw, c.dh, to);
        ASSERT_TRUE(source && ours && theirs);
        fill_noise(*source, 0x9E3779B9u);
        source->stamp = 0x1234567;

        const int result = zorv_chromaxchange(converter.get(), source.get(), ours.get());
        // Both conversions read the same noise, so the row counts and, further down, all the
        // picture bytes have to agree exactly.
        EXPECT_EQ(result, reference_scale(*source, *theirs, c.reference_flags));
        EXPECT_GT(result, 0);
        // The stamp travels from source to destination together with the pixels.
        EXPECT_EQ(ours->stamp, 0x1234567);
        EXPECT_TRUE(snapshot(*ours) == snapshot(*theirs));
    }
}

TEST(ChromaXchange, Rv32IsBlueGreenRedAlpha) {
    // Four RV32 pixels: red, green, blue, white, each as B, G, R, A in memory.
    const uint8_t bgra[4][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}};
    auto rv32 = make_picture(4, 1, fourcc_rv32);
    std::memcpy(rv32->planes[0], bgra, sizeof bgra);
    auto rv24 = make_picture(4, 1, fourcc_rv24);
    auto to_rv24 = open(fourcc_rv32, 4, 1, fourcc_rv24, 4, 1);
    ASSERT_GT(zorv_chromaxchange(to_rv24.get(), rv32.get(), rv24.get()), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(0, std::memcmp(rv24->planes[0] + 3 * i, bgra[i], 3)) << "pixel " << i;
    }

    auto back = make_picture(4, 1, fourcc_rv32);
    auto to_rv32 = open(fourcc_rv24, 4, 1, fourcc_rv32, 4, 1);
    ASSERT_GT(zorv_chromaxchange(to_rv32.get(), rv24.get(), back.get()), 0);
    // RV24 has no alpha, so the way back has to fill it in. The bytes match because all four test
    // pixels have alpha 255, the value it is filled with.
    EXPECT_EQ(0, std::memcmp(back->planes[0], bgra, sizeof bgra));

    // A red RV32 picture is red in I420: Cr high, Cb low (swapped channels would give blue).
    auto red = make_picture(16, 16, fourcc_rv32);
    for (int i = 0; i < 16 * 16; ++i) {
        std::memcpy(red->planes[0] + 4 * i, bgra[0], 4);
    }
    auto yuv = make_picture(16, 16, fourcc_i420);
    auto to_i420 = open(fourcc_rv32, 16, 16, fourcc_i420, 16, 16);
    ASSERT_GT(zorv_chromaxchange(to_i420.get(), red.get(), yuv.get()), 0);
    // Full red gives a Cr of about 240 and a Cb of about 90. Were red and blue swapped, Cr would
    // be about 110 and Cb about 240, so both checks would fail.
    EXPECT_GT(yuv->planes[2][0], 200);  // Cr
    EXPECT_LT(yuv->planes[1][0], 128);  // Cb

    // R565: red in the top five bits of a little-endian word.
    uint16_t r565[2] = {0xF800, 0x001F};
    av_picture packed16{};
    // This picture is put together by hand around the local array, which has to outlive it. The
    // reset comes first so that the fields not set below have defined values; the stride is two
    // pixels of two bytes.
    reset_av_picture(&packed16);
    packed16.planes[0] = reinterpret_cast<uint8_t*>(r565);
    packed16.strides[0] = 4;
    packed16.width = 2;
    packed16.height = 1;
    packed16.fourcc = fourcc_r565;
    auto two = make_picture(2, 1, fourcc_rv24);
    auto from_r565 = open(fourcc_r565, 2, 1, fourcc_rv24, 2, 1);
    ASSERT_GT(zorv_chromaxchange(from_r565.get(), &packed16, two.get()), 0);
    const uint8_t* px = two->planes[0];
    // A five-bit channel at its maximum of 31 becomes 248 when shifted up, or 255 when the low
    // bits are filled too; the limit allows both. In B, G, R order the red of the first pixel is
    // px[2] and the blue of the second is px[3].
    EXPECT_TRUE(px[0] == 0 && px[1] == 0 && px[2] >= 248) << int(px[0]) << " " << int(px[1]) << " " << int(px[2]);
    EXPECT_TRUE(px[3] >= 248 && px[4] == 0 && px[5] == 0) << int(px[3]) << " " << int(px[4]) << " " << int(px[5]);
}

TEST(ChromaXchange, RefusesPicturesThatDoNotFit) {
    auto converter = open(fourcc_rv24, 64, 48, fourcc_i420, 32, 24);
    ASSERT_NE(converter, nullptr);
    auto good_source = make_picture(64, 48, fourcc_rv24);
    fill_noise(*good_source, 7);
    good_source->stamp = 99;

    struct Case {
        const char* name;
        int sw, sh;
        uint32_t source_fourcc;
        int null_source_plane;  // -1: none
        int dw, dh;
        uint32_t destination_fourcc;
        int null_destination_plane;
    };
    // Each case spoils either the source or the destination and leaves the other side right. A
    // destination of 34 x 24 or 32 x 26 is refused although the result would fit inside it, so
    // sizes have to be equal, not just large enough.
    const Case cases[] = {
        {"source of another size", 320, 240, fourcc_rv24, -1, 32, 24, fourcc_i420, -1},
        {"source of another format", 64, 48, fourcc_yuy2, -1, 32, 24, fourcc_i420, -1},
        {"source without plane 0", 64, 48, fourcc_rv24, 0, 32, 24, fourcc_i420, -1},
        {"smaller destination", 64, 48, fourcc_rv24, -1, 16, 12, fourcc_i420, -1},
        {"wider destination", 64, 48, fourcc_rv24, -1, 34, 24, fourcc_i420, -1},
        {"taller destination", 64, 48, fourcc_rv24, -1, 32, 26, fourcc_i420, -1},
        {"destination of another format", 64, 48, fourcc_rv24, -1, 32, 24, fourcc_yuy2, -1},
        {"destination without plane 0", 64, 48, fourcc_rv24, -1, 32, 24, fourcc_i420, 0},
        {"destination without plane 1", 64, 48, fourcc_rv24, -1, 32, 24, fourcc_i420, 1},
        {"destination without plane 2", 64, 48, fourcc_rv24, -1, 32, 24, fourcc_i420, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = make_picture(c.sw, c.sh, c.source_fourcc);
        auto destination = make_picture(c.dw, c.dh, c.destination_fourcc);
        ASSERT_TRUE(source && destination);
        fill_noise(*source, 3);
        fill_noise(*destination, 5);
        destination->stamp = 1;
        // Taken after the noise is filled in, so that even a partial write by a refused call would
        // show up.
        const auto before = snapshot(*destination);
        // The planes are set to null in copies of the structures. The originals keep their
        // pointers, which the snapshot after the call needs in order to read the pixels.
        av_picture source_view = *source;
        av_picture destination_view = *destination;
        if (c.null_source_plane >= 0) {
            source_view.planes[c.null_source_plane] = nullptr;
        }
        if (c.null_destination_plane >= 0) {
            destination_view.planes[c.null_destination_plane] = nullptr;
        }
        EXPECT_EQ(zorv_chromaxchange(converter.get(), &source_view, &destination_view), ZORV_CHROMA_MISMATCH);
        // Looks at the view, because that is the structure the converter was given.
        EXPECT_EQ(destination_view.stamp, 1);
        EXPECT_TRUE(snapshot(*destination) == before);
    }

    auto destination = make_picture(32, 24, fourcc_i420);
    EXPECT_EQ(zorv_chromaxchange(converter.get(), nullptr, destination.get()), ZORV_CHROMA_MISMATCH);
    EXPECT_EQ(zorv_chromaxchange(converter.get(), good_source.get(), nullptr), ZORV_CHROMA_MISMATCH);
    // A missing converter has its own code, different from that of a missing picture.
    EXPECT_EQ(zorv_chromaxchange(nullptr, good_source.get(), destination.get()), ZORV_CHROMA_NO_CONVERTER);
    EXPECT_EQ(destination->stamp, 0);
    // The same converter works after all the refusals above, so they leave no lasting state in it.
    EXPECT_EQ(zorv_chromaxchange(converter.get(), good_source.get(), destination.get()), 24);
    EXPECT_EQ(destination->stamp, 99);
}

// libswscale refuses a context asked for two scaling algorithms at once.
constexpr int refused_flags = SWS_BICUBIC | SWS_BILINEAR;

// Luma value 10 x row + column; Cb 100 + 10 x row + column; Cr 200 + 10 x row + column.
picture_ptr numbered_i420(int w, int h) {
    auto p = make_picture(w, h, fourcc_i420);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            p->planes[0][r * p->strides[0] + c] = static_cast<uint8_t>(10 * r + c);
        }
    }
    for (int r = 0; r < h / 2; ++r) {
        for (int c = 0; c < w / 2; ++c) {
            p->planes[1][r * p->strides[1] + c] = static_cast<uint8_t>(100 + 10 * r + c);
            p->planes[2][r * p->strides[2] + c] = static_cast<uint8_t>(200 + 10 * r + c);
        }
    }
    return p;
}

TEST(ChromaXchange, NearestNeighbourWhenLibswscaleRefuses) {
    scaler_flags_guard flags(refused_flags);
    struct Case {
        int sw, sh, dw, dh;
        std::vector<uint8_t> luma, cb, cr;  // the destination's rows, one after the other
    };
    // In the second case the columns 0, 1.5, 3 and 4.5 become 0, 1, 3 and 4, so row 1 reads 10,
    // 11, 13, 14. Its chroma planes go from 3 x 2 to 2 x 1 with the same column step of 1.5 and
    // take columns 0 and 1.
    const Case cases[] = {
        // Ratios 2: every other row and column.
        {4, 4, 2, 2, {0, 2, 20, 22}, {100}, {200}},
        // Rows 0, 1.33, 2.67 and columns 0, 1.5, 3, 4.5 truncated; one chroma row of two.
        {6, 4, 4, 3, {0, 1, 3, 4, 10, 11, 13, 14, 20, 21, 23, 24}, {100, 101}, {200, 201}},
        // Ratios 0.5: every row and column twice.
        {2, 2, 4, 4, {0, 0, 1, 1, 0, 0, 1, 1, 10, 10, 11, 11, 10, 10, 11, 11}, {100, 100, 100, 100},
         {200, 200, 200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
        auto internal = chroma_xchange::create(fourcc_i420, c.sw, c.sh, fourcc_i420, c.dw, c.dh);
        ASSERT_NE(internal, nullptr);
        // Creation succeeds even though libswscale gave no context; the missing scaler only
        // changes how the conversion is done.
        EXPECT_FALSE(internal->has_scaler());

        auto converter = open(fourcc_i420, c.sw, c.sh, same_as_source, c.dw, c.dh);
        auto source = numbered_i420(c.sw, c.sh);
        source->stamp = 4242;
        auto destination = make_picture(c.dw, c.dh, fourcc_i420);
        // On this path success is 1, not the number of rows that libswscale reports.
        EXPECT_EQ(zorv_chromaxchange(converter.get(), source.get(), destination.get()), 1);
        EXPECT_EQ(destination->stamp, 4242);
        const uint8_t* y = destination->planes[0];
        // Reads the plane as one run of bytes, which is right as long as the destination's stride
        // equals its width.
        EXPECT_EQ(std::vector<uint8_t>(y, y + c.luma.size()), c.luma);
        EXPECT_EQ(std::vector<uint8_t>(destination->planes[1], destination->planes[1] + c.cb.size()), c.cb);
        EXPECT_EQ(std::vector<uint8_t>(destination->planes[2], destination->planes[2] + c.cr.size()), c.cr);
    }
}

TEST(ChromaXchange, WithoutLibswscaleOnlyI420ToI420) {
    scaler_flags_guard flags(refused_flags);
    struct Case {
        uint32_t from, to;
    };
    // RV24 to RV24 is in the list to show that equal formats are not enough: both sides have to be
    // I420.
    const Case cases[] = {{fourcc_rv24, fourcc_rv24}, {fourcc_yuy2, fourcc_i420}, {fourcc_i420, fourcc_yuy2}};
    for (const auto& c : cases) {
        auto converter = open(c.from, 8, 8, c.to, 4, 4);
        // Opening still works for these pairs, so a caller learns of the refusal only from the
        // conversion itself.
        ASSERT_NE(converter, nullptr);
        auto source = make_picture(8, 8, c.from);
        auto destination = make_picture(4, 4, c.to);
        fill_noise(*destination, 11);
        const auto before = snapshot(*destination);
        EXPECT_EQ(zorv_chromaxchange(converter.get(), source.get(), destination.get()), ZORV_CHROMA_FALLBACK_REFUSED);
        EXPECT_TRUE(snapshot(*destination) == before);
    }
}

}  // namespace
}  // namespace zorv
