// Frame delivery of the reader exports (zorv_opera_reader operation 1): every frame of ffmpeg's MP4
// and TS files and of the library's own recordings, in file order, against ffprobe's packets and
// the frames recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/files/tests/mp4_test_support.h"
#include "zandrelle/files/tests/tmf_recording.h"
#include "zorv.h"

namespace {

using namespace zorv::testing;
using zorv::files_test::test_frame;

// Runs the reader exports end to end over MP4, TS and recorded files and checks what the callback
// received against independent facts. A test opens a reader with collector::take as the callback
// and a collector as its user pointer; delivery then hands over the frames, which are copied into
// delivered records, and an end notice, which is only counted. The collector is declared before
// the reader handle, so it outlives the reader that points to it. Video stamps stay in the units
// given by timescale while audio stamps are milliseconds, so the tests scale ffprobe's values
// before comparing.
struct delivered {
    int type = 0;
    int key = 0;
    uint32_t timescale = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    int offset = 0;
    bytes data;
    zorv_word rate = 0;
    zorv_word channels = 0;
};

// Frames of both media share one list in arrival order, which is what lets a test check the
// interleaving.
struct collector {
    std::vector<delivered> frames;
    int ends = 0;
    bool after_end = false;

    static int take(int type, void* user, int length, void* data, void* info) {
        auto* c = static_cast<collector*>(user);
        // Runs before ends is raised, so the first end notice does not set the flag; any later
        // call does. It stays set, so it says nothing useful once a test delivers twice into one
        // collector.
        c->after_end = c->after_end || c->ends > 0;
        delivered d;
        d.type = type;
        if (type == MEDIA_CALLBACK_ENCODED_VIDEO) {
            const auto* f = static_cast<const media_frame*>(info);
            d.key = f->key;
            d.timescale = f->timescale;
            d.pts = f->pts;
            d.dts = f->dts;
            d.offset = f->offset;
            // The frame begins offset bytes into payload and size counts from there: offset 16 and
            // size 100 copy bytes 16 to 115. The data and length arguments are not used for video.
            d.data.assign(f->payload + f->offset, f->payload + f->offset + f->size);
        } else if (type == MEDIA_CALLBACK_ENCODED_AUDIO) {
            const auto* w = static_cast<const zorv_word*>(info);
            // Audio carries a single stamp, so it fills both fields and code that orders by dts
            // can treat both media alike.
            d.pts = d.dts = w[AUDIO_FRAME_INFO_STAMP_MS];
            d.rate = w[AUDIO_FRAME_INFO_SAMPLE_RATE];
            d.channels = w[AUDIO_FRAME_INFO_CHANNELS];
            d.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
        } else if (type == MEDIA_CALLBACK_END_OF_FILE) {
            // Returning here keeps the notice out of frames, so the frame counts compare directly
            // with the expected ones.
            ++c->ends;
            EXPECT_EQ(length, 0);
            return 0;
        }
        // A call of some other type is recorded too, with only its type set, so it shows up in a
        // comparison of the total count.
        c->frames.push_back(std::move(d));
        return 0;
    }
    std::vector<delivered> of(int type) const {
        std::vector<delivered> out;
        for (const delivered& d : frames) {
            if (d.type == type) {
                out.push_back(d);
            }
        }
        return out;
    }
};

// Stops the reader when the scope ends, also when an ASSERT leaves the test early. Do not copy it:
// each copy would stop the same handle.
struct reader_handle {
    zorv_word* h = nullptr;
    explicit reader_handle(zorv_word* handle) : h(handle) {}
    ~reader_handle() { zorv_stop_reader(h); }
};

// Five seconds of 320x240 H.264 with B-frames and a key frame every 25 frames, 48 kHz stereo AAC.
bool make_media(const std::string& path) {
    std::string errors;
    // Two B-frames in a row make pts and dts differ, so mixing them up would show. Scene cut
    // detection is off so that key frames come only from the fixed interval of 25.
    const int status = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=5", "-f",
         "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5", "-ac", "2", "-c:v", "libx264", "-g", "25",
         "-keyint_min", "25", "-sc_threshold", "0", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", path},
        nullptr, &errors);
    EXPECT_EQ(status, 0) << errors;
    return status == 0;
}

