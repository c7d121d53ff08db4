// libpellucor.so's exports against the device registry's virtual devices (checked against ffmpeg's
// own render of the same lavfi graphs) and a PulseAudio daemon of the test's own.
#include "pellucor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio/backend.h"
#include "platform/dshow/guids.h"
#include "platform/dshow/media_types.h"
#include "platform/dshow/registry.h"
#include "tests/support/audio_signal.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"
#include "tests/support/pulse_server.h"

// libavdevice's PulseAudio input runs libpulse's threaded main loop; libpulse is not built for
// ThreadSanitizer, which cannot see its own synchronisation and reports races inside it.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() { return "race:libpulsecommon-16.1.so\nrace:libpulse.so.0\n"; }

namespace {

using namespace zorv::testing;

std::string narrow(const std::wstring& wide) {
    std::string out;
    for (wchar_t c : wide) {
        out.push_back(static_cast<char>(c));  // the registry's names are ASCII
    }
    return out;
}

// Taken inside the callback, because the record and its pixels are reused for the next frame. The
// copied fields still hold the plane pointers, not the pixels, so the pixels are kept apart in
// bytes.
struct picture_copy {
    std::vector<uint8_t> bytes;
    av_picture* record;  // the address only: the record is gone after the stop
    av_picture fields;
    zorv_word info[VIDEO_FRAME_INFO_WORDS];
    int64_t stamp;
};

struct audio_packet {
    std::vector<uint8_t> bytes;
    zorv_word info[AUDIO_FRAME_INFO_WORDS];
};

// What the callbacks of one handle received.
struct received {
    // Callbacks append while the test thread polls the counts, so both sides take this lock. The
    // tests read the vectors without it only after the stop.
    std::mutex lock;
    std::vector<picture_copy> pictures;
    std::vector<audio_packet> packets;
    std::vector<int> bad_types;
    // Frames beyond this many are dropped. A count that reaches keep therefore stays there, which
    // lets the tests wait for an exact number with ==.
    size_t keep = 1000;

    size_t pictures_count() {
        std::lock_guard<std::mutex> hold(lock);
        return pictures.size();
    }
    size_t packets_count() {
        std::lock_guard<std::mutex> hold(lock);
        return packets.size();
    }
};

// User is the received object given at open, which must outlive the handle. A picture with a
// length other than 0 counts as a bad type, just like an unknown type.
int on_frame(int type, void* user, int length, void* data, void* info) {
    auto* r = static_cast<received*>(user);
    std::lock_guard<std::mutex> hold(r->lock);
    if (type == MEDIA_CALLBACK_CAPTURED_PICTURE && length == 0) {
        const auto* picture = static_cast<av_picture*>(data);
        if (r->pictures.size() < r->keep) {
            picture_copy copy;
            // Only plane 0 is copied, which is the whole picture for the packed formats asked for
            // here: 960 * 240 = 230400 bytes for RV24 at 320x240.
            copy.bytes.assign(picture->planes[0],
                              picture->planes[0] + static_cast<size_t>(picture->strides[0]) * picture->height);
            copy.record = static_cast<av_picture*>(data);
            copy.fields = *picture;
            std::memcpy(copy.info, info, sizeof copy.info);
            copy.stamp = picture->stamp;
            r->pictures.push_back(std::move(copy));
        }
    } else if (type == MEDIA_CALLBACK_CAPTURED_AUDIO) {
        if (r->packets.size() < r->keep) {
            audio_packet packet;
            packet.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
            std::memcpy(packet.info, info, sizeof packet.info);
            r->packets.push_back(std::move(packet));
        }
    } else {
        r->bad_types.push_back(type);
    }
    return 0;
}

// The virtual devices are listed only while the variable is set, so each test on this fixture
// starts with it set and leaves none behind for the tests that follow.
class Pellucor : public ::testing::Test {
protected:
    void SetUp() override { setenv(dshow::virtual_devices_variable, "1", 1); }
    void TearDown() override { unsetenv(dshow::virtual_devices_variable); }
};

// The bytes ffmpeg renders of a graph: `frames` pictures.
std::vector<uint8_t> ffmpeg_frames(const std::string& graph, int frames) {
    temp_folder folder;
    const std::string out = folder.file("frames.raw");
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one. If ffmpeg fails, the callers notice by the size of the result.
    EXPECT_EQ(run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", graph, "-frames:v", std::to_string(frames),
                           "-f", "rawvideo", "-y", out},
                          nullptr),
              0);
    return read_file(out);
}

