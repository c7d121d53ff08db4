// Test side of the RTMP engine: an engine that records what reaches its operations, a server-side
// chunk encoder and a decoder of what the engine sends, written apart from the engine's own code.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/byte_helpers.h"
#include "zandrelle/stream/amf0.h"
#include "zandrelle/stream/rtmp_psm.h"

namespace zorv::testing {

// AMF0 encodings, spelled out for canned server messages.
inline bytes amf_str(const std::string& s) { return cat({hex("02"), be(s.size(), 2), text(s)}); }
// An AMF0 number is marker 00 followed by an IEEE double, high byte first. memcpy takes the bit
// pattern without converting the value: 1.0 becomes 00 3F F0 00 00 00 00 00 00.
inline bytes amf_num(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return cat({hex("00"), be(bits, 8)});
}
// A member name inside an object has no type marker, just the 2-byte length and the text: "app"
// gives 00 03 61 70 70.
inline bytes amf_key(const std::string& s) { return cat({be(s.size(), 2), text(s)}); }

// A compact text of a decoded value: null, true, 1.5, "text", date(...), {name:value,...}, [..], ecma{..}.
inline std::string describe(const amf_item* item) {
    // No item gives "-", which keeps it apart from an AMF0 null. decode_values meets this when the
    // reader consumes bytes without yielding an item.
    if (item == nullptr) return "-";
    char number[64];
    std::string out;
    // Shared by the three container kinds. It appends to out and calls describe for each member,
    // so nested containers come out in place; a strict array prints its values without names.
    auto members = [&](const char* open, const char* close, bool named) {
        out += open;
        bool first = true;
        for (const auto& m : item->members) {
            if (!first) out += ",";
            first = false;
            if (named) out += m.name + ":";
            out += describe(m.item.get());
        }
        out += close;
    };
    switch (item->kind) {
        case amf_kind_null: return "null";
        case amf_kind_boolean: return item->boolean != 0 ? "true" : "false";
        // 17 significant digits tell any two different doubles apart, while small whole numbers
        // stay short: 15 prints as 15, 0.1 as 0.10000000000000001.
        case amf_kind_number: std::snprintf(number, sizeof number, "%.17g", item->number); return number;
        case amf_kind_string: return "\"" + item->text + "\"";
        case amf_kind_date: return "date(" + item->text + ")";
        case amf_kind_object: members("{", "}", true); return out;
        case amf_kind_strict_array: members("[", "]", false); return out;
        case amf_kind_ecma_array: members("ecma{", "}", true); return out;
        default: return "kind" + std::to_string(item->kind);
    }
}

// Local time is UTC for the length of a test.
class utc_time_zone {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // tzset makes the C library read the new zone. TZ belongs to the whole process, so the object
    // must live as long as the date conversions that depend on it.
    utc_time_zone() {
        const char* saved = std::getenv("TZ");
        had_ = saved != nullptr;
        saved_ = had_ ? saved : "";
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~utc_time_zone() {
        // An unset TZ and an empty one are different states, so had_ decides between writing the
        // old text back and removing the variable.
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    utc_time_zone(const utc_time_zone&) = delete;
    utc_time_zone& operator=(const utc_time_zone&) = delete;

private:
    bool had_;
    std::string saved_;
};

// One message as a server sends it.
struct canned {
    int format = 0;
    int csid = 3;
    uint32_t time = 0;  // timestamp (format 0) or delta
    int type = 20;
    uint32_t msid = 0;
    bytes payload;
    // -1 takes the payload's size. Another value changes what the header announces, while chunked
    // and chunk_list still send the payload as it is.
    int length = -1;  // the length field when it differs from the payload
};

// The low six bits hold ids 2 to 63; 0 and 1 there announce one or two more bytes with csid - 64,
// low byte first. In format 0, csid 3 gives 03, csid 64 gives 00 00 and csid 320 gives 01 00 01.
inline bytes basic_header(int format, int csid) {
    if (csid < 64) return {static_cast<uint8_t>((format << 6) | csid)};
    if (csid < 320) return {static_cast<uint8_t>(format << 6), static_cast<uint8_t>(csid - 64)};
    return {static_cast<uint8_t>((format << 6) | 1), static_cast<uint8_t>((csid - 64) & 0xFF),
            static_cast<uint8_t>((csid - 64) >> 8)};
}

// The header of a message's first chunk; with `extended`, a 0xFFFFFF time field and the 4-byte value.
inline bytes first_header(const canned& m) {
    // 0xFFFFFF itself counts as extended, since that field value is the marker. A time of
    // 0x01000000 is written as FF FF FF in the 3-byte field and 01 00 00 00 at the end of the
    // header.
    const bool extended = m.time >= 0xFFFFFF;
    const uint32_t field = extended ? 0xFFFFFF : m.time;
    const size_t length = m.length >= 0 ? static_cast<size_t>(m.length) : m.payload.size();
    bytes out = basic_header(m.format, m.csid);
    if (m.format <= 2) out = cat({out, be(field, 3)});
    if (m.format <= 1) out = cat({out, be(length, 3), be(static_cast<uint64_t>(m.type), 1)});
    if (m.format == 0) out = cat({out, {static_cast<uint8_t>(m.msid), static_cast<uint8_t>(m.msid >> 8),
                                        static_cast<uint8_t>(m.msid >> 16), static_cast<uint8_t>(m.msid >> 24)}});
    if (extended) out = cat({out, be(m.time, 4)});
    return out;
}

// The whole message in chunks of chunk_size with format-3 continuation headers (which repeat the
// extended timestamp when the first header had one).
inline bytes chunked(const canned& m, int chunk_size = 128, bool extended_continuations = false) {
    // The first header is written before the loop, so an empty payload yields the header alone. A
    // 300-byte payload at the default size goes out as 128, 128 and 44 bytes. chunk_size must be
    // above zero, being the loop's step.
    bytes out = first_header(m);
    const bool extended = m.time >= 0xFFFFFF || extended_continuations;
    for (size_t at = 0; at < m.payload.size(); at += static_cast<size_t>(chunk_size)) {
        if (at > 0) {
            out = cat({out, basic_header(3, m.csid)});
            if (extended) out = cat({out, be(m.time, 4)});
        }
        const size_t n = std::min(static_cast<size_t>(chunk_size), m.payload.size() - at);
        out.insert(out.end(), m.payload.begin() + static_cast<long>(at), m.payload.begin() + static_cast<long>(at + n));
    }
    return out;
}

// The chunks of a message, one per element (the first with the message's header).
inline std::vector<bytes> chunk_list(const canned& m, int chunk_size = 128, bool extended_continuations = false) {
    std::vector<bytes> out;
    const bool extended = m.time >= 0xFFFFFF || extended_continuations;
    // The at == 0 test lets an empty payload through once, so the list holds at least the bare
    // header. Joined together, the elements equal what chunked returns for the same arguments.
    for (size_t at = 0; at < m.payload.size() || at == 0; at += static_cast<size_t>(chunk_size)) {
        bytes chunk = at == 0 ? first_header(m) : basic_header(3, m.csid);
        if (at > 0 && extended) chunk = cat({chunk, be(m.time, 4)});
        const size_t n = std::min(static_cast<size_t>(chunk_size), m.payload.size() - at);
        chunk.insert(chunk.end(), m.payload.begin() + static_cast<long>(at), m.payload.begin() + static_cast<long>(at + n));
        out.push_back(chunk);
        if (m.payload.empty()) break;
    }
    return out;
}

inline bytes pattern(size_t n, uint8_t seed = 1) {
    bytes out(n);
    // Values step by 7 modulo 256: seed 1 gives 1, 8, 15. Positions 128 apart differ by 128, so
    // two swapped chunks of the default size show up in a comparison.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// S0+S1+S2 of a server: version, S1 and S2 filled with distinct patterns.
inline bytes server_handshake(uint8_t version = 3) {
    return cat({{version}, pattern(1536, uint8_t{11}), pattern(1536, uint8_t{99})});
}

// What the engine sent in one call, decoded as one whole message (chunk size 128 unless given).
struct sent_message {
    bool whole = false;  // exactly one message, nothing before or after
    int format = -1;
    int csid = -1;
    uint32_t time = 0;
    int length = -1;
    int type = -1;
    uint32_t msid = 0;
    bytes body;
};

// Fields are filled as far as the bytes allow, and an early return leaves whole false, so check
// whole first. The message must open with format 0 or 1, the two that carry a length. chunk_size
// must be the size the engine sent with, or continuation bytes are taken for payload.
inline sent_message decode_sent(const bytes& wire, int chunk_size = 128) {
    sent_message m;
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= wire.size(); };
    // Reads a basic header and moves past it; when bytes run out, the position stays put. 01 00 01
    // gives 1 * 256 + 0 + 64 = 320, the reverse of basic_header.
    auto basic = [&](int* format, int* csid) {
        if (!need(1)) return false;
        *format = wire[at] >> 6;
        const int low = wire[at] & 0x3F;
        if (low >= 2) { *csid = low; at += 1; return true; }
        if (low == 0) { if (!need(2)) return false; *csid = wire[at + 1] + 64; at += 2; return true; }
        if (!need(3)) return false;
        *csid = wire[at + 2] * 256 + wire[at + 1] + 64;
        at += 3;
        return true;
    };
    if (!basic(&m.format, &m.csid) || m.format > 1) return m;
    if (!need(m.format == 0 ? 11 : 7)) return m;
    m.time = (uint32_t{wire[at]} << 16) | (uint32_t{wire[at + 1]} << 8) | wire[at + 2];
    m.length = (wire[at + 3] << 16) | (wire[at + 4] << 8) | wire[at + 5];
    m.type = wire[at + 6];
    at += 7;
    if (m.format == 0) {
        m.msid = uint32_t{wire[at]} | (uint32_t{wire[at + 1]} << 8) | (uint32_t{wire[at + 2]} << 16) |
                 (uint32_t{wire[at + 3]} << 24);
        at += 4;
    }
    while (static_cast<int>(m.body.size()) < m.length) {
        // The first chunk's header is already consumed, so a continuation header is expected once
        // some body has been read. It must be format 3 on the same chunk stream.
        if (!m.body.empty()) {
            int format = 0, csid = 0;
            if (!basic(&format, &csid) || format != 3 || csid != m.csid) return m;
        }
        const size_t n = std::min(static_cast<size_t>(chunk_size), static_cast<size_t>(m.length) - m.body.size());
        if (!need(n)) return m;
        m.body.insert(m.body.end(), wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n));
        at += n;
    }
    m.whole = at == wire.size();
    return m;
}

// Every AMF0 value of a body, described.
inline std::vector<std::string> decode_values(const bytes& body) {
    std::vector<std::string> out;
    int at = 0;
    while (at < static_cast<int>(body.size())) {
        amf_item_ptr item;
        const int n = amf_read_value(body.data() + at, static_cast<int>(body.size()) - at, &item);
        // A result of zero or less cannot move the position forward, so the loop has to end here.
        // The text "error" stays in the list and spoils a comparison with expected values.
        if (n <= 0) {
            out.push_back("error");
            break;
        }
        out.push_back(describe(item.get()));
        at += n;
    }
    return out;
}

// An engine that records what reaches its operations.
class recording_engine : public rtmp_psm {
public:
    struct invoke_call {
        std::string name;
        int transaction_id;
        std::string argument;  // described
    };
    struct notify_call {
        std::string name;
        bytes data;
    };
    struct media_call {
        int type_id;
        int timestamp;
        bytes data;
        rtmp_chunk_header header;  // the header of the message that carried it
    };

