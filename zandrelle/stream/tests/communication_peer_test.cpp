// Publishing through the communication exports to real RTMP servers on loopback: nginx with its RTMP
// module (recording what it receives) and ffmpeg listening as a server, each writing an FLV file
// that ffprobe then reads. The media are two seconds of ffmpeg-made H.264 and AAC, sent as FLV tag
// bodies cut into 128-byte chunks, one message per send.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/background_process.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/stream/tests/rtmp_test_support.h"
#include "zorv.h"

namespace zorv {
namespace {

using testing::be;
using testing::bytes;
using testing::cat;

constexpr int audio_type = 8;
constexpr int video_type = 9;
constexpr int audio_chunk_stream = 4;
constexpr int video_chunk_stream = 6;

struct media_message {
    int type;
    int64_t timestamp_ms;
    bytes body;
};

// AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.2.4.1) of one SPS and one PPS.
bytes avc_configuration(const bytes& sps, const bytes& pps) {
    return cat({{1, sps[1], sps[2], sps[3], 0xFF, 0xE1}, be(sps.size(), 2), sps, {1}, be(pps.size(), 2), pps});
}

// The FLV tag bodies of the fixture: the two sequence headers, then every frame in decoding order,
// audio and video interleaved by time.
std::vector<media_message> fixture_messages() {
    const auto& f = testing::fixture();
    std::vector<media_message> frames;
    int64_t first_dts = INT64_MAX;
    for (const auto& p : f.video_packets) first_dts = std::min(first_dts, p.dts);
    const size_t video_count = std::min(f.video_units.size(), f.video_packets.size());
    for (size_t i = 0; i < video_count; ++i) {
        const auto& p = f.video_packets[i];
        const int64_t dts = (p.dts - first_dts) * 1000 / 12800;
        const int64_t pts = (p.pts - first_dts) * 1000 / 12800;
        const uint8_t frame_type = p.key ? 0x17 : 0x27;
        frames.push_back({video_type, dts,
                          cat({{frame_type, 1}, be(static_cast<uint64_t>(pts - dts) & 0xFFFFFF, 3),
                               testing::to_mp4_sample(f.video_units[i])})});
    }
    const size_t audio_count = std::min(f.adts_frames.size(), f.audio_packets.size());
    for (size_t i = 0; i < audio_count; ++i) {
        const bytes& adts = f.adts_frames[i];
        const size_t header = testing::adts_header_size(adts);
        frames.push_back({audio_type, f.audio_packets[i].pts * 1000 / f.sample_rate,
                          cat({{0xAF, 1}, bytes(adts.begin() + static_cast<long>(header), adts.end())})});
    }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const media_message& a, const media_message& b) { return a.timestamp_ms < b.timestamp_ms; });
    std::vector<media_message> out = {
        {video_type, 0, cat({{0x17, 0, 0, 0, 0}, avc_configuration(f.sps, f.pps)})},
        {audio_type, 0, cat({{0xAF, 0}, f.audio_config})},
    };
    out.insert(out.end(), frames.begin(), frames.end());
    return out;
}

// One message on message stream 1 with a full header (absolute time), in 128-byte chunks.
bytes wire_message(const media_message& m) {
    testing::canned c;
    c.format = 0;
    c.csid = m.type == video_type ? video_chunk_stream : audio_chunk_stream;
    c.time = static_cast<uint32_t>(std::max<int64_t>(m.timestamp_ms, 0));
    c.type = m.type;
    c.msid = 1;
    c.payload = m.body;
    return testing::chunked(c);
}

// Publishes the stream on a handle connected to the server and sends every message with op 16.
void publish_fixture(zorv_communication* h, const char* stream_name) {
    ASSERT_EQ(zorv_opt_communication(h, ZORV_COMMU_RTMP_PUBLISH, 0, const_cast<char*>(stream_name)), 0);
    for (const media_message& m : fixture_messages()) {
        bytes wire = wire_message(m);
        ASSERT_EQ(zorv_opt_communication(h, ZORV_COMMU_SEND, static_cast<int>(wire.size()),
                                         reinterpret_cast<char*>(wire.data())),
                  static_cast<int>(wire.size()));
    }
}

