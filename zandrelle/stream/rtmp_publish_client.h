// The library's own RTMP publisher on the protocol engine: it parses a publish URL, answers the end
// of the handshake with connect, walks the server through releaseStream, FCPublish, createStream and
// publish, one step per reply, and keeps the outcome as its publish state.
//
// Servers differ in the replies they give to releaseStream and FCPublish: some answer both with
// _result, some answer FCPublish with onFCPublish, some answer neither. Those two replies are
// therefore optional: a step whose reply has not come within optional_reply_wait_ms moves on when
// the owner calls check_reply_wait. Replies are matched by transaction id, so a late one is ignored.
//
// The engine's calls run on one thread at a time (the owner serialises them); the publish state is
// atomic and may be read, and failed, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "zandrelle/stream/rtmp_psm.h"

namespace zorv {

class commu_s;

class rtmp_publish_client : public rtmp_psm {
public:
    enum publish_state_code : int {
        publish_failed = -1,
        publish_idle = 0,
        publish_connect_sent = 1,
        publish_release_sent = 2,
        publish_create_sent = 3,
        publish_fc_publish_sent = 4,
        publish_publish_sent = 5,
        publishing = 6,
    };
    // How long a step waits for a reply that servers may leave out.
    static constexpr int optional_reply_wait_ms = 1000;
    static constexpr int default_port = 1935;

    rtmp_publish_client();
    ~rtmp_publish_client() override;

    // Parses the URL (see parse_rtmp_url) and, for a usable one whose connect_server succeeds,
    // begins the handshake. A stream name given here is used as it stands: the URL's query cannot
    // change it. An unusable URL starts nothing.
    void start(const char* url, const char* stream_name = nullptr);

    int publish_state() const { return publish_state_.load(); }
    bool autorec() const { return autorec_; }
    const std::string& url() const { return url_; }
    const std::string& app() const { return app_; }
    const std::string& stream_name() const { return stream_name_; }

    // Moves past releaseStream or FCPublish when its reply has not come in time.
    void check_reply_wait();
    // Ends an attempt that has not reached publishing: it fails. The final state.
    int give_up();
    // The connection is gone: publishing or not, the client has failed.
    void connection_lost();

protected:
    int on_rtmp_state(int state) override;
    int on_rtmp_message(const rtmp_chunk_header* header, const uint8_t* data, int length) override;
    int on_rtmp_invoke(const char* name, int transaction_id, const amf_item* argument) override;
    int on_rtmp_notify(int reserved, const char* name, const uint8_t* data, int length, int reserved2) override;
    int on_rtmp_media(int reserved, int type_id, int timestamp, const uint8_t* data, int length,
                      int reserved2) override;

    // Opens the connection to host and port; true when bytes can now be sent. This class opens none.
    virtual bool connect_server(const std::string& host, int port);
    // Milliseconds of a monotonic clock, for the optional replies.
    virtual uint64_t steady_ms() const;

    // A message of the publishing sequence did not go out whole: an attempt not yet publishing fails.
    void send_failed();

private:
    bool advance(int from, int to);
    void fail_unless_final(const char* why);
    // Checks what a writer of the sequence returned; a failure fails the attempt.
    void sent(int result, const char* what);
    void send_fc_publish_step();
    void send_create_stream_step();
    void on_result(int transaction_id, const amf_item* argument);
    void on_status(const amf_item* argument);

    std::string url_;
    bool autorec_ = false;
    std::atomic<int> publish_state_{publish_idle};
    uint64_t waiting_since_ms_ = 0;  // when the step with an optional reply began
};

// The publish client of a communication handle: bytes to the server go out through the handle's
// transport, bytes from it come in through receive on the handle's engine thread. Its calls take
// one lock, so the owner's thread and the engine's thread may both drive it.
class _rtmp_client : public rtmp_publish_client {
public:
    // The handle is not owned; it outlives the client.
    explicit _rtmp_client(commu_s* handle);
    ~_rtmp_client() override;

    void begin(const char* url, const char* stream_name);
    int receive(const uint8_t* data, int length);
    void tick();

protected:
    int on_rtmp_sendbuf(const uint8_t* data, int length, int reserved, int reserved2) override;
    // The handle is connected already.
    bool connect_server(const std::string& host, int port) override;

private:
    commu_s* handle_;
    std::mutex lock_;
};

}  // namespace zorv
