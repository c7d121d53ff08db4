// The packers against real peers, fed by the library's own encoders and queue wired as the live
// engine wires them (tests/support/live_media_source). Their RTMP output is published with librtmp
// to nginx's RTMP module and its recording read by ffprobe and ffmpeg; the FLV variant, with several
// slices per picture, is written to a file and read the same way; RTP packets, with AAC or AMR-NB,
// go over UDP on loopback to ffmpeg with the SDP text the packer sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/background_process.h"
#include "tests/support/live_media_source.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/peer_programs.h"
#include "tests/support/rtmp_publisher.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/stream/flv_format.h"
#include "zandrelle/stream/rtmp_packer.h"
#include "tests/support/flv_recording_checks.h"
#include "zandrelle/stream/tests/packer_test_support.h"

namespace zorv {
namespace {

using testing::bytes;
using testing::given_frame;
using testing::packed_log;
using testing::temp_folder;

// A malloc block of the library, freed at the end of the scope.
struct free_block {
    void operator()(void* block) const { std::free(block); }
};
using settings_block = std::unique_ptr<zorv_word, free_block>;

// The plan of the library's encoders with the audio of a stream type.
testing::live_media_plan plan_with_audio(int stream_type) {
    testing::live_media_plan plan;
    if (stream_type == STREAM_TYPE_AMR) {
        plan.audio_stream_type = STREAM_TYPE_AMR;
        plan.sample_rate = 8000;
        plan.channels = 1;
        plan.audio_bitrate = 12200;
    }
    return plan;
}

// The library's own encoders, queue and packer as the live engine runs them, published with librtmp
// (whole buffers through its socket) to nginx, the sequence headers sent again mid-stream.
TEST(PackerPeer, RtmpPublishToNginxIsRecordedWholeAndInStep) {
    temp_folder folder;
    testing::nginx_rtmp_server server(folder);
    ASSERT_TRUE(server.ok()) << server.log();
    testing::rtmp_publisher publisher(server.url("live1"));
    ASSERT_TRUE(publisher.publishing()) << server.log();

    testing::live_media_plan plan;
    plan.headers_again_before_video = plan.video_frames * 3 / 5;
    const testing::live_media_run run = testing::run_live_media(
        plan, [&](const uint8_t* data, size_t length) { return publisher.write(data, length); });
    testing::expect_every_frame_packed(run);
    publisher.close();
    ASSERT_TRUE(server.wait_for_disconnect(1, std::chrono::seconds(10))) << server.log();
    server.stop();
    testing::expect_flv_recording(server.recording("live1"), run.given, testing::flv_expectation_of(plan));
}

// The FLV variant, every piece (file header and sequence-header tags included) written to a file.
class flv_file_packer : public mmpacker {
public:
    explicit flv_file_packer(const std::string& path) : mmpacker(nullptr, nullptr, 0, 0), out_(path, std::ios::binary) {
        create(ZORV_PACKER_RTMP, 0, 0, nullptr);
        set_option(rtmp_pack::option_flv_format, 1, 0);
    }
    int on_packed_data(int, int, int, int, int, uint8_t* data, int length, int offset) override {
        out_.write(reinterpret_cast<const char*>(data + offset), length);
        return 0;
    }
    void close_file() { out_.close(); }

private:
    std::ofstream out_;
};

TEST(PackerPeer, FlvVariantFileWithSeveralSlicesPerPicture) {
    temp_folder folder;
    const std::string path = folder.file("packed.flv");
    flv_file_packer flv(path);
    testing::live_media_plan plan;
    settings_block sliced(library_h264_settings(4, plan.frame_rate));
    ASSERT_NE(sliced, nullptr);
    sliced.get()[H264ENC_SLICED_THREADS] = 1;
    plan.h264_settings = sliced.get();
    const testing::live_media_run run =
        testing::run_live_media_to_packer(plan, [&](const zorv_word* r) { return flv.write_frame(r); });
    testing::expect_every_frame_packed(run);
    flv.close_file();
    const auto video = run.of_medium(2);
    const auto sliced_picture = [](const given_frame& g) {
        const auto units = testing::split_nal_units(g.data);
        return std::count_if(units.begin(), units.end(), [](const bytes& u) {
                   const int type = u.empty() ? 0 : u[0] & 0x1F;
                   return type == 1 || type == 5;  // coded slices
               }) > 1;
    };
    EXPECT_TRUE(std::any_of(video.begin(), video.end(), sliced_picture))
        << "the encoder gave one NAL unit per picture: the case is not reached";
    testing::expect_flv_recording(path, run.given, testing::flv_expectation_of(plan));
}

// --- RTP over UDP to ffmpeg --------------------------------------------------------------------

// An even UDP port whose odd neighbour (RTCP) is free too.
int free_udp_port_pair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(a, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(a, reinterpret_cast<sockaddr*>(&address), &size);
        const int port = ntohs(address.sin_port);
        ::close(a);
        if (port % 2 != 0 || port > 65000) {
            continue;
        }
        bool free = true;
        for (int p : {port, port + 1}) {
            const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            address.sin_port = htons(static_cast<uint16_t>(p));
            free = free && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(s);
        }
        if (free) {
            return port;
        }
    }
    return -1;
}

// The UDP socket bound to a port, as /proc/net/udp lists it.
struct udp_socket_entry {
    bool bound = false;
    long queued = 0;  // bytes waiting to be read
    unsigned long inode = 0;
};

udp_socket_entry udp_socket_on(int port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // column names
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        udp_socket_entry entry;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> entry.inode;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
            const size_t colon = queues.find(':');
            entry.bound = true;
            entry.queued = colon == std::string::npos ? 0 : std::stol(queues.substr(colon + 1), nullptr, 16);
            return entry;
        }
    }
    return {};
}

