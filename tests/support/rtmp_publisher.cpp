/*
 * Opens a publishing session with librtmp and sends bytes straight through its socket buffer. The
 * constructor stops at the first step that fails and leaves publishing_ false; write and close
 * still work on such an object.
 */
#include "tests/support/rtmp_publisher.h"

#include <librtmp/rtmp.h>

#include <csignal>

namespace zorv::testing {

rtmp_publisher::rtmp_publisher(const std::string& url) : url_(url) {
    // librtmp sends without MSG_NOSIGNAL: a server that goes away must fail the write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    session_ = RTMP_Alloc();
    if (session_ == nullptr) {
        return;
    }
    RTMP_Init(session_);
    session_->Link.timeout = 5;
    if (RTMP_SetupURL(session_, url_.data()) == 0) {
        return;
    }
    RTMP_EnableWrite(session_);
    publishing_ = RTMP_Connect(session_, nullptr) != 0 && RTMP_ConnectStream(session_, 0) != 0;
}

rtmp_publisher::~rtmp_publisher() { close(); }

bool rtmp_publisher::write(const uint8_t* data, size_t length) {
    if (session_ == nullptr || !RTMP_IsConnected(session_)) {
        return false;
    }
    while (length > 0) {
        // A send may take part of the data: with 1000 bytes offered and 600 taken, the next round
        // offers the remaining 400.
        const int n = RTMPSockBuf_Send(&session_->m_sb, reinterpret_cast<const char*>(data), static_cast<int>(length));
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void rtmp_publisher::close() {
    if (session_ != nullptr) {
        RTMP_Close(session_);
        RTMP_Free(session_);
        // Clearing the pointer makes a second close, such as the destructor's, do nothing.
        session_ = nullptr;
    }
    publishing_ = false;
}

}  // namespace zorv::testing