// Captures three frames through the exported calls, asks the registry which graph stands behind
// the same name and mode, lets ffmpeg render that graph, and compares the two byte for byte.
TEST_F(Pellucor, VirtualPicturesEqualFfmpegsFramesOfTheSameGraph) {
    struct {
        const char* pixel_format;
        uint32_t fourcc;
        int line;
        const GUID* subtype;
    } cases[] = {
        {"RGB24", ZORV_FOURCC('R', 'V', '2', '4'), 320 * 3, &MEDIASUBTYPE_RGB24},
        {"YUY2", ZORV_FOURCC('Y', 'U', 'Y', '2'), 320 * 2, &MEDIASUBTYPE_YUY2},
    };
    for (const auto& c : cases) {
        received r;
        // The first three captured frames are matched with the first three that ffmpeg renders, so
        // nothing after them may be kept.
        r.keep = 3;
        VideoDevice* device = brelvanto_open_videodevice("Test Pattern Camera 1", 320, 240, 30, c.pixel_format, -1, 0,
                                                         on_frame, &r);
        ASSERT_NE(device, nullptr) << c.pixel_format;
        brelvanto_start_videodevice(device);
        ASSERT_TRUE(eventually([&] { return r.pictures_count() == 3; }));
        // After the stop the vectors no longer change, so the checks below can read them without
        // the lock.
        brelvanto_stop_videodevice(device);

        dshow::device_format_request request;
        request.fourcc = dshow::subtype_fourcc(*c.subtype);
        request.width = 320;
        request.height = 240;
        // In units of 100 ns: 10000000 / 30 = 333333. This has to name the same mode as the 30
        // passed to the open call, or the registry would describe another graph.
        request.avg_time_per_frame = 333333;
        dshow::device_input input;
        ASSERT_TRUE(dshow::device_input_for(CLSID_VideoInputDeviceCategory, std::string("Test Pattern Camera 1"),
                                            request, &input));
        if (c.fourcc == ZORV_FOURCC('R', 'V', '2', '4')) {
            EXPECT_NE(input.url.find("vflip"), std::string::npos) << "RV24 rows bottom row first";
        }
        const auto expected = ffmpeg_frames(input.url, 3);
        // Bytes of one packed picture without padding: 960 * 240 = 230400 for RGB24, 640 * 240 =
        // 153600 for YUY2.
        const size_t frame = static_cast<size_t>(c.line) * 240;
        ASSERT_EQ(expected.size(), 3 * frame);
        for (size_t i = 0; i < 3; ++i) {
            const picture_copy& p = r.pictures[i];
            // Compares addresses only. The pointers must not be followed here, after the stop.
            EXPECT_EQ(p.record, r.pictures[0].record) << "one picture record for every frame";
            EXPECT_EQ(p.fields.fourcc, c.fourcc);
            EXPECT_EQ(p.fields.strides[0], c.line);
            EXPECT_EQ(p.fields.width, 320);
            EXPECT_EQ(p.fields.height, 240);
            EXPECT_EQ(p.fields.format, -1);
            EXPECT_EQ(p.fields.owned, 1);
            EXPECT_EQ(p.fields.single_block, 1);
            EXPECT_EQ(p.fields.planes[1], nullptr);
            EXPECT_EQ(p.fields.strides[1], 0);
            EXPECT_EQ(p.info[VIDEO_FRAME_INFO_WIDTH], 320);
            EXPECT_EQ(p.info[VIDEO_FRAME_INFO_HEIGHT], 240);
            EXPECT_EQ(p.info[VIDEO_FRAME_INFO_SPARE_3], static_cast<zorv_word>(0xBAADF00D));
            // The info word carries only the low 32 bits of the 64-bit stamp, so the stamp is cut
            // the same way before comparing.
            EXPECT_EQ(p.info[VIDEO_FRAME_INFO_STAMP_MS], static_cast<zorv_word>(static_cast<uint32_t>(p.stamp)));
            // The vectors are compared inside EXPECT_TRUE, so a mismatch prints the format and
            // frame number instead of the contents of two whole pictures.
            EXPECT_TRUE(p.bytes == std::vector<uint8_t>(expected.begin() + static_cast<std::ptrdiff_t>(i * frame),
                                                        expected.begin() + static_cast<std::ptrdiff_t>((i + 1) * frame)))
                << c.pixel_format << " frame " << i;
        }
        // Frame times are rounded down to whole milliseconds from the first frame: 33.3 gives 33
        // and 66.7 gives 66. The stamps follow the stream's own time, so a slow machine does not
        // shift them.
        EXPECT_EQ(r.pictures[1].stamp - r.pictures[0].stamp, 33);
        EXPECT_EQ(r.pictures[2].stamp - r.pictures[0].stamp, 66);
        EXPECT_TRUE(r.bad_types.empty());
    }
}

