// ".index" files spelled out from their layout (media_index.h), for the tests of the loader.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/byte_helpers.h"

namespace zorv::testing {

inline bytes keyframe_record(uint32_t stamp, uint16_t ordinal = 0, uint16_t units = 0, uint64_t position = 0) {
    return cat({be(ordinal, 2), be(units, 2), be(stamp, 4), be(position, 8)});
}

inline bytes flush_record(uint32_t stamp = 0, uint64_t size = 0) {
    return cat({hex("FF FF 01 10"), be(stamp, 4), be(size, 8)});
}

struct index_summary {
    uint32_t unit_size = 16;
    int64_t keyframes = -1;  // -1: as many as the records index_of_stamps writes
    uint32_t min_stamp = 0;
    uint32_t max_stamp = 0;
    uint64_t end_position = 0;
    uint32_t trailer = 32;
    uint16_t type = 1;
    uint32_t mark = 0xFFFFFFEE;
};

// The 36-byte summary block.
inline bytes summary_block(const index_summary& s) {
    return cat({be(s.mark, 4), be(s.type, 2), be(24, 2), be(s.unit_size, 4), be(static_cast<uint64_t>(s.keyframes), 4),
                be(s.min_stamp, 4), be(s.max_stamp, 4), be(s.end_position, 8), be(s.trailer, 4)});
}

// The first flush record, one keyframe record per stamp (ordinal i, units i + 1, position 1000 * i)
// and a summary that counts them.
inline bytes index_of_stamps(const std::vector<uint32_t>& stamps, index_summary s = {}) {
    bytes out = flush_record();
    uint32_t ordinal = 0;
    for (uint32_t stamp : stamps) {
        const bytes r = keyframe_record(stamp, static_cast<uint16_t>(ordinal), static_cast<uint16_t>(ordinal + 1),
                                        1000ull * ordinal);
        out.insert(out.end(), r.begin(), r.end());
        ++ordinal;
    }
    if (s.keyframes < 0) {
        s.keyframes = static_cast<int64_t>(stamps.size());
    }
    const bytes summary = summary_block(s);
    out.insert(out.end(), summary.begin(), summary.end());
    return out;
}

}  // namespace zorv::testing
