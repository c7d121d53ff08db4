// What ffprobe and ffmpeg must read in an FLV file recorded from the frames a packer was given:
// both streams with their format, every frame with its composition offset and its bytes, stamps that
// never go back, audio and video in step, the whole duration, and a decode without errors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/live_media_source.h"
#include "tests/support/peer_programs.h"

namespace zorv::testing {

struct flv_expectation {
    int width = 320;
    int height = 240;
    int sample_rate = 44100;
    int channels = 2;
    int frame_ms = 40;
    int video_frames = 0;  // pictures encoded: the video spans (video_frames - 1) x frame_ms
};

inline flv_expectation flv_expectation_of(const live_media_plan& plan) {
    flv_expectation x;
    x.width = plan.width;
    x.height = plan.height;
    x.sample_rate = plan.sample_rate;
    x.channels = plan.channels;
    x.frame_ms = plan.frame_ms();
    x.video_frames = plan.video_frames;
    return x;
}

// Every picture came out of the video encoder as a frame, the drained ones among them; every frame
// the encoders put out reached the packer, and every packer write and send went through: the video
// frames in the encoder's order with its stamps, the audio frames byte for byte and stamp for stamp
// as the encoder emits them; the queue's flush handed on the frames it still held.
inline void expect_every_frame_packed(const live_media_run& run) {
    for (const std::string& p : run.problems) {
        ADD_FAILURE() << p;
    }
    EXPECT_EQ(run.packer_failures, 0);
    EXPECT_EQ(run.sink_failures, 0);
    EXPECT_GT(run.video_drained, 0) << "the drain gave nothing: its frames are not reached";
    EXPECT_GT(run.flushed, 0) << "the flush handed nothing on: the queue's tail is not reached";
    EXPECT_EQ(run.video_encoded.size(), static_cast<size_t>(run.pictures));
    std::vector<std::pair<int64_t, int64_t>> video;
    std::vector<std::pair<int64_t, bytes>> audio;
    for (const given_frame& g : run.given) {
        if (g.media_type == 2) {
            video.emplace_back(g.pts, g.dts);
        } else {
            audio.emplace_back(g.pts, g.data);
        }
    }
    EXPECT_EQ(video, run.video_encoded);
    ASSERT_FALSE(run.audio_emitted.empty());
    EXPECT_EQ(audio.size(), run.audio_emitted.size());
    EXPECT_TRUE(audio == run.audio_emitted) << "the audio frames given to the packer are not the encoder's";
}

inline int64_t median_of(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

inline void expect_flv_streams(const std::string& path, const flv_expectation& x) {
    const Json::Value probe = ffprobe_json({"-show_streams"}, path);
    ASSERT_FALSE(probe.isNull()) << path;
    std::vector<std::string> codecs;
    for (const Json::Value& s : probe["streams"]) {
        codecs.push_back(s["codec_name"].asString());
        if (s["codec_type"].asString() == "video") {
            EXPECT_EQ(s["codec_name"].asString(), "h264");
            EXPECT_EQ(s["width"].asInt(), x.width);
            EXPECT_EQ(s["height"].asInt(), x.height);
        } else if (s["codec_type"].asString() == "audio") {
            EXPECT_EQ(s["codec_name"].asString(), "aac");
            EXPECT_EQ(s["sample_rate"].asString(), std::to_string(x.sample_rate));
            EXPECT_EQ(s["channels"].asInt(), x.channels);
        }
    }
    std::sort(codecs.begin(), codecs.end());
    EXPECT_EQ(codecs, (std::vector<std::string>{"aac", "h264"}));
}

// The recording's audio as ffmpeg copies it out must be the given AAC frames, each whole, in order
// (ffmpeg writes ADTS headers of its own: the raw frames are compared).
inline void expect_flv_audio_bytes(const std::string& path, const std::vector<given_frame>& audio) {
    const std::string copy = path + ".audio.aac";
    std::string errors;
    ASSERT_EQ(run_program({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y", "-i", path, "-map", "0:a", "-c:a",
                           "copy", "-f", "adts", copy},
                          nullptr, &errors),
              0)
        << errors;
    const std::vector<bytes> arrived = split_adts_frames(read_file(copy));
    ASSERT_EQ(arrived.size(), audio.size());
    for (size_t i = 0; i < arrived.size(); ++i) {
        ASSERT_GE(audio[i].data.size(), adts_header_size(audio[i].data));
        EXPECT_EQ(
            bytes(arrived[i].begin() + static_cast<long>(adts_header_size(arrived[i])), arrived[i].end()),
            bytes(audio[i].data.begin() + static_cast<long>(adts_header_size(audio[i].data)), audio[i].data.end()))
            << "audio frame " << i;
    }
}

inline void expect_flv_recording(const std::string& path, const std::vector<given_frame>& given,
                                 const flv_expectation& x) {
    SCOPED_TRACE(path);
    expect_flv_streams(path, x);
    std::vector<given_frame> given_video;
    std::vector<given_frame> given_audio;
    for (const given_frame& g : given) {
        (g.media_type == 2 ? given_video : given_audio).push_back(g);
    }
    const auto video = probe_packets(path, "v");  // FLV stamps are in ms
    const auto audio = probe_packets(path, "a");
    ASSERT_EQ(video.size(), given_video.size());
    ASSERT_EQ(audio.size(), given_audio.size());
    std::vector<int64_t> video_offsets;
    std::vector<int64_t> audio_offsets;
    for (size_t i = 0; i < video.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(video[i].dts, video[i - 1].dts) << "video packet " << i;
        }
        EXPECT_EQ(video[i].pts - video[i].dts, given_video[i].pts - given_video[i].dts) << "video packet " << i;
        EXPECT_EQ(video[i].key, given_video[i].key == 1) << "video packet " << i;  // IDR pictures
        video_offsets.push_back(video[i].dts - given_video[i].dts);
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(audio[i].pts, audio[i - 1].pts) << "audio packet " << i;
        }
        audio_offsets.push_back(audio[i].pts - given_audio[i].pts);
    }
    // One offset between given and recorded stamps for both media, within a frame for every packet.
    const int64_t v = median_of(video_offsets);
    const int64_t a = median_of(audio_offsets);
    EXPECT_LE(std::llabs(v - a), x.frame_ms);
    for (size_t i = 0; i < video_offsets.size(); ++i) {
        EXPECT_LE(std::llabs(video_offsets[i] - v), x.frame_ms) << "video packet " << i;
    }
    for (size_t i = 0; i < audio_offsets.size(); ++i) {
        EXPECT_LE(std::llabs(audio_offsets[i] - a), x.frame_ms) << "audio packet " << i;
    }
    // The whole duration, within a frame.
    if (!video.empty()) {
        const auto [first, last] =
            std::minmax_element(video.begin(), video.end(), [](const auto& p, const auto& q) { return p.pts < q.pts; });
        EXPECT_NEAR(static_cast<double>(last->pts - first->pts), (x.video_frames - 1) * x.frame_ms, x.frame_ms);
    }
    expect_flv_audio_bytes(path, given_audio);

    std::string errors;
    EXPECT_EQ(run_program({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, nullptr,
                          &errors),
              0);
    EXPECT_EQ(errors, "");
}

}  // namespace zorv::testing