// Opens each listed camera in a mode taken from its own description, and each listed microphone at
// 2 channels and 48000 Hz, then waits for a first frame or packet.
TEST_F(Pellucor, EveryListedNameOpens) {
    int opened = 0;
    for (const auto& entry : dshow::list_devices(CLSID_VideoInputDeviceCategory)) {
        dshow::device_description description;
        ASSERT_TRUE(dshow::describe_device(entry, &description));
        // Points into description, so it is valid only while that object lives, which is to the
        // end of this loop pass.
        const VIDEOINFOHEADER* mode = nullptr;
        bool rgb = false;
        for (const auto& pin : description.pins) {
            for (const auto& cap : pin.caps) {
                const bool wanted = cap->subtype == MEDIASUBTYPE_YUY2 || cap->subtype == MEDIASUBTYPE_RGB24;
                // The first fitting mode wins. The format type must be checked before the cast
                // below, because pbFormat holds a VIDEOINFOHEADER only for FORMAT_VideoInfo.
                if (mode == nullptr && wanted && cap->formattype == FORMAT_VideoInfo) {
                    mode = reinterpret_cast<const VIDEOINFOHEADER*>(cap->pbFormat);
                    rgb = cap->subtype == MEDIASUBTYPE_RGB24;
                }
            }
        }
        ASSERT_NE(mode, nullptr) << narrow(entry.friendly_name);
        received r;
        // AvgTimePerFrame counts units of 100 ns, so 333333 becomes about 30.00003 frames a
        // second. The open call has to accept such a rate as the listed one.
        const float rate = static_cast<float>(10000000.0 / static_cast<double>(mode->AvgTimePerFrame));
        // A negative biHeight marks rows stored top row first and is not a size, so its absolute
        // value is passed: the open call refuses sizes of 0 or less.
        VideoDevice* device = brelvanto_open_videodevice(narrow(entry.friendly_name).c_str(), mode->bmiHeader.biWidth,
                                                         std::abs(mode->bmiHeader.biHeight), rate, rgb ? "RV24" : "YUY2",
                                                         -1, 0, on_frame, &r);
        ASSERT_NE(device, nullptr) << narrow(entry.friendly_name);
        brelvanto_start_videodevice(device);
        EXPECT_TRUE(eventually([&] { return r.pictures_count() > 0; })) << narrow(entry.friendly_name);
        brelvanto_stop_videodevice(device);
        ++opened;
    }
    for (const auto& entry : dshow::list_devices(CLSID_AudioInputDeviceCategory)) {
        received r;
        AudioDevice* device = brelvanto_open_audiodevice(narrow(entry.friendly_name).c_str(), 2, 48000, on_frame, &r);
        ASSERT_NE(device, nullptr) << narrow(entry.friendly_name);
        brelvanto_start_audiodevice(device);
        EXPECT_TRUE(eventually([&] { return r.packets_count() > 0; })) << narrow(entry.friendly_name);
        brelvanto_stop_audiodevice(device);
        ++opened;
    }
    // Guards against an empty pass: if the registry listed nothing, both loops would run zero
    // times and check nothing.
    EXPECT_GE(opened, 5);
}