// What ffprobe reads of a recording: both codecs, about the two seconds sent, and per stream as many
// packets as were sent, with decoding times that never go back.
void expect_recording(const std::string& path) {
    const Json::Value probe = testing::ffprobe_json({"-show_streams", "-show_format", "-show_packets"}, path);
    ASSERT_FALSE(probe.isNull()) << path;
    std::vector<std::string> codecs;
    for (const auto& s : probe["streams"]) codecs.push_back(s["codec_name"].asString());
    std::sort(codecs.begin(), codecs.end());
    EXPECT_EQ(codecs, (std::vector<std::string>{"aac", "h264"}));
    const double duration = std::stod(probe["format"]["duration"].asString());
    EXPECT_GT(duration, 1.8);
    EXPECT_LT(duration, 2.3);

    const auto messages = fixture_messages();
    const auto sent = [&](int type) {
        return std::count_if(messages.begin() + 2, messages.end(), [&](const media_message& m) { return m.type == type; });
    };
    std::map<std::string, std::vector<double>> times;
    for (const auto& p : probe["packets"]) {
        const int index = p["stream_index"].asInt();
        times[probe["streams"][index]["codec_type"].asString()].push_back(std::stod(p["dts_time"].asString()));
    }
    EXPECT_EQ(static_cast<long>(times["video"].size()), sent(video_type));
    EXPECT_EQ(static_cast<long>(times["audio"].size()), sent(audio_type));
    for (const auto& [kind, t] : times) {
        EXPECT_TRUE(std::is_sorted(t.begin(), t.end())) << kind;
    }
}

TEST(CommunicationPeers, NginxRecordsWhatIsPublished) {
    testing::temp_folder folder;
    ASSERT_TRUE(folder.ok());
    testing::nginx_rtmp_server server(folder);
    ASSERT_TRUE(server.ok()) << "nginx with its RTMP module is needed: scripts/install-deps.sh\n" << server.log();
    zorv_communication* h = zorv_open_communication(ZORV_COMMUNICATION_TCP);
    ASSERT_NE(h, nullptr);
    char host[] = "127.0.0.1";
    ASSERT_EQ(zorv_opt_communication(h, ZORV_COMMU_CONNECT, server.port(), host), 0);
    publish_fixture(h, "cam1");
    zorv_stop_communication(h);
    // The recording is whole once nginx has read everything and seen the publisher go.
    EXPECT_TRUE(server.wait_for_disconnect(1, std::chrono::seconds(10))) << server.log();
    server.stop();
    expect_recording(server.recording("cam1"));
}

TEST(CommunicationPeers, FfmpegListeningWritesWhatIsPublished) {
    testing::temp_folder folder;
    ASSERT_TRUE(folder.ok());
    const int port = testing::free_loopback_port();
    const std::string out = folder.file("out.flv");
    testing::background_process ffmpeg({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-listen", "1",
                                        "-i", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x", "-c", "copy",
                                        "-y", out});
    ASSERT_TRUE(ffmpeg.started()) << "ffmpeg is needed: scripts/install-deps.sh";
    zorv_communication* h = zorv_open_communication(ZORV_COMMUNICATION_TCP);
    ASSERT_NE(h, nullptr);
    // ffmpeg takes one connection only: no probe before it, and connects until it listens.
    char host[] = "127.0.0.1";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int connected = -2;
    while (connected != 0 && std::chrono::steady_clock::now() < deadline) {
        connected = zorv_opt_communication(h, ZORV_COMMU_CONNECT, port, host);
        if (connected != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(connected, 0) << ffmpeg.log();
    publish_fixture(h, "x");
    zorv_stop_communication(h);
    EXPECT_EQ(ffmpeg.wait(std::chrono::seconds(20)), 0) << ffmpeg.log();
    expect_recording(out);
}

}  // namespace
}  // namespace zorv