// Every unit behind a start code, its header's forbidden bit clear: a length left in place (00 00 01
// ae for 430 bytes, say) shows as a unit whose first byte is the length's last.
void expect_start_code_form(const bytes& frame) {
    ASSERT_GE(frame.size(), 5u);
    EXPECT_TRUE(zorv::starts_with_start_code(frame.data(), frame.size()));
    size_t units = 0;
    zorv::for_each_nal_unit(frame.data(), frame.size(), [&](const uint8_t* unit, size_t) {
        EXPECT_EQ(unit[0] & 0x80, 0) << "unit " << units;
        ++units;
        return true;
    });
    // Without this a walk that found no unit would pass, since the check inside the lambda would
    // never run.
    EXPECT_GE(units, 1u);
}

collector deliver(zorv_word* (*open)(const std::string&, collector*), const std::string& path) {
    collector c;
    reader_handle r(open(path, &c));
    // ASSERT macros need a void function, so a failed open is recorded here and the null check
    // below skips the delivery; the caller then gets an empty collector.
    EXPECT_NE(r.h, nullptr);
    if (r.h != nullptr) {
        EXPECT_EQ(zorv_opera_reader(r.h, ZORV_READER_OP_DELIVERY, 1, 0, 0), 0);
        EXPECT_EQ(c.ends, 1);
        EXPECT_FALSE(c.after_end);
    }
    return c;
}

// The kind is passed as -1 instead of a named one such as ZORV_READER_MPG; the tests open both
// .mp4 and .tmf files this way.
zorv_word* open_any(const std::string& path, collector* c) {
    return zorv_open_reader(-1, path.c_str(), &collector::take, c);
}

class ReaderDelivery : public ::testing::Test {
protected:
    temp_folder dir;
};

TEST_F(ReaderDelivery, Mp4FramesMergedByDtsMatchFfprobe) {
    const std::string path = dir.file("av.mp4");
    ASSERT_TRUE(make_media(path));
    const collector c = deliver(open_any, path);
    const std::vector<probe_packet> video = probe_packets(path, "v");
    const std::vector<probe_packet> audio = probe_packets(path, "a");
    const std::vector<delivered> v = c.of(MEDIA_CALLBACK_ENCODED_VIDEO);
    const std::vector<delivered> a = c.of(MEDIA_CALLBACK_ENCODED_AUDIO);
    ASSERT_EQ(v.size(), video.size());
    ASSERT_EQ(a.size(), audio.size());
    const Json::Value streams = ffprobe_json({"-show_streams"}, path)["streams"];
    // The time base is text such as 1/12800; dropping its first two characters leaves the ticks
    // per second. Stream 0 has to be the video.
    const int64_t video_scale = std::stoll(streams[0]["time_base"].asString().substr(2));
    for (size_t i = 0; i < v.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i].timescale, 1u);
        EXPECT_EQ(v[i].offset, 16);
        // Integer division drops the fraction of a millisecond. At 12800 ticks per second a dts of
        // 512 gives 40.
        EXPECT_EQ(v[i].dts, video[i].dts * 1000 / video_scale);
        EXPECT_EQ(v[i].pts, video[i].pts * 1000 / video_scale);
        EXPECT_EQ(v[i].key, video[i].key ? 1 : 0);
        EXPECT_EQ(static_cast<int64_t>(v[i].data.size()), video[i].size);  // lengths became start codes
        expect_start_code_form(v[i].data);
    }
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(static_cast<int64_t>(a[i].data.size()), audio[i].size) << i;
        // The audio time base is the sample rate: the 1024 samples of an AAC frame give 1024 *
        // 1000 / 48000 = 21 after truncation.
        EXPECT_EQ(a[i].dts, audio[i].dts * 1000 / 48000) << i;
        EXPECT_EQ(a[i].rate, 48000);
        EXPECT_EQ(a[i].channels, 2);
    }
    // Comparing across tracks works because the video timescale is 1 here, which puts both media
    // in milliseconds. Equal stamps are allowed.
    for (size_t i = 1; i < c.frames.size(); ++i) {
        EXPECT_LE(c.frames[i - 1].dts, c.frames[i].dts) << i;  // one order over both tracks
    }
}

