// What an mpg_reader hands out, collected: every piece with its words and a copy of its bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zandrelle/files/mpg_reader.h"

namespace zorv::testing {

struct mpg_piece {
    int kind = 0;
    int flags = 0;
    int pid = 0;
    int stream_id = 0;
    int stream_type = 0;
    int changed = 0;
    uint64_t pts = 0;
    uint64_t dts = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const mpg_piece&) const = default;
};

struct mpg_run {
    std::vector<mpg_piece> pieces;
    int dropped = 0;      // calls that reported status 1
    int last_result = 0;  // of the call that ended the run
    int calls = 0;
};

// Takes one delivered piece out of the record, freeing a block the caller owns.
inline mpg_piece take_piece(mpg_packet& packet) {
    mpg_piece piece;
    const auto* block = reinterpret_cast<const uint8_t*>(packet.word[mpg::data]);
    const auto* start = block + packet.word[mpg::offset];
    piece.bytes.assign(start, start + packet.word[mpg::length]);
    piece.kind = static_cast<int>(packet.word[mpg::kind]);
    piece.flags = static_cast<int>(packet.word[mpg::flags]);
    piece.pid = static_cast<int>(packet.word[mpg::pid]);
    piece.stream_id = static_cast<int>(packet.word[mpg::stream_id]);
    piece.stream_type = static_cast<int>(packet.word[mpg::stream_type]);
    piece.changed = static_cast<int>(packet.word[mpg::changed]);
    piece.pts = mpg_stamp(packet, mpg::pts);
    piece.dts = mpg_stamp(packet, mpg::dts);
    if (packet.word[mpg::caller_owns] == 1) {
        std::free(reinterpret_cast<void*>(packet.word[mpg::data]));
    }
    return piece;
}

// Reads until the reader reports an error or the end (or max_calls), collecting every piece.
inline mpg_run read_all(mpg_reader& reader, int max_calls = 10'000'000) {
    mpg_run run;
    mpg_packet packet{};
    while (run.calls < max_calls) {
        int status = 0;
        const int r = reader.read_packet(packet, &status, -1);
        ++run.calls;
        run.dropped += status;
        if (packet.word[mpg::data] != 0) {
            run.pieces.push_back(take_piece(packet));
        }
        if (r < 0) {
            run.last_result = r;
            break;
        }
    }
    return run;
}

// The pieces of one PID (transport stream) or stream id (program stream), data only.
inline std::vector<mpg_piece> pieces_of(const mpg_run& run, int pid, int stream_id = -1) {
    std::vector<mpg_piece> out;
    for (const mpg_piece& p : run.pieces) {
        if (p.kind == mpg::kind_data && p.pid == pid && (stream_id < 0 || p.stream_id == stream_id)) {
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace zorv::testing