    std::vector<int> states;
    std::vector<bytes> handshake_messages;
    std::vector<invoke_call> invokes;
    std::vector<notify_call> notifies;
    std::vector<media_call> media;
    std::vector<bytes> sent;
    std::time_t now = 1700000000;
    // The default lies apart from -1, 0 and positive counts, which tests use as transport results.
    int send_result = -2;  // -2: report the length as sent

    // These setters write the engine's fields directly, so a test can start from a given state
    // without exchanging the messages that lead to it.
    void establish() { state_ = rtmp::state_established; }
    void set_stream_name(const std::string& name) { stream_name_ = name; }
    void set_out_chunk_size(int size) { out_chunk_size_ = size; }
    void set_last_ack_time(std::time_t t) { last_ack_time_ = t; }
    void set_connect_sent() { connect_sent_ = true; }
    const rtmp_chunk_header& current() const { return current_; }

    // Everything that reached the operations, as one text.
    std::string log() const {
        // Entries are grouped by kind, so the order between an invoke and a send, for example, is
        // not visible. handshake_messages is not part of the text.
        std::string out;
        char line[160];
        for (int s : states) out += "state " + std::to_string(s) + "\n";
        for (const auto& m : media) {
            // A 32-bit FNV-1a hash stands in for the payload, which keeps a long media message to
            // one line.
            uint32_t sum = 2166136261u;
            for (uint8_t b : m.data) sum = (sum ^ b) * 16777619u;
            std::snprintf(line, sizeof line, "media type=%d ts=%d len=%zu csid=%d sum=%08x\n", m.type_id, m.timestamp,
                          m.data.size(), m.header.chunk_stream_id, sum);
            out += line;
        }
        for (const auto& i : invokes) out += "invoke " + i.name + " " + std::to_string(i.transaction_id) + " " + i.argument + "\n";
        for (const auto& n : notifies) out += "notify " + n.name + " " + hex_of(n.data) + "\n";
        for (const auto& s : sent) out += "sent " + hex_of(s) + "\n";
        return out;
    }

