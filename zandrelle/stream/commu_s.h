// The communication handle: one TCP connection with its own socket engine, over which the caller
// either uploads packed media as the body of an HTTP/1.0 POST (the upload channel) or publishes a
// stream over RTMP with the library's own client.
//
// The exports run on the caller's thread, one at a time; received bytes arrive on the engine's
// thread and go to the RTMP client when there is one, else to the reader of the upload reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zandrelle/base/ref_ptr.h"
#include "zandrelle/stream/transport_tcp.h"

namespace zorv {

class transaction;
class _rtmp_client;

class commu_s : public qel::socket::transport_tcp {
public:
    static constexpr int receive_buffer_bytes = 1452;
    static constexpr int connect_timeout_ms = 6000;
    // The publication is polled publish_polls times, publish_poll_ms apart: at most 8 s in all.
    static constexpr int publish_polls = 80;
    static constexpr int publish_poll_ms = 100;
    // The status line of the upload reply is read up to this many bytes.
    static constexpr size_t reply_line_limit = 512;
    // The client identifier of the upload head when the caller sets none: a GUID in registry form.
    static constexpr const char* default_client_id = "{5c0e8f2a-7d41-4b9e-a6f3-2e18c94b7d05}";
    static constexpr size_t client_id_length = 38;

    // A handle whose upload head carries client_id (which must be in registry form). No engine yet.
    explicit commu_s(std::string client_id = default_client_id);

    // Creates the handle's engine (its thread started) and attaches the transport to it.
    void attach_engine();
    // Ends the connection and stops the engine's thread; nothing of the handle runs after it. The
    // owner calls it from its own thread before the last release.
    void shut_down();

    // Connects to a dotted IPv4 host on the low 16 bits of port: 0, -2 when it failed, -1 without
    // a host.
    int connect_to(const char* host, int port);
    // Sends "POST /UPLOAD/<channel> HTTP/1.0" with the user agent and client identifier lines: the
    // head length when all of it went out, -2 when not connected, -1 otherwise (the connection is
    // then ended, as a POST with a broken head is of no use).
    int send_upload_head(int channel);
    // Publishes the stream over RTMP through the handle's connection (which op 1 made to the RTMP
    // server): 0 once publishing, -1 when it failed or did not get there within the polls. A second
    // call starts nothing new and reports how the first publication stands.
    int publish(const char* stream_name);
    // Sends n bytes in pieces of at most send_piece_bytes with one transport send, under its send
    // lock so that no other message comes between them: n (0 for n <= 0), or -1 when a piece did
    // not go out whole, data is null, or the upload server refused the POST. When part of the bytes
    // went out the connection is ended (and the RTMP client told); when none did it stays.
    int send_data(const void* data, int n);
    // Replaces the client identifier of later upload heads: 0, or -1 when the text is null or not a
    // GUID in registry form ("{" 8-4-4-4-12 hexadecimal digits "}").
    int set_client_id(const char* text);

    // The status of the upload reply: 0 while none came, -1 for a reply that is no HTTP status line.
    int upload_status() const { return upload_status_.load(); }
    // True when the upload server answered with anything but a 2xx status.
    bool upload_refused() const;
    const std::string& client_id() const { return client_id_; }
    _rtmp_client* rtmp_client() const { return client_.load(); }

    void on_transport_close(void* context, int handle) override;
    void on_transport_data(void* context, int handle, const uint8_t* data, int length) override;

protected:
    ~commu_s() override;

private:
    int wait_for_publishing(_rtmp_client& client);
    void read_upload_reply(const uint8_t* data, int length);

    std::string host_;
    uint16_t port_ = 0;
    ref_ptr<transaction> engine_;  // besides the transport's own reference
    std::atomic<_rtmp_client*> client_{nullptr};  // owned; made by the first publish
    std::string client_id_;
    std::mutex reply_lock_;   // guards head_sent_ and reply_line_
    bool head_sent_ = false;  // the upload head went out on this connection
    std::string reply_line_;  // the status line read so far
    std::atomic<int> upload_status_{0};
};

// True for a GUID in registry form: "{" 8-4-4-4-12 hexadecimal digits "}".
bool is_registry_guid(const char* text);

}  // namespace zorv
