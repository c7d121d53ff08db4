#include "zandrelle/stream/commu_s.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "platform/clock/clock.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/stream/rtmp_publish_client.h"
#include "zandrelle/stream/transaction.h"
#include "zorv.h"

namespace zorv {

namespace {

constexpr int head_capacity = 256;
constexpr const char* hidden_client_id = "(hidden)";

// The upload request head; the caller's buffer holds head_capacity bytes. Its length.
int format_upload_head(char* out, int channel, const char* client_id) {
    const int n = std::snprintf(out, head_capacity,
                                "POST /UPLOAD/%d HTTP/1.0\r\n"
                                "User-Agent: qel_http_client/1.0\r\n"
                                "Pragma: xClientGUID=%s\r\n"
                                "\r\n",
                                channel, client_id);
    return std::min(n, head_capacity - 1);
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The status of "HTTP/<major>.<minor> <3 digits>[ <reason>]", or -1 for any other line.
int status_of(std::string_view line) {
    constexpr std::string_view http = "HTTP/";
    if (line.substr(0, http.size()) != http) {
        return -1;
    }
    line.remove_prefix(http.size());
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return -1;
    }
    const std::string_view version = line.substr(0, space);
    const size_t dot = version.find('.');
    if (dot == std::string_view::npos || !all_digits(version.substr(0, dot)) || !all_digits(version.substr(dot + 1))) {
        return -1;
    }
    const std::string_view rest = line.substr(space + 1);
    const std::string_view code = rest.substr(0, 3);
    if (code.size() != 3 || !all_digits(code) || (rest.size() > 3 && rest[3] != ' ')) {
        return -1;
    }
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// A packet of n bytes goes out in pieces of send_piece_bytes. For a send of it that stopped short
// with result: the piece it stopped in and what a send of that piece alone gives (the bytes of it
// that went out, or -1 when the socket failed before any did).
struct stopped_piece {
    int length;
    int result;
};
stopped_piece piece_where_stopped(int n, int result, bool socket_failed) {
    constexpr int piece = socket_limits::send_piece_bytes;
    if (result <= 0) {
        return {std::min(n, piece), result};  // nothing went out: the first piece, with the send's result
    }
    const int whole_pieces = result / piece * piece;
    const int in_piece = result - whole_pieces;
    return {std::min(n - whole_pieces, piece), in_piece == 0 && socket_failed ? -1 : in_piece};
}

}  // namespace

bool is_registry_guid(const char* text) {
    if (text == nullptr) {
        return false;
    }
    const std::string_view guid = text;
    if (guid.size() != commu_s::client_id_length || guid.front() != '{' || guid.back() != '}') {
        return false;
    }
    for (size_t i = 1; i + 1 < guid.size(); ++i) {
        const bool hyphen_place = i == 9 || i == 14 || i == 19 || i == 24;
        const char c = guid[i];
        if (hyphen_place ? c != '-' : std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

commu_s::commu_s(std::string client_id) : transport_tcp(receive_buffer_bytes), client_id_(std::move(client_id)) {}

commu_s::~commu_s() {
    delete client_.exchange(nullptr);
}

void commu_s::attach_engine() {
    engine_ = adopt_ref(new transaction(0, true, -1, -1));
    set_transaction(engine_.get());
}

void commu_s::shut_down() {
    close();
    if (engine_) {
        engine_->stop();
    }
}

int commu_s::connect_to(const char* host, int port) {
    if (host == nullptr) {
        return ZORV_COMMU_FAILED;
    }
    const auto port16 = static_cast<uint16_t>(port & 0xFFFF);
    if (!connect(host, port16, connect_timeout_ms, -1, -1, -1, 0)) {
        trace::line(trace::detail, "zorv_opt_communication::connect fail, addr=%s:%u", host, unsigned{port16});
        return ZORV_COMMU_NO_CONNECTION;
    }
    {
        // A new connection: no head sent on it yet, no answer read.
        const std::lock_guard<std::mutex> hold(reply_lock_);
        head_sent_ = false;
        reply_line_.clear();
        upload_status_ = 0;
    }
    host_ = host;
    port_ = port16;
    trace::line(trace::detail, "zorv_opt_communication::connect success");
    return 0;
}

int commu_s::send_upload_head(int channel) {
    if (state() != state_connected) {
        return -2;  // never connected, or the connection ended
    }
    char head[head_capacity];
    const int length = format_upload_head(head, channel, client_id_.c_str());
    if (trace::enabled(trace::detail)) {
        char shown[head_capacity];
        format_upload_head(shown, channel, hidden_client_id);
        trace::line(trace::detail, "<--%s", shown);
    }
    {
        const std::lock_guard<std::mutex> hold(reply_lock_);
        head_sent_ = true;
    }
    const int result = send(head, length, -1, nullptr);
    if (result == length) {
        return result;
    }
    if (result == send_not_connected) {
        return ZORV_COMMU_NO_CONNECTION;
    }
    close();
    return ZORV_COMMU_FAILED;
}

int commu_s::publish(const char* stream_name) {
    if (stream_name == nullptr) {
        return ZORV_COMMU_FAILED;
    }
    // The stream name travels apart from the URL, so no character of it can change what is asked.
    const std::string url = "rtmp://" + host_ + ":" + std::to_string(port_) + "/live";
    trace::line(trace::detail, "url=[%s]", url.c_str());
    _rtmp_client* client = client_.load();
    if (client == nullptr) {
        client = new _rtmp_client(this);
        client_.store(client);
        client->begin(url.c_str(), stream_name);
    }
    return wait_for_publishing(*client);
}

int commu_s::wait_for_publishing(_rtmp_client& client) {
    int state = client.publish_state();
    for (int poll = 0; poll < publish_polls && state != rtmp_publish_client::publishing &&
                       state != rtmp_publish_client::publish_failed;
         ++poll) {
        platform::sleep_ms(publish_poll_ms);
        client.tick();
        state = client.publish_state();
    }
    if (state != rtmp_publish_client::publishing && state != rtmp_publish_client::publish_failed) {
        state = client.give_up();  // no late reply may start a publication the caller gave up on
    }
    if (state == rtmp_publish_client::publishing) {
        trace::line(trace::detail, "Connected with FMS");
        return 0;
    }
    trace::line(trace::detail, "Fail to connect with FMS");
    return ZORV_COMMU_FAILED;
}

bool commu_s::upload_refused() const {
    const int status = upload_status_.load();
    return status != 0 && (status < 200 || status > 299);
}

int commu_s::send_data(const void* data, int n) {
    if (data == nullptr) {
        return ZORV_COMMU_FAILED;
    }
    if (n <= 0) {
        return 0;
    }
    if (upload_refused()) {
        trace::line(trace::detail, "zorv_opt_communication::snd refused, status=%d", upload_status_.load());
        return ZORV_COMMU_FAILED;
    }
    // One send under the transport's send lock, so no other message comes between the pieces; a
    // send cut short ends the connection, as what followed would be misread.
    const send_report report = send_reported(data, n, socket_limits::send_wait_unbounded);
    if (report.result == n) {
        return n;
    }
    const stopped_piece stopped = piece_where_stopped(n, report.result, report.socket_failed);
    trace::line(trace::detail, "zorv_opt_communication::snd feil, len=%d, err=%d", stopped.length, stopped.result);
    return ZORV_COMMU_FAILED;
}

int commu_s::set_client_id(const char* text) {
    if (!is_registry_guid(text)) {
        return ZORV_COMMU_FAILED;
    }
    client_id_ = text;
    return 0;
}

void commu_s::on_transport_close(void*, int) {
    if (_rtmp_client* client = client_.load()) {
        client->connection_lost();
    }
}

void commu_s::on_transport_data(void*, int, const uint8_t* data, int length) {
    if (_rtmp_client* client = client_.load()) {
        client->receive(data, length);
        return;
    }
    read_upload_reply(data, length);
}

void commu_s::read_upload_reply(const uint8_t* data, int length) {
    const std::lock_guard<std::mutex> hold(reply_lock_);
    if (!head_sent_ || upload_status_.load() != 0) {
        return;  // nothing asked yet, or the status line was read: the rest is dropped
    }
    const std::string_view arrived(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    const size_t end = arrived.find('\n');
    reply_line_.append(arrived.substr(0, std::min(end, reply_line_limit - reply_line_.size())));
    if (end == std::string_view::npos && reply_line_.size() < reply_line_limit) {
        return;  // the line goes on in a later block
    }
    if (!reply_line_.empty() && reply_line_.back() == '\r') {
        reply_line_.pop_back();
    }
    const int status = end == std::string_view::npos ? -1 : status_of(reply_line_);
    upload_status_ = status;
    if (upload_refused()) {
        trace::line(trace::lifecycle, "zorv_opt_communication::upload refused, status=%d", status);
    } else {
        trace::line(trace::detail, "zorv_opt_communication::upload accepted, status=%d", status);
    }
}

}  // namespace zorv