// Only the exact name of a listed device may open. The names tried include device paths, lavfi
// graphs and file URLs that ffmpeg itself could take as inputs, and near misses of a listed name:
// another case, a trailing blank, a prefix.
TEST_F(Pellucor, UnlistedNamesPathsAndGraphsFailWithTheOpenText) {
    const std::string long_name(95, 'x');
    const char* video_names[] = {"No Such Camera",  "/dev/video0",     "testsrc=size=320x240:rate=30",
                                 "video=Test Pattern Camera 1", "file:/etc/passwd", "Test Pattern Camera 1 ",
                                 "test pattern camera 1", long_name.c_str()};
    received r;
    for (const char* name : video_names) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(brelvanto_open_videodevice(name, 320, 240, 30, "YUY2", -1, 0, on_frame, &r), nullptr) << name;
        // The whole captured output is compared, so an additional line printed by the open call
        // would fail the test too.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Couldn't open input stream.\n") << name;
    }
    // "Tone Microphone 440" is a listed name without its " Hz", so a match by prefix would show up
    // here.
    for (const char* name : {"anullsrc", "default", "sine=frequency=440", "Tone Microphone 440", long_name.c_str()}) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(brelvanto_open_audiodevice(name, 2, 48000, on_frame, &r), nullptr) << name;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Couldn't open input stream.\n") << name;
    }
    // A listed camera in a size or rate it does not offer.
    ::testing::internal::CaptureStdout();
    // One value is off in each call, the width 321 here and the rate 60 in the next. The output is
    // captured only to keep it out of the test log; its text is not compared.
    EXPECT_EQ(brelvanto_open_videodevice("Test Pattern Camera 1", 321, 240, 30, "YUY2", -1, 0, on_frame, &r), nullptr);
    EXPECT_EQ(brelvanto_open_videodevice("Test Pattern Camera 1", 320, 240, 60, "YUY2", -1, 0, on_frame, &r), nullptr);
    ::testing::internal::GetCapturedStdout();
    // Sizes and rates of 0 or less are refused.
    EXPECT_EQ(brelvanto_open_videodevice("Test Pattern Camera 1", 320, 0, 30, "YUY2", -1, 0, on_frame, &r), nullptr);
    // Each of these calls has a single bad value beside good ones, so a null result can be traced
    // to that value.
    EXPECT_EQ(brelvanto_open_videodevice("Test Pattern Camera 1", -320, 240, 30, "YUY2", -1, 0, on_frame, &r), nullptr);
    EXPECT_EQ(brelvanto_open_videodevice("Test Pattern Camera 1", 320, 240, 0, "YUY2", -1, 0, on_frame, &r), nullptr);
    EXPECT_EQ(brelvanto_open_audiodevice("Tone Microphone 440 Hz", 0, 48000, on_frame, &r), nullptr);
    EXPECT_EQ(brelvanto_open_audiodevice("Tone Microphone 440 Hz", 2, 0, on_frame, &r), nullptr);
    // Without the variable the virtual devices are not listed, so they do not open.
    unsetenv(dshow::virtual_devices_variable);
    ::testing::internal::CaptureStdout();
    // Name and mode are those that open in the picture test; only the variable differs. The list
    // must therefore be made afresh and not kept from an earlier open. The second unsetenv in
    // TearDown does no harm.
    EXPECT_EQ(brelvanto_open_videodevice("Test Pattern Camera 1", 320, 240, 30, "YUY2", -1, 0, on_frame, &r), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Couldn't open input stream.\n");
}

