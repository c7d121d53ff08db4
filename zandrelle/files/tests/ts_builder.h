// Transport and program streams made byte by byte for the reader's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/byte_helpers.h"
#include "zandrelle/stream/ts_primitives.h"

namespace zorv::testing {

// One 188-byte packet: the payload behind an adaptation field that stuffs the rest (and carries
// `adaptation` bytes after its length byte when given).
inline bytes ts_packet(int pid, bool unit_start, int counter, const bytes& payload, const bytes& adaptation = {}) {
    bytes p = {0x47, static_cast<uint8_t>((unit_start ? 0x40 : 0) | (pid >> 8)), static_cast<uint8_t>(pid & 0xFF), 0};
    const int room = 184 - static_cast<int>(payload.size());
    const bool with_field = room > 0 || !adaptation.empty();
    p[3] = static_cast<uint8_t>((with_field ? 0x20 : 0) | (payload.empty() ? 0 : 0x10) | (counter & 15));
    if (with_field) {
        const int field = room - 1;  // the length byte itself takes one
        p.push_back(static_cast<uint8_t>(field));
        bytes body = adaptation;
        if (body.empty() && field > 0) body.push_back(0x00);
        body.resize(static_cast<size_t>(field > 0 ? field : 0), 0xFF);
        p.insert(p.end(), body.begin(), body.end());
    }
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(188, 0xFF);
    return p;
}

// PES header: stream id, PES_packet_length for `payload_length` bytes (0: unbounded), PTS/DTS when >= 0.
inline bytes pes_header(int stream_id, int payload_length, int64_t pts = -1, int64_t dts = -1) {
    uint8_t h[19];
    const int n = write_pes_header(h, stream_id, payload_length, pts < 0 ? ts::no_stamp : pts, dts < 0 ? ts::no_stamp : dts);
    return bytes(h, h + n);
}

// A PAT and a PMT of program 1 on PMT PID 1000 with streams on 1001, 1002, ...
struct ts_program {
    ts_psi_table table;
    explicit ts_program(const std::vector<int>& types) {
        std::vector<int> ids;
        for (int t : types) ids.push_back(t == 0x0F || t == 0x03 ? 0xC0 : 0xE0);
        ts_psi_table_setup(table, 0, static_cast<int>(types.size()), 1000, 0, types.data(), ids.data(), nullptr, nullptr);
    }
    bytes pat() {
        bytes p(188);
        write_pat(table, p.data());
        return p;
    }
    bytes pmt() {
        bytes p(188);
        write_pmt(table, 0, p.data());
        return p;
    }
};

inline void append(bytes& to, const bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace zorv::testing