    // The engine's sends decoded (each must be one whole message).
    std::vector<sent_message> sent_messages(int chunk_size = 128) const {
        std::vector<sent_message> out;
        for (const auto& s : sent) out.push_back(decode_sent(s, chunk_size));
        return out;
    }

protected:
    int on_rtmp_state(int state) override {
        states.push_back(state);
        return 0;
    }
    int on_rtmp_message(const rtmp_chunk_header* header, const uint8_t* data, int length) override {
        EXPECT_EQ(header, nullptr);
        handshake_messages.emplace_back(data, data + length);
        return 0;
    }
    int on_rtmp_invoke(const char* name, int transaction_id, const amf_item* argument) override {
        // The argument becomes text during the call, so the record holds no pointer to the
        // engine's item.
        invokes.push_back({name, transaction_id, describe(argument)});
        return 0;
    }
    int on_rtmp_notify(int reserved, const char* name, const uint8_t* data, int length, int reserved2) override {
        EXPECT_EQ(reserved, 0);
        EXPECT_EQ(reserved2, 0);
        notifies.push_back({name, bytes(data, data + length)});
        return 0;
    }
    int on_rtmp_media(int reserved, int type_id, int timestamp, const uint8_t* data, int length,
                      int reserved2) override {
        EXPECT_EQ(reserved, 0);
        EXPECT_EQ(reserved2, 0);
        // current_ is copied at the moment of delivery, so later changes to the engine's field do
        // not alter the record.
        media.push_back({type_id, timestamp, bytes(data, data + length), current_});
        return 0;
    }
    int on_rtmp_sendbuf(const uint8_t* data, int length, int a, int b) override {
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 1);
        // Recorded before the result is chosen, so the bytes appear in sent even when send_result
        // reports a failure.
        sent.emplace_back(data, data + length);
        return send_result == -2 ? length : send_result;
    }
    // Time moves only when a test assigns now, which makes the dates in sent messages exact.
    std::time_t wall_clock_seconds() const override { return now; }
};

}  // namespace zorv::testing