// Joins the packets into one run of interleaved 16-bit samples and checks pitch and loudness of
// each channel on its own. The amplitude is a fraction of full scale, 32767.
void expect_tone(const std::vector<audio_packet>& packets, int rate, int channels, double hz, double amplitude) {
    std::vector<int16_t> pcm;
    for (const auto& p : packets) {
        const size_t at = pcm.size();
        pcm.resize(at + p.bytes.size() / 2);
        std::memcpy(pcm.data() + at, p.bytes.data(), p.bytes.size());
    }
    // At least one second of sound over all channels, 96000 samples for 48000 Hz stereo. A failure
    // here leaves only this function; the calling test goes on.
    ASSERT_GE(pcm.size(), static_cast<size_t>(rate * channels));
    for (int c = 0; c < channels; ++c) {
        // The window is a quarter of a second long, 12000 samples of one channel at 48000 Hz. That
        // is why hz / 4 rising crossings are expected below: 110 for 440 Hz and 250 for 1000 Hz,
        // give or take one cut off at the edges.
        const auto x = strongest_window(pcm, static_cast<unsigned>(channels), static_cast<unsigned>(c), hz,
                                        static_cast<unsigned>(rate), static_cast<size_t>(rate / 4));
        EXPECT_NEAR(rising_zero_crossings(x), hz / 4, 1);
        // The measured amplitude is divided by the expected one, so a perfect match is a ratio of
        // 1, or 0 dB.
        EXPECT_NEAR(decibels(tone_amplitude(x, hz, static_cast<unsigned>(rate)) / (amplitude * 32767)), 0, 0.5);
    }
}

// Blocks of 20 ms, stamped a block apart. A live server may drop samples when the reader falls behind
// (a slow sanitizer build): then the stamps jump forward once, to the time the next packet carries.
void expect_packets(const std::vector<audio_packet>& packets, int rate, int channels, int forward_jumps = 0) {
    // A fiftieth of a second of 2-byte samples: 48000 / 50 * 2 * 2 = 3840 bytes in stereo, 44100 /
    // 50 * 1 * 2 = 1764 in mono. Both rates divide by 50 without a remainder, so every packet has
    // the same size.
    const size_t packet_bytes = static_cast<size_t>(rate / 50 * channels * 2);
    int jumps = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const audio_packet& p = packets[i];
        EXPECT_EQ(p.bytes.size(), packet_bytes) << i;
        EXPECT_EQ(p.info[AUDIO_FRAME_INFO_CHANNELS], channels);
        EXPECT_EQ(p.info[AUDIO_FRAME_INFO_SAMPLE_RATE], rate);
        EXPECT_EQ(p.info[AUDIO_FRAME_INFO_RESERVED], 0);
        EXPECT_EQ(p.info[AUDIO_FRAME_INFO_DURATION_MS], 20);
        EXPECT_EQ(p.info[AUDIO_FRAME_INFO_SPARE], static_cast<zorv_word>(0xBAADF00D));
        if (i > 0) {
            const zorv_word step = p.info[AUDIO_FRAME_INFO_STAMP_MS] - packets[i - 1].info[AUDIO_FRAME_INFO_STAMP_MS];
            // Only a step above 20 can use up the allowance. A shorter or backward step fails in
            // any case, and with the default of 0 so does every gap.
            if (step > 20 && jumps < forward_jumps) {
                ++jumps;
            } else {
                EXPECT_EQ(step, 20) << i;
            }
        }
    }
}

TEST_F(Pellucor, ToneMicrophoneGivesTwentyMillisecondPacketsOfItsTone) {
    for (const auto& [rate, channels] : {std::pair{48000, 2}, {44100, 1}}) {
        received r;
        // 60 packets of 20 ms are 1.2 s, the same length ffmpeg is told to render below.
        r.keep = 60;
        AudioDevice* device = brelvanto_open_audiodevice("Tone Microphone 440 Hz", channels, rate, on_frame, &r);
        ASSERT_NE(device, nullptr);
        brelvanto_start_audiodevice(device);
        ASSERT_TRUE(eventually([&] { return r.packets_count() == 60; }));
        brelvanto_stop_audiodevice(device);
        expect_packets(r.packets, rate, channels);
        // The samples of ffmpeg's render of the same graph.
        dshow::device_format_request request;
        request.sample_rate = static_cast<uint32_t>(rate);
        request.channels = static_cast<uint16_t>(channels);
        // Must agree with the s16le that ffmpeg writes, or the byte comparison would set different
        // sample formats side by side.
        request.bits_per_sample = 16;
        dshow::device_input input;
        ASSERT_TRUE(dshow::device_input_for(CLSID_AudioInputDeviceCategory, std::string("Tone Microphone 440 Hz"),
                                            request, &input));
        temp_folder folder;
        const std::string out = folder.file("tone.raw");
        ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", input.url, "-t", "1.2", "-f", "s16le",
                               "-y", out},
                              nullptr),
                  0);
        const auto expected = read_file(out);
        std::vector<uint8_t> got;
        for (const auto& p : r.packets) {
            got.insert(got.end(), p.bytes.begin(), p.bytes.end());
        }
        // Has to hold before std::equal, which reads as many bytes from expected as got has.
        ASSERT_GE(expected.size(), got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
        // In stereo each channel is expected at 0.125 / 1.414, about 0.088 of full scale; in mono
        // the sine keeps its 0.125.
        expect_tone(r.packets, rate, channels, 440, channels == 2 ? 0.125 / std::sqrt(2.0) : 0.125);  // lavfi's sine, panned
    }
}