TEST_F(ReaderDelivery, TsFramesAndEachAdtsFrameMatchFfprobe) {
    const std::string mp4 = dir.file("av.mp4");
    const std::string ts = dir.file("av.ts");
    ASSERT_TRUE(make_media(mp4));
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mp4, "-c", "copy", ts}, nullptr), 0);
    for (int round = 0; round < 2; ++round) {  // delivery starts from the first frame every time
        SCOPED_TRACE(round);
        collector c;
        reader_handle r(zorv_open_reader(ZORV_READER_MPG, ts.c_str(), &collector::take, &c));
        ASSERT_NE(r.h, nullptr);
        ASSERT_EQ(zorv_opera_reader(r.h, ZORV_READER_OP_DELIVERY, 1, 0, 0), 0);
        // The second call on the same handle must start over, so every count below is twice
        // ffprobe's and the index wraps: with 125 video frames, entry 130 is compared with packet
        // 5.
        ASSERT_EQ(zorv_opera_reader(r.h, ZORV_READER_OP_DELIVERY, 1, 0, 0), 0);
        const std::vector<probe_packet> video = probe_packets(ts, "v");
        const std::vector<probe_packet> audio = probe_packets(ts, "a");
        const std::vector<delivered> v = c.of(MEDIA_CALLBACK_ENCODED_VIDEO);
        const std::vector<delivered> a = c.of(MEDIA_CALLBACK_ENCODED_AUDIO);
        ASSERT_EQ(c.ends, 2);
        ASSERT_EQ(v.size(), 2 * video.size());
        ASSERT_EQ(a.size(), 2 * audio.size());
        for (size_t i = 0; i < v.size(); ++i) {
            const probe_packet& p = video[i % video.size()];
            EXPECT_EQ(v[i].timescale, 90u) << i;
            EXPECT_EQ(v[i].pts, p.pts) << i;
            EXPECT_EQ(v[i].dts, p.dts) << i;
            EXPECT_EQ(v[i].key, p.key ? 1 : 0) << i;
            EXPECT_EQ(static_cast<int64_t>(v[i].data.size()), p.size) << i;
            expect_start_code_form(v[i].data);
        }
        for (size_t i = 0; i < a.size(); ++i) {
            const probe_packet& p = audio[i % audio.size()];
            EXPECT_EQ(static_cast<int64_t>(a[i].data.size()), p.size) << i;
            // A frame of 1024 samples lasts 1920 ticks of the 90 kHz clock, or 21.33 ms, so whole
            // milliseconds cannot match exactly and one is allowed either way.
            EXPECT_NEAR(static_cast<double>(a[i].dts), static_cast<double>(p.pts) / 90, 1.0) << i;
            EXPECT_EQ(a[i].data[0], 0xFF) << i;  // each an ADTS frame
        }
    }
}

TEST_F(ReaderDelivery, RecordingFramesComeAsRecorded) {
    zorv::files_test::stream_info info;
    const std::vector<test_frame> frames = zorv::files_test::ffmpeg_frames(dir, 3, 320, 240, 500, &info);
    const std::string path = dir.file("rec.tmf");
    ASSERT_TRUE(zorv::files_test::write_recording(path, frames, info));
    collector c;
    reader_handle r(zorv_open_reader(-1, path.c_str(), &collector::take, &c));
    ASSERT_NE(r.h, nullptr);
    EXPECT_EQ(r.h[ZORV_READER_WIDTH], 320);
    EXPECT_EQ(r.h[ZORV_READER_SAMPLERATE], info.sample_rate);
    // Zeroed so that the settings word is null unless the call fills it, which keeps the free
    // below harmless.
    zorv_word video[VIDEOENC_WORDS] = {};
    ASSERT_EQ(zorv_clone_encinfo(r.h, video, nullptr), 0);  // reads frames before delivery
    std::free(reinterpret_cast<void*>(video[VIDEOENC_SETTINGS]));
    ASSERT_EQ(zorv_opera_reader(r.h, ZORV_READER_OP_DELIVERY, 1, 0, 0), 0);
    ASSERT_EQ(c.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.frames[i].type, frames[i].media == 2 ? MEDIA_CALLBACK_ENCODED_VIDEO : MEDIA_CALLBACK_ENCODED_AUDIO);
        // For audio the collector copies the one stamp into dts, so it is the recorded pts that
        // must come back.
        EXPECT_EQ(c.frames[i].dts, frames[i].media == 2 ? frames[i].dts_ms : frames[i].pts_ms);
        EXPECT_EQ(c.frames[i].pts, frames[i].pts_ms);
        EXPECT_EQ(c.frames[i].key, frames[i].media == 2 ? frames[i].key : 0);
        EXPECT_EQ(c.frames[i].data, frames[i].data);
    }
}

