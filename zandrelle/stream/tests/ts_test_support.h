// Test side of the TS packer: a packer that keeps (or writes to a file) every block it hands over,
// frames written with headroom and a stamp record, and a reader of transport packets written apart
// from the packer's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "zandrelle/stream/any_packer.h"
#include "zandrelle/stream/tests/rtmp_test_support.h"
#include "zandrelle/stream/ts_format.h"
#include "zandrelle/stream/ts_packer.h"

namespace zorv::testing {

struct ts_block {
    int mode = 0;
    int kind = 0;
    int media_type = 0;
    int value = 0;
    int offset = 0;
    bytes data;
};

// Mode 1 into memory, and into a file when one is named.
class ts_capture : public any_packer {
public:
    explicit ts_capture(const std::string& path = "") {
        if (!path.empty()) file_ = std::fopen(path.c_str(), "wb");
    }
    ~ts_capture() override {
        close();  // the tail reaches this class only while it still is one
        if (file_ != nullptr) std::fclose(file_);
    }
    int on_packed_data(int mode, int kind, int media_type, int value, int, uint8_t* data, int length,
                       int offset) override {
        blocks.push_back({mode, kind, media_type, value, offset, bytes(data + offset, data + offset + length)});
        if (file_ != nullptr) std::fwrite(data + offset, 1, static_cast<size_t>(length), file_);
        return 0;
    }
    // Every byte handed over so far, in order.
    bytes stream() const {
        bytes out;
        for (const ts_block& b : blocks) out.insert(out.end(), b.data.begin(), b.data.end());
        return out;
    }

    std::vector<ts_block> blocks;

private:
    std::FILE* file_ = nullptr;
};

inline ts_stream_config ts_entry(uint32_t pes_id, int stream_type, bool pcr = false) {
    return {pes_id | (pcr ? ts::entry_pcr_flag : 0u), stream_type};
}

// One frame as a caller gives it: 32 bytes of headroom, then the payload; stamps in 90 kHz.
struct ts_frame {
    int media_type = 2;
    bytes payload;
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
    int track = 0;
    int64_t pcr = 0;
    bool part = false;
    int headroom = 32;
};

inline int write_ts(any_packer& packer, const ts_frame& f, zorv_word* info_out = nullptr) {
    bytes block(static_cast<size_t>(f.headroom) + f.payload.size());
    std::copy(f.payload.begin(), f.payload.end(), block.begin() + f.headroom);
    zorv_word info[ts::info_words] = {};
    info[ts::info_pcr] = static_cast<zorv_word>(f.pcr);
    info[ts::info_pts] = static_cast<zorv_word>(f.pts);
    info[ts::info_dts] = static_cast<zorv_word>(f.dts);
    info[ts::info_track] = f.track;
    info[ts::info_key] = f.key ? 1 : 0;
    info[ts::info_part] = f.part ? 1 : 0;
    const int result = packer.write(block.data(), static_cast<int>(f.payload.size()), f.headroom, f.media_type, 0,
                                    0, 0, 0, info);
    if (info_out != nullptr) std::copy(info, info + ts::info_words, info_out);
    return result;
}

// One transport packet as a receiver reads it (ISO/IEC 13818-1 2.4.3.2, 2.4.3.4).
struct ts_packet_view {
    int pid = -1;
    bool unit_start = false;
    int continuity = 0;
    int adaptation_control = 0;  // 1 payload, 2 adaptation field, 3 both
    int adaptation_length = -1;  // -1 without an adaptation field
    int64_t pcr = -1;            // PCR base, -1 without
    bytes payload;
};

inline ts_packet_view read_ts_packet(const uint8_t* p) {
    ts_packet_view v;
    EXPECT_EQ(p[0], 0x47) << "sync byte";
    v.unit_start = (p[1] & 0x40) != 0;
    v.pid = ((p[1] & 0x1F) << 8) | p[2];
    v.adaptation_control = (p[3] >> 4) & 3;
    v.continuity = p[3] & 0x0F;
    int at = 4;
    if ((v.adaptation_control & 2) != 0) {
        v.adaptation_length = p[4];
        if (v.adaptation_length > 0 && (p[5] & 0x10) != 0) {
            v.pcr = (int64_t{p[6]} << 25) | (int64_t{p[7]} << 17) | (int64_t{p[8]} << 9) | (int64_t{p[9]} << 1) |
                    (p[10] >> 7);
        }
        at = 5 + v.adaptation_length;
    }
    if ((v.adaptation_control & 1) != 0 && at <= 188) v.payload.assign(p + at, p + 188);
    return v;
}

inline std::vector<ts_packet_view> read_ts_packets(const bytes& stream) {
    EXPECT_EQ(stream.size() % 188, 0u) << "whole packets";
    std::vector<ts_packet_view> out;
    for (size_t at = 0; at + 188 <= stream.size(); at += 188) out.push_back(read_ts_packet(stream.data() + at));
    return out;
}

// The PES packets of one PID, each put back together from its packets.
inline std::vector<bytes> pes_packets(const std::vector<ts_packet_view>& packets, int pid) {
    std::vector<bytes> out;
    for (const ts_packet_view& p : packets) {
        if (p.pid != pid || p.payload.empty()) continue;
        if (p.unit_start || out.empty()) out.emplace_back();
        out.back().insert(out.back().end(), p.payload.begin(), p.payload.end());
    }
    return out;
}

// A PES stamp field as ISO/IEC 13818-1 2.4.3.7 lays it out.
inline bytes pes_stamp(int prefix, int64_t v) {
    return {static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1), static_cast<uint8_t>(v >> 22),
            static_cast<uint8_t>(((v >> 14) & 0xFE) | 1), static_cast<uint8_t>(v >> 7),
            static_cast<uint8_t>(((v << 1) & 0xFE) | 1)};
}

inline int64_t read_pes_stamp(const uint8_t* p) {
    return (int64_t{static_cast<uint8_t>(p[0] & 0x0E)} << 29) | (int64_t{p[1]} << 22) |
           (int64_t{static_cast<uint8_t>(p[2] & 0xFE)} << 14) | (int64_t{p[3]} << 7) | (p[4] >> 1);
}

// CRC-32/MPEG-2 bit by bit.
inline uint32_t crc_bitwise(const bytes& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = ((crc >> 31) ^ ((byte >> bit) & 1)) != 0;
            crc = (crc << 1) ^ (top ? 0x04C11DB7u : 0);
        }
    }
    return crc;
}

}  // namespace zorv::testing
