// What a server says to a publishing client, spelled out byte by byte for canned replies, and the
// commands a client sent, decoded.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zandrelle/stream/tests/rtmp_test_support.h"

namespace zorv::testing {

using amf_members = std::vector<std::pair<std::string, bytes>>;

inline bytes amf_null() { return hex("05"); }

inline bytes amf_object(const amf_members& members) {
    bytes out = hex("03");
    for (const auto& [name, value] : members) out = cat({out, amf_key(name), value});
    return cat({out, hex("00 00 09")});
}

// An AMF0 command message (type 20) as a server sends it, in 128-byte chunks.
inline bytes command(const std::string& name, double transaction_id, const std::vector<bytes>& arguments,
                     int csid = 3, uint32_t msid = 0) {
    canned m;
    m.csid = csid;
    m.msid = msid;
    m.payload = cat({amf_str(name), amf_num(transaction_id)});
    for (const auto& a : arguments) m.payload = cat({m.payload, a});
    return chunked(m);
}

inline bytes status_object(const std::string& code, bool level_first = true) {
    const std::pair<std::string, bytes> level{"level", amf_str("status")};
    const std::pair<std::string, bytes> code_member{"code", amf_str(code)};
    const std::pair<std::string, bytes> description{"description", amf_str("-")};
    return level_first ? amf_object({level, code_member, description}) : amf_object({code_member, level, description});
}

// The answer to connect: the server's properties, then the information object.
inline bytes connect_result(const std::string& code = "NetConnection.Connect.Success", bool level_first = true) {
    return command("_result", 1,
                   {amf_object({{"fmsVer", amf_str("FMS/3,0,1,123")}, {"capabilities", amf_num(31)}}),
                    status_object(code, level_first)});
}

// The plain answer to releaseStream (2), FCPublish (3) and createStream (4, with the stream id 1).
inline bytes result(int transaction_id) {
    if (transaction_id == 4) return command("_result", 4, {amf_null(), amf_num(1)});
    return command("_result", transaction_id, {amf_null()});
}

inline bytes on_fc_publish() {
    canned m;
    m.payload = amf_str("onFCPublish");
    return chunked(m);
}

inline bytes on_status(const std::string& code, bool level_first = true) {
    return command("onStatus", 0, {amf_null(), status_object(code, level_first)}, 5, 1);
}

// One message a client sent: its chunk stream, message stream and AMF0 values, described.
struct sent_command {
    int csid = -1;
    uint32_t msid = 0;
    std::vector<std::string> values;
    std::string name() const { return values.empty() ? "" : values[0]; }
};

inline std::vector<sent_command> decode_commands(const std::vector<bytes>& sends) {
    std::vector<sent_command> out;
    for (const auto& s : sends) {
        const sent_message m = decode_sent(s);
        if (!m.whole || m.type != 20) continue;
        out.push_back({m.csid, m.msid, decode_values(m.body)});
    }
    return out;
}

}  // namespace zorv::testing
