// A mode-4 packer whose only configuration source is a reader handle: an ffmpeg MP4's samples
// published to nginx's RTMP module, and the recording read back by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/nginx_rtmp.h"
#include "tests/support/peer_programs.h"
#include "tests/support/rtmp_publisher.h"
#include "zandrelle/files/mp4_reader.h"
#include "zorv.h"

namespace {

using namespace zorv;
using namespace zorv::testing;

// Output callback given to zorv_open_packer with the publisher as its user pointer. Only non-empty
// blocks of type 32 are passed on to the server; other calls are ignored, and 0 is returned either
// way.
int publish_packed(int type, void* user, int length, void* data, void*) {
    if (type == 32 && length > 0) {
        static_cast<rtmp_publisher*>(user)->write(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
    }
    return 0;
}

// The sample as the encoders hand frames on: H.264 units behind start codes, AAC behind an ADTS
// header (LC, 48 kHz, stereo).
std::vector<uint8_t> as_encoded(const reader_sample& s, bool video) {
    std::vector<uint8_t> out(s.payload(), s.payload() + s.length);
    if (video) {
        // Each unit is led by a four-byte big-endian length, which a start code of the same size
        // replaces in place, so no bytes move. With 00 00 00 05 at offset 0, the next length is
        // read at offset 9.
        for (size_t at = 0; at + 4 <= out.size();) {
            // Widening to size_t first keeps a top byte of 0x80 or more from being shifted into
            // the sign bit of an int.
            const size_t unit = (size_t{out[at]} << 24 | size_t{out[at + 1]} << 16 | size_t{out[at + 2]} << 8 | out[at + 3]);
            out[at] = out[at + 1] = out[at + 2] = 0;
            out[at + 3] = 1;
            at += 4 + unit;
        }
        return out;
    }
    // ADTS counts its own 7 header bytes in the frame length, a 13-bit field spread over three
    // bytes. A 300-byte sample gives 307: its upper two bits are 0, then comes 307 >> 3 = 38, then
    // 307 & 7 = 3 in the top bits of the sixth byte.
    const size_t frame = out.size() + 7;
    const uint8_t adts[7] = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (3 << 2)), static_cast<uint8_t>((2 << 6) | (frame >> 11)),
                             static_cast<uint8_t>(frame >> 3), static_cast<uint8_t>(((frame & 7) << 5) | 0x1F), 0xFC};
    out.insert(out.begin(), adts, adts + 7);
    return out;
}

TEST(ReaderPublish, PackerTakesItsSequenceHeadersFromAReader) {
    temp_folder folder;
    const std::string path = folder.file("av.mp4");
    std::string errors;
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=48000:duration=2", "-ac", "2", "-c:v", "libx264", "-bf", "0",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", path},
                          nullptr, &errors),
              0)
        << errors;
    zorv_word* reader = zorv_open_reader(ZORV_READER_MP4, path.c_str(), nullptr, nullptr);
    ASSERT_NE(reader, nullptr);
    // Samples are read through a second reader of the same file, so the handle's stays untouched.
    mp4_reader samples;
    ASSERT_TRUE(samples.open(path.c_str()));

    nginx_rtmp_server server(folder);
    ASSERT_TRUE(server.ok()) << server.log();
    rtmp_publisher publisher(server.url("fromfile"));
    ASSERT_TRUE(publisher.publishing()) << server.log();
    zorv_packer* packer = zorv_open_packer(ZORV_PACKER_RTMP, 0, 0, publish_packed, &publisher, 0);
    ASSERT_NE(packer, nullptr);

    struct timed_frame {
        bool video;
        int key;
        uint32_t pts;
        uint32_t dts;
        std::vector<uint8_t> data;
    };
    std::vector<timed_frame> frames;
    for (int i = 0; i < samples.track_count(); ++i) {
        const bool video = samples.track(i).type == reader_track_video;
        reader_sample* s = nullptr;
        int track = i;
        // The pointer is cleared after each release, so the null test judges what this call
        // delivered and not the sample before it.
        while (samples.read(&s, &track) == 1 && s != nullptr) {
            frames.push_back({video, s->key, s->pts, s->dts, as_encoded(*s, video)});
            free_reader_sample(s);
            s = nullptr;
        }
    }
    // The samples were gathered track by track, so they are interleaved by DTS before packing. A
    // stable sort keeps frames with equal stamps in the order they were read.
    std::stable_sort(frames.begin(), frames.end(), [](const timed_frame& a, const timed_frame& b) { return a.dts < b.dts; });
    int packed = 0;
    for (timed_frame& f : frames) {
        zorv_word frame[PACKER_FRAME_WORDS] = {};
        frame[PACKER_FRAME_MEDIA_TYPE] = f.video ? 2 : 1;
        frame[PACKER_FRAME_STREAM_TYPE] = f.video ? STREAM_TYPE_H264 : STREAM_TYPE_AAC;
        frame[PACKER_FRAME_KEY] = f.key;
        frame[PACKER_FRAME_PTS_MS] = f.pts;
        frame[PACKER_FRAME_DTS_MS] = f.dts;
        frame[PACKER_FRAME_DATA] = reinterpret_cast<zorv_word>(f.data.data());
        frame[PACKER_FRAME_LENGTH] = static_cast<zorv_word>(f.data.size());
        // The packer is given the reader only here, by the same handle in each frame, so the
        // handle stays open until the packer has been stopped.
        frame[PACKER_FRAME_READER] = reinterpret_cast<zorv_word>(reader);
        EXPECT_EQ(zorv_write_packerframe(packer, frame), 0);
        ++packed;
    }
    // Two seconds at 25 frames/s are 50 pictures, so a count above 50 needs audio frames as well.
    EXPECT_GT(packed, 50);
    // The packer's callback writes to the publisher, so the packer stops first. The server is
    // stopped only after it has seen the disconnect, and the recording is read after that.
    zorv_stop_packer(packer);
    publisher.close();
    ASSERT_TRUE(server.wait_for_disconnect(1, std::chrono::seconds(10))) << server.log();
    server.stop();

    const Json::Value probed = ffprobe_json({"-show_streams"}, server.recording("fromfile"));
    bool video_seen = false;
    bool audio_seen = false;
    for (const Json::Value& st : probed["streams"]) {
        if (st["codec_name"].asString() == "h264") {
            video_seen = true;
            EXPECT_EQ(st["width"].asInt(), 320);
            EXPECT_EQ(st["height"].asInt(), 240);
        } else if (st["codec_name"].asString() == "aac") {
            audio_seen = true;
            EXPECT_EQ(st["sample_rate"].asString(), "48000");
            EXPECT_EQ(st["channels"].asInt(), 2);
        }
    }
    // Without these flags a recording that lacks one of the streams would pass, since the loop
    // would find nothing to compare.
    EXPECT_TRUE(video_seen) << probed.toStyledString();
    EXPECT_TRUE(audio_seen) << probed.toStyledString();
    EXPECT_EQ(ffmpeg_decode_errors(server.recording("fromfile")), "");
    zorv_stop_reader(reader);
}

}  // namespace
