// Splitting recordings: time ranges cut out of a source, what remains written to a new file with
// the stamps after each cut moved back. The exports (zorv_split_*) are in split_exports.cpp; a run
// over one source is split_source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorv.h"

namespace zorv {

// One range to remove: ms from the stamp origin (the DTS of the source's first video frame). A
// video frame lies in it when start < DTS <= end (start 0 takes DTS 0 too).
struct split_range {
    uint32_t start = 0;
    uint32_t end = 0;

    bool holds(int64_t ms) const { return (start == 0 || ms > start) && ms <= end; }
    bool operator==(const split_range&) const = default;
};

inline constexpr int split_max_ranges = 126;

// "s-e,s-e,...": pieces with fewer than two parts are skipped, text after a number's digits is
// ignored (a part without digits is 0, a number past 2^32 - 1 is capped), at most 126 ranges.
std::vector<split_range> parse_split_ranges(const char* text);

// What joined runs share: the writer, and where the previous source's output ended.
struct split_session {
    int kind = 0;               // reader and writer kind, 1 or 2
    std::string output;         // the file the writer writes (a ".tmf" recording for kind 1)
    zorv_word* writer = nullptr;
    bool has_output = false;    // a source wrote something
    int64_t end_ms = 0;         // the next source's output starts here
};

struct split_request {
    int kind = 0;
    const char* source = nullptr;
    const char* ranges = nullptr;
    bool copy = false;
    int debug = 0;
};

// One run over one source into the session's writer: 0 or a zorv_split_result. The reader is
// opened and released here; the writer is the session's.
int split_source(const split_request& request, split_session& session);

// True when both paths name one existing file (device and inode).
bool same_file(const std::string& a, const std::string& b);

}  // namespace zorv
