// The engine against ffmpeg's own RTMP code on loopback: ffmpeg as the server our client publishes
// to (its parser reads our commands), and ffmpeg as a publishing client whose stream our reader takes
// apart (the engine in its server role, the test answering the commands).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/stream/tests/loopback_peer.h"
#include "zandrelle/stream/tests/publish_replies.h"
#include "zandrelle/stream/tests/rtmp_test_support.h"

namespace zorv {
namespace {

using testing::amf_null;
using testing::amf_num;
using testing::amf_str;
using testing::background_process;
using testing::bytes;
using testing::command;
using testing::hex;
using testing::write_all;

// An engine on a socket: sends go out on it, and pump() feeds what arrives until done() or the
// guard time passes.
class socket_engine : public testing::recording_engine {
public:
    int fd = -1;
    std::function<void(const char*, int, const amf_item*)> on_invoke;
    std::function<void(int)> on_state;

    bool pump(const std::function<bool()>& done, std::chrono::seconds guard) {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        uint8_t buffer[1452];
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return done();
            if (on_rtmp_data(buffer, static_cast<int>(n)) < 0) return false;
        }
        return true;
    }

protected:
    int on_rtmp_sendbuf(const uint8_t* data, int length, int a, int b) override {
        recording_engine::on_rtmp_sendbuf(data, length, a, b);
        return write_all(fd, data, static_cast<size_t>(length)) ? length : -1;
    }
    int on_rtmp_state(int state) override {
        recording_engine::on_rtmp_state(state);
        if (on_state) on_state(state);
        return 0;
    }
    int on_rtmp_invoke(const char* name, int transaction_id, const amf_item* argument) override {
        recording_engine::on_rtmp_invoke(name, transaction_id, argument);
        if (on_invoke) on_invoke(name, transaction_id, argument);
        return 0;
    }
};

// One connection to the loopback port once something listens on it (ffmpeg as a server takes one
// connection only); -1 when nothing listened within guard or the connection failed.
int connect_when_listening(int port, std::chrono::seconds guard) {
    if (!testing::wait_for_listener(port, guard)) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

TEST(RtmpFfmpegPeer, FfmpegServerAcceptsTheClientsCommands) {
    const testing::reserved_loopback_port reserved;  // held until ffmpeg ended
    const int port = reserved.number();
    ASSERT_NE(port, 0);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
    background_process server({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "verbose", "-timeout", "20", "-f", "flv", "-i", url + "/livestream", "-f",
                           "null", "-"});
    ASSERT_TRUE(server.started()) << "ffmpeg is needed: scripts/install-deps.sh";
    socket_engine client;
    client.fd = connect_when_listening(port, std::chrono::seconds(10));
    ASSERT_GE(client.fd, 0) << server.log();

    // The publishing sequence, one step per reply. ffmpeg answers FCPublish with onFCPublish.
    bool publishing = false;
    client.on_state = [&](int state) {
        if (state == 3) client.send_connect(1, url.c_str(), "live");
    };
    client.on_invoke = [&](const char* name, int id, const amf_item* argument) {
        const std::string command = name;
        if (command == "_result" && id == 1) client.send_release_stream(2);
        if (command == "_result" && id == 2) client.send_fc_publish(3);
        if (command == "onFCPublish") client.send_create_stream(4);
        if (command == "_result" && id == 4) client.send_publish(0, 1);
        if (command == "onStatus") {
            const std::string* code = amf_string_of(amf_find_member(argument, "code"));
            publishing = code != nullptr && *code == "NetStream.Publish.Start";
        }
    };
    client.start_handshake();
    const bool finished = client.pump([&] { return publishing; }, std::chrono::seconds(20));
    ::close(client.fd);
    server.wait(std::chrono::seconds(10));
    const std::string log = server.log();
    ASSERT_TRUE(finished) << client.log() << log;

    EXPECT_EQ(client.state(), 3);
    EXPECT_EQ(client.server_version(), "FMS/3,0,1,123");
    ASSERT_GE(client.invokes.size(), 4u);
    EXPECT_EQ(client.invokes[0].name, "_result");
    EXPECT_NE(client.invokes[0].argument.find("code:\"NetConnection.Connect.Success\""), std::string::npos);
    // ffmpeg's parser found every field where it looks for it.
    EXPECT_EQ(log.find("App field"), std::string::npos) << log;
    EXPECT_EQ(log.find("SeqNum not found"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unexpected stream"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unable to parse stream name"), std::string::npos) << log;
    // Every message we sent went out whole.
    for (size_t i = 2; i < client.sent.size(); ++i) {
        EXPECT_TRUE(testing::decode_sent(client.sent[i]).whole) << i;
    }
}

// (type, body) of every audio and video tag of an FLV file, in file order.
std::vector<std::pair<int, bytes>> flv_media_tags(const std::string& path) {
    const bytes file = testing::read_file(path);
    std::vector<std::pair<int, bytes>> tags;
    size_t at = 9 + 4;  // file header, first previous-tag size
    while (at + 11 <= file.size()) {
        const int type = file[at] & 0x1F;
        const size_t size = testing::read_be(file, at + 1, 3);
        if (at + 11 + size > file.size()) break;
        if (type == 8 || type == 9) {
            tags.emplace_back(type, bytes(file.begin() + static_cast<long>(at + 11),
                                          file.begin() + static_cast<long>(at + 11 + size)));
        }
        at += 11 + size + 4;
    }
    return tags;
}

TEST(RtmpFfmpegPeer, ReadsWhatFfmpegPublishes) {
    auto listener = std::make_unique<testing::loopback_listener>(1);  // on a port the system chose
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(listener->port()) + "/live";
    testing::temp_folder folder;
    ASSERT_TRUE(folder.ok());
    const std::string file = folder.file("same.flv");
    // One encode, two outputs: the RTMP stream and an FLV file of the same tags.
    background_process publisher({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                              "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-map", "0:v", "-map", "1:a", "-c:v",
                              "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "tee",
                              "[f=flv]" + url + "/teststream|[f=flv]" + file});
    ASSERT_TRUE(publisher.started()) << "ffmpeg is needed: scripts/install-deps.sh";
    socket_engine server;  // server role from construction
    server.fd = listener->accept_one(20000);
    listener.reset();
    ASSERT_GE(server.fd, 0) << publisher.log();

    bool unpublished = false;
    server.on_invoke = [&](const char* name, int id, const amf_item*) {
        const std::string name_text = name;
        bytes reply;
        if (name_text == "connect") {
            reply = testing::connect_result();
        } else if (name_text == "createStream") {
            reply = command("_result", id, {amf_null(), amf_num(1)});
        } else if (name_text == "releaseStream" || name_text == "FCPublish") {
            reply = command("_result", id, {amf_null()});
        } else if (name_text == "publish") {
            reply = testing::on_status("NetStream.Publish.Start");
        } else if (name_text == "FCUnpublish" || name_text == "deleteStream") {
            unpublished = true;
        }
        if (!reply.empty()) write_all(server.fd, reply.data(), reply.size());
    };
    const bool finished = server.pump([&] { return unpublished; }, std::chrono::seconds(30));
    const int status = publisher.wait(std::chrono::seconds(10));
    ::close(server.fd);
    ASSERT_TRUE(finished) << publisher.log();
    EXPECT_EQ(status, 0) << publisher.log();
    EXPECT_EQ(server.state(), 3);

    // The commands arrived in order with the arguments the dispatch keeps.
    std::vector<std::string> names;
    for (const auto& call : server.invokes) names.push_back(call.name);
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(names[0], "connect");
    EXPECT_NE(server.invokes[0].argument.find("app:\"live\""), std::string::npos) << server.invokes[0].argument;
    EXPECT_NE(server.invokes[0].argument.find("tcUrl:\"" + url + "\""), std::string::npos) << server.invokes[0].argument;
    bool published = false;
    for (const auto& call : server.invokes) {
        if (call.name == "publish") {
            published = true;
            EXPECT_EQ(call.argument, "\"teststream\"");
        }
    }
    EXPECT_TRUE(published);

    // Metadata as one notification, then the AVC and AAC sequence headers and two seconds of frames.
    ASSERT_FALSE(server.notifies.empty());
    EXPECT_EQ(server.notifies[0].name, "@setDataFrame");
    EXPECT_EQ(bytes(server.notifies[0].data.begin(), server.notifies[0].data.begin() + 13), amf_str("onMetaData"));
    // Every audio and video message carries exactly the body of the file's tag at its place.
    const std::vector<std::pair<int, bytes>> tags = flv_media_tags(file);
    ASSERT_GT(tags.size(), 100u);
    ASSERT_EQ(server.media.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        ASSERT_EQ(server.media[i].type_id, tags[i].first) << i;
        ASSERT_EQ(server.media[i].data, tags[i].second) << i;
    }
    EXPECT_EQ(bytes(tags.front().second.begin(), tags.front().second.begin() + 2), hex("17 00"));  // AVC header
}

}  // namespace
}  // namespace zorv
