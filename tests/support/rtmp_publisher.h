// A publishing session through librtmp, set up as the main program sets its own up (time-out 5 s,
// URL, writing enabled, connect, connect the stream), that then writes bytes already framed as RTMP
// chunks: whole buffers through the session's socket buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct RTMP;

namespace zorv::testing {

class rtmp_publisher {
public:
    explicit rtmp_publisher(const std::string& url);
    ~rtmp_publisher();
    rtmp_publisher(const rtmp_publisher&) = delete;
    rtmp_publisher& operator=(const rtmp_publisher&) = delete;

    // True once the server accepted the publish.
    bool publishing() const { return publishing_; }
    // Writes every byte; false when the connection failed.
    bool write(const uint8_t* data, size_t length);
    void close();

private:
    std::string url_;  // librtmp keeps pointers into it
    RTMP* session_ = nullptr;
    bool publishing_ = false;
};

}  // namespace zorv::testing