TEST_F(ReaderDelivery, RequestsOtherThanDeliveryAndHandlesWithoutCallback) {
    const std::string path = dir.file("av.mp4");
    ASSERT_TRUE(make_media(path));
    collector c;
    reader_handle with(zorv_open_reader(-1, path.c_str(), &collector::take, &c));
    ASSERT_NE(with.h, nullptr);
    // A value of 0 is accepted but starts nothing, as the empty collector below confirms; a value
    // of 2 or another operation is refused with a different result.
    EXPECT_EQ(zorv_opera_reader(with.h, ZORV_READER_OP_DELIVERY, 0, 0, 0), 0);
    EXPECT_EQ(zorv_opera_reader(with.h, ZORV_READER_OP_DELIVERY, 2, 0, 0), ZORV_READER_NO_DELIVERY);
    EXPECT_EQ(zorv_opera_reader(with.h, 2, 1, 0, 0), ZORV_READER_NO_DELIVERY);
    EXPECT_EQ(zorv_opera_reader(with.h, 0, 1, 0, 0), ZORV_READER_NO_DELIVERY);
    EXPECT_TRUE(c.frames.empty());
    EXPECT_EQ(c.ends, 0);

    reader_handle without(zorv_open_reader(-1, path.c_str(), nullptr, nullptr));
    ASSERT_NE(without.h, nullptr);
    // Asking for delivery with no callback gives the failure code, not the one for an unsupported
    // request; a null handle gives the same.
    EXPECT_EQ(zorv_opera_reader(without.h, ZORV_READER_OP_DELIVERY, 1, 0, 0), ZORV_READER_DELIVERY_FAILED);
    EXPECT_EQ(zorv_opera_reader(nullptr, ZORV_READER_OP_DELIVERY, 1, 0, 0), ZORV_READER_DELIVERY_FAILED);
}

TEST_F(ReaderDelivery, DamagedMp4SampleFailsWithoutEndNotice) {
    const std::string source = dir.file("av.mp4");
    const std::string path = dir.file("front.mp4");  // the moov box in front of the media
    ASSERT_TRUE(make_media(source));
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-c", "copy", "-movflags",
                           "+faststart", path},
                          nullptr),
              0);
    bytes file = read_file(path);
    const std::vector<probe_packet> video = probe_packets(path, "v");
    ASSERT_GT(video.size(), 10u);
    // Cuts the file where the eleventh video packet begins. The moov box lies before that point,
    // so the reader still opens and the loss shows only during delivery.
    file.resize(static_cast<size_t>(video[10].pos));  // the media stop inside the file
    const std::string cut = dir.file("cut.mp4");
    ASSERT_TRUE(write_file(cut, file));
    collector c;
    reader_handle r(zorv_open_reader(-1, cut.c_str(), &collector::take, &c));
    ASSERT_NE(r.h, nullptr);
    EXPECT_EQ(zorv_opera_reader(r.h, ZORV_READER_OP_DELIVERY, 1, 0, 0), ZORV_READER_DELIVERY_FAILED);
    EXPECT_EQ(c.ends, 0);
    // Only an upper bound, since audio samples behind the cut are gone too and delivery may stop
    // at either track.
    EXPECT_LT(c.of(MEDIA_CALLBACK_ENCODED_VIDEO).size(), video.size());
}

}  // namespace
