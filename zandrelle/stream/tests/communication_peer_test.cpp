// Publishing through the communication exports to real RTMP servers on loopback: nginx with its RTMP
// module (recording what it receives) and ffmpeg listening as a server, each writing an FLV file
// that ffprobe and ffmpeg then read. The stream is published with op 3; the media are the library's
// own encoders wired as the live engine wires them, the packer's every output block sent with op 16.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/background_process.h"
#include "tests/support/live_media_source.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/peer_programs.h"
#include "tests/support/flv_recording_checks.h"
#include "zorv.h"

namespace zorv {
namespace {

const testing::live_media_plan plan;

// A handle, stopped at the end of the scope unless the test stops it first.
using communication_ptr = std::unique_ptr<zorv_communication, decltype(&zorv_stop_communication)>;

communication_ptr open_communication() {
    return communication_ptr(zorv_open_communication(ZORV_COMMUNICATION_TCP), &zorv_stop_communication);
}

// Publishes the stream on a handle connected to the server and sends the packed media with op 16,
// one call per block the packer put out.
testing::live_media_run publish_live_media(zorv_communication* h, const char* stream_name) {
    EXPECT_EQ(zorv_opt_communication(h, ZORV_COMMU_RTMP_PUBLISH, 0, const_cast<char*>(stream_name)), 0);
    testing::live_media_run run = testing::run_live_media(plan, [h](const uint8_t* data, size_t length) {
        const int n = static_cast<int>(length);
        return zorv_opt_communication(h, ZORV_COMMU_SEND, n, reinterpret_cast<char*>(const_cast<uint8_t*>(data))) == n;
    });
    testing::expect_every_frame_packed(run);
    return run;
}

TEST(CommunicationPeers, NginxRecordsWhatIsPublished) {
    testing::temp_folder folder;
    ASSERT_TRUE(folder.ok());
    testing::nginx_rtmp_server server(folder);
    ASSERT_TRUE(server.ok()) << "nginx with its RTMP module is needed: scripts/install-deps.sh\n" << server.log();
    communication_ptr h = open_communication();
    ASSERT_NE(h, nullptr);
    char host[] = "127.0.0.1";
    ASSERT_EQ(zorv_opt_communication(h.get(), ZORV_COMMU_CONNECT, server.port(), host), 0);
    const testing::live_media_run run = publish_live_media(h.get(), "cam1");
    h.reset();
    // The recording is whole once nginx has read everything and closed the publisher's session.
    EXPECT_TRUE(server.wait_for_disconnect(1, std::chrono::seconds(10))) << server.log();
    server.stop();
    testing::expect_flv_recording(server.recording("cam1"), run.given, testing::flv_expectation_of(plan));
}

TEST(CommunicationPeers, FfmpegListeningWritesWhatIsPublished) {
    testing::temp_folder folder;
    ASSERT_TRUE(folder.ok());
    const testing::reserved_loopback_port reserved;  // held until ffmpeg ended
    const int port = reserved.number();
    ASSERT_NE(port, 0);
    const std::string out = folder.file("out.flv");
    testing::background_process ffmpeg({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-listen", "1",
                                        "-i", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x", "-c", "copy",
                                        "-y", out});
    ASSERT_TRUE(ffmpeg.started()) << "ffmpeg is needed: scripts/install-deps.sh";
    communication_ptr h = open_communication();
    ASSERT_NE(h, nullptr);
    // ffmpeg takes one connection only: the wait looks at the socket table, and the one connect
    // follows.
    ASSERT_TRUE(testing::wait_for_listener(port, std::chrono::seconds(10))) << ffmpeg.log();
    char host[] = "127.0.0.1";
    ASSERT_EQ(zorv_opt_communication(h.get(), ZORV_COMMU_CONNECT, port, host), 0) << ffmpeg.log();
    const testing::live_media_run run = publish_live_media(h.get(), "x");
    h.reset();
    EXPECT_EQ(ffmpeg.wait(std::chrono::seconds(20)), 0) << ffmpeg.log();
    testing::expect_flv_recording(out, run.given, testing::flv_expectation_of(plan));
}

}  // namespace
}  // namespace zorv