// Plays a tone into the test server's null output and records it from that output's monitor. It
// does not use the fixture, since the device comes from the audio backend and not from the virtual
// list.
TEST(PellucorPulse, MonitorOfNullOutputCapturesAPlayedTone) {
    pulse_server server;
    ASSERT_TRUE(server.ready()) << server.log();
    platform::audio::set_backend(nullptr);  // chosen again: the test's server answers now
    for (const auto& [rate, channels] : {std::pair{48000, 2}, {44100, 1}}) {
        tone_player tone(pulse_server::null_sink, 1000, 0.5, 6);
        ASSERT_TRUE(tone.started());
        // Lets the tone get going before the capture opens, so that the recording does not consist
        // of silence.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        received r;
        // 100 packets are 2 s of sound, twice what expect_tone asks for, which leaves room for a
        // gap.
        r.keep = 100;
        AudioDevice* device = brelvanto_open_audiodevice(pulse_server::monitor_description, channels, rate, on_frame, &r);
        ASSERT_NE(device, nullptr);
        brelvanto_start_audiodevice(device);
        ASSERT_TRUE(eventually([&] { return r.packets_count() == 100; }));
        brelvanto_stop_audiodevice(device);
        expect_packets(r.packets, rate, channels, 1);
        // A live capture begins at an arbitrary point of the tone, so pitch and loudness are
        // checked here instead of exact bytes.
        expect_tone(r.packets, rate, channels, 1000, 0.5);
    }
    // The server ends with this test, so the backend chosen while it ran must not stay in use for
    // later tests.
    platform::audio::set_backend(nullptr);
}

TEST_F(Pellucor, StopWithoutStartAndAHundredCyclesWithStopsFromAnotherThread) {
    received r;
    VideoDevice* idle = brelvanto_open_videodevice("Test Pattern Camera 2", 160, 120, 30, "YUY2", -1, 0, on_frame, &r);
    ASSERT_NE(idle, nullptr);
    // A handle that was never started still has to be closed by the stop. The stop is the last use
    // of a handle in all these tests.
    brelvanto_stop_videodevice(idle);
    // Start and stop must accept null for both kinds of device, so a caller may pass on the result
    // of a failed open.
    brelvanto_start_videodevice(nullptr);
    brelvanto_stop_videodevice(nullptr);
    brelvanto_start_audiodevice(nullptr);
    brelvanto_stop_audiodevice(nullptr);
    // Both devices report to the same received object, so its lock also keeps picture and audio
    // callbacks apart. Nothing waits for a frame, so a stop may come before the first one.
    for (int i = 0; i < 100; ++i) {
        VideoDevice* video = brelvanto_open_videodevice("Test Pattern Camera 2", 160, 120, 30, "YUY2", -1, 0, on_frame, &r);
        AudioDevice* audio = brelvanto_open_audiodevice("Tone Microphone 1 kHz", 1, 8000, on_frame, &r);
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);
        brelvanto_start_videodevice(video);
        brelvanto_start_videodevice(video);  // started once only
        brelvanto_start_audiodevice(audio);
        // Stops on a thread that neither opened nor started the devices. The join ends it before
        // video and audio, captured by reference, go out of scope.
        std::thread stopper([&] {
            brelvanto_stop_videodevice(video);
            brelvanto_stop_audiodevice(audio);
        });
        stopper.join();
    }
    EXPECT_TRUE(r.bad_types.empty());
    CPellucor a, b;
    EXPECT_EQ(&(a = b), &a);
}

}  // namespace