// True when the socket of the inode is one of the process's open descriptors.
bool socket_of_process(pid_t pid, unsigned long inode) {
    const std::string socket_link = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code link_error;
        if (std::filesystem::read_symlink(fd.path(), link_error).string() == socket_link) {
            return true;
        }
    }
    return false;
}

// Waits at most until the deadline for every port to be bound by a socket of the peer with nothing
// waiting in it. False at once when the peer ended: it could not bind a port another socket took
// after the port was chosen.
bool udp_ports_drained(const std::vector<int>& ports, testing::background_process& peer,
                       std::chrono::steady_clock::time_point deadline) {
    const auto drained = [&](int port) {
        const udp_socket_entry entry = udp_socket_on(port);
        return entry.bound && entry.queued == 0 && socket_of_process(peer.pid(), entry.inode);
    };
    for (;;) {
        if (std::all_of(ports.begin(), ports.end(), drained)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline || peer.wait(std::chrono::milliseconds(0)) != -1) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct interleaved_stream {
    std::string sdp;  // the first SDP text
    int sdp_packets = 0;  // one every 3 s of the packer's clock, which a fast run may not reach
    std::vector<bytes> video;
    std::vector<bytes> audio;
};

// Strips the interleave framing off the bytes as they would go out on the upload channel.
interleaved_stream strip_interleave(const std::vector<bytes>& blocks) {
    bytes wire;
    for (const bytes& b : blocks) {
        wire.insert(wire.end(), b.begin(), b.end());
    }
    interleaved_stream out;
    for (size_t at = 0; at + 12 <= wire.size();) {
        EXPECT_EQ(wire[at], 0x24) << at;
        const size_t total = 4 + testing::read_be(wire, at + 2, 2);
        EXPECT_LE(at + total, wire.size());
        if (wire[at] != 0x24 || at + total > wire.size()) break;
        if (wire[at + 1] == 0x00) {
            if (out.sdp_packets++ == 0) {
                out.sdp.assign(wire.begin() + static_cast<long>(at + 12), wire.begin() + static_cast<long>(at + total));
            }
        } else {
            const int medium = wire[at + 12 + 5];
            bytes packet(wire.begin() + static_cast<long>(at + 28), wire.begin() + static_cast<long>(at + total));
            (medium == 2 ? out.video : out.audio).push_back(std::move(packet));
        }
        at += total;
    }
    return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// ffmpeg's framecrc listing: one line per decoded frame after the '#' header lines.
int listed_frames(const std::string& path) {
    std::ifstream in(path);
    int frames = 0;
    for (std::string line; std::getline(in, line);) {
        frames += !line.empty() && line[0] != '#' ? 1 : 0;
    }
    return frames;
}

// The frames of an AMR-NB storage file ("#!AMR\n", then each frame behind its header byte).
std::vector<bytes> amr_file_frames(const bytes& file) {
    static const int speech_bytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
    std::vector<bytes> frames;
    if (file.size() < 6 || std::string(file.begin(), file.begin() + 6) != "#!AMR\n") {
        ADD_FAILURE() << "no AMR storage header";
        return frames;
    }
    for (size_t at = 6; at < file.size();) {
        const size_t n = 1 + static_cast<size_t>(speech_bytes[(file[at] >> 3) & 0x0F]);
        if (at + n > file.size()) break;
        frames.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n));
        at += n;
    }
    return frames;
}

TEST(PackerPeer, RtpPacketsDecodeInFfmpegFromTheSentSdp) {
    struct Case {
        const char* name;
        int stream_type;
    };
    const Case cases[] = {
        {"H.264 and AAC", STREAM_TYPE_AAC},
        {"H.264 and AMR-NB", STREAM_TYPE_AMR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_folder folder;
        packed_log log;
        testing::packer_ptr packer(zorv_open_packer(ZORV_PACKER_RTP, 0, 0x4242, &packed_log::on_media, &log, 0));
        ASSERT_NE(packer, nullptr);
        const auto write_frame = [&](const zorv_word* r) { return zorv_write_packerframe(packer.get(), r); };
        const testing::live_media_run run =
            testing::run_live_media_to_packer(plan_with_audio(c.stream_type), write_frame);
        testing::expect_every_frame_packed(run);

        const interleaved_stream stream = strip_interleave(log.blocks);
        ASSERT_FALSE(stream.sdp.empty());
        const auto given_video = run.of_medium(2);
        const auto given_audio = run.of_medium(1);
        size_t fragmented = 0;
        size_t single = 0;
        for (const bytes& p : stream.video) {
            ((p[12] & 0x1F) == 28 ? fragmented : single) += 1;
        }
        EXPECT_GT(fragmented, 0u);  // FU-A
        EXPECT_GT(single, 0u);      // single NAL unit packets

        // ffmpeg decodes the video and copies the audio as it depacketized it into a file. It binds
        // the ports the SDP names; when another socket took one after it was chosen, ffmpeg ends
        // and the ports are chosen again.
        const std::string listing = folder.file("frames.txt");
        const bool aac = c.stream_type == STREAM_TYPE_AAC;
        const std::string audio_copy = folder.file(aac ? "audio.aac" : "audio.amr");
        int video_port = -1;
        int audio_port = -1;
        std::unique_ptr<testing::background_process> ffmpeg;
        for (int attempt = 0; attempt < 3 && ffmpeg == nullptr; ++attempt) {
            video_port = free_udp_port_pair();
            audio_port = free_udp_port_pair();
            ASSERT_GT(video_port, 0);
            ASSERT_GT(audio_port, 0);
            std::string sdp = replaced(stream.sdp, "m=video 0 ", "m=video " + std::to_string(video_port) + " ");
            sdp = replaced(sdp, "m=audio 0 ", "m=audio " + std::to_string(audio_port) + " ");
            sdp = replaced(sdp, "c=IN IP4 0.0.0.0", "c=IN IP4 127.0.0.1");
            const std::string sdp_path = folder.file("stream.sdp");
            std::ofstream(sdp_path) << sdp;
            auto peer = std::make_unique<testing::background_process>(std::vector<std::string>{
                "ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-i",
                sdp_path, "-map", "0:v", "-fps_mode", "passthrough", "-f", "framecrc", listing, "-map", "0:a", "-c:a",
                "copy", "-f", aac ? "adts" : "amr", audio_copy});
            ASSERT_TRUE(peer->started());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            if (udp_ports_drained({video_port, video_port + 1, audio_port, audio_port + 1}, *peer, deadline)) {
                ffmpeg = std::move(peer);
            } else {
                ASSERT_NE(peer->wait(std::chrono::milliseconds(0)), -1) << "ffmpeg never bound its ports\n"
                                                                       << peer->log();
            }
        }
        ASSERT_NE(ffmpeg, nullptr) << "ffmpeg could not bind its ports in three tries";

        // The packets in the order they were packed, a short pause every few so that no socket
        // buffer overflows.
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        const auto send_to = [&](const bytes& p, int port) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        };
        size_t vi = 0;
        size_t ai = 0;
        int sent = 0;
        {
            bytes wire;
            for (const bytes& b : log.blocks) wire.insert(wire.end(), b.begin(), b.end());
            for (size_t at = 0; at + 12 <= wire.size();) {
                const size_t total = 4 + testing::read_be(wire, at + 2, 2);
                if (wire[at + 1] != 0x00) {
                    const bool video = wire[at + 17] == 2;
                    send_to(video ? stream.video[vi++] : stream.audio[ai++], video ? video_port : audio_port);
                    if (++sent % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                at += total;
            }
        }
        // Once ffmpeg has read every packet, a compound RTCP packet, an empty receiver report and a
        // BYE (RFC 3550 6.4.2, 6.6), on each stream's RTCP port ends the session: ffmpeg decodes what
        // it holds and exits.
        const auto read_limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        EXPECT_TRUE(udp_ports_drained({video_port, audio_port}, *ffmpeg, read_limit));
        send_to(testing::hex("80 C9 00 01 00 00 00 00 81 CB 00 01 00 00 00 00"), video_port + 1);
        send_to(testing::hex("80 C9 00 01 00 00 00 02 81 CB 00 01 00 00 00 02"), audio_port + 1);
        ::close(s);
        EXPECT_EQ(ffmpeg->wait(std::chrono::seconds(30)), 0) << ffmpeg->log();
        ffmpeg->stop(std::chrono::seconds(10));
        EXPECT_EQ(ffmpeg->log(), "");
        EXPECT_EQ(listed_frames(listing), static_cast<int>(given_video.size()));
        // Every audio frame of a complete packet arrived as it was given (AMR packets hold five).
        const size_t complete = aac ? given_audio.size() : given_audio.size() / 5 * 5;
        std::vector<bytes> arrived = aac ? testing::split_adts_frames(testing::read_file(audio_copy))
                                         : amr_file_frames(testing::read_file(audio_copy));
        ASSERT_EQ(arrived.size(), complete);
        for (size_t i = 0; i < complete; ++i) {
            const size_t header = aac ? 7 : 0;  // ffmpeg writes its own ADTS headers
            EXPECT_EQ(bytes(arrived[i].begin() + static_cast<long>(header), arrived[i].end()),
                      bytes(given_audio[i].data.begin() + static_cast<long>(header), given_audio[i].data.end()))
                << "audio frame " << i;
        }
        std::string errors;
        EXPECT_EQ(testing::run_program({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", audio_copy, "-f", "null",
                                        "-"},
                                       nullptr, &errors),
                  0);
        EXPECT_EQ(errors, "");
    }
}

}  // namespace
}  // namespace zorv
