// media_index: the keyframe index beside a recording or transport-stream file, loaded into a table,
// and the playing time worked out from it. The base class of both file readers (MP4/".tmf" and
// MPEG-TS/PS); the reader export loads the index of an MPEG file and takes its duration.
//
// The ".index" file (big-endian): 16-byte records, then a summary block at the very end.
//   keyframe record: ordinal (2, 13 bits), unit count (2), stamp ms (4), position word (8: a 16-bit
//                    sequence number, then the 48-bit byte offset of the keyframe in the media file)
//   flush record:    FF FF 01 10, stamp ms (4), media file size (8); the first record is one with 0, 0
//   summary (36):    FF FF FF EE, type 1 (2), length 24 (2), unit size 16 (4), keyframe records (4),
//                    smallest stamp (4), largest stamp (4), media file length (8), trailer 32 (4)
// The trailer T gives the summary's length T + 4 (8 to 128); fields the block is too short to hold
// are not taken. Every count and size in the file is outside input: the table is sized by the
// records the file holds, never by the count its summary announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv {

// One keyframe record of the index.
struct keyframe_entry {
    uint32_t ordinal = 0;          // position in the table, from 0
    uint32_t stamp = 0;            // ms, as the record holds it
    uint32_t continuous_time = 0;  // ms from the first keyframe, backward stamp jumps bridged
    uint32_t unit_count = 0;       // as the record holds it, not interpreted
    uint64_t position_word = 0;    // all 64 bits of the record's position word
};

// Stamps that step back by more than this (ms) are a turn-around of the producer's clock.
inline constexpr uint32_t index_turn_around_step = 8000;
// The trailer gives a summary block of 8 to 128 bytes, which must hold its mark and type (12 bytes
// with the length field).
inline constexpr uint32_t index_min_summary = 8;
inline constexpr uint32_t index_max_summary = 128;
inline constexpr uint32_t index_min_summary_fields = 12;
inline constexpr uint32_t index_record_size = 16;

// The index of a media file: the path without a final ".tmf" (case-sensitive, only when the path
// has at least 5 characters), then ".index". rec.tmf -> rec.index, news.ts -> news.ts.index.
std::string index_path_for(const std::string& media_path);

// A text whose first 15 bytes are "[TINDEX.HEADER]" is a segment list. Only the first length bytes
// of text are read; a shorter text, or a null one, is none.
bool is_segment_list(const char* text, int length);

class media_index {
public:
    media_index() = default;
    virtual ~media_index() = default;
    media_index(const media_index&) = delete;
    media_index& operator=(const media_index&) = delete;

    // Loads the index beside the media file (index_path_for), replacing any table loaded before.
    // trace_level is the level of the main trace lines (below 0: 4). True when at least one entry
    // was loaded. A null or empty path changes nothing; any other failure (no regular index file,
    // a summary that fails its checks, a unit size below 16, no keyframe record) leaves an empty
    // table, and the fields the load did not reach keep their values. Only running out of memory
    // throws (std::bad_alloc).
    bool openindex(const char* media_path, int trace_level);

    // The same load over index bytes already in memory (size bytes at bytes, read no further).
    bool load(const uint8_t* bytes, size_t size, int trace_level);

    const std::vector<keyframe_entry>& entries() const { return entries_; }
    uint32_t entry_count() const { return static_cast<uint32_t>(entries_.size()); }
    uint32_t current_entry() const { return current_entry_; }
    uint32_t first_stamp() const { return first_stamp_; }        // first non-zero stamp, ms
    uint32_t last_stamp() const { return last_stamp_; }          // the last entry's stamp (may be 0)
    uint32_t turn_around_stamp() const { return turn_around_stamp_; }  // 0 when none
    // Playing time of the table: the continuous time of its last entry, ms (at most 2^32 - 1).
    // Named apart from the readers' own durations (whole seconds) so theirs do not hide it.
    uint32_t index_duration() const { return duration_; }
    uint32_t duration_before_turn_around() const { return duration_before_turn_around_; }  // 0 when none
    uint32_t current_stamp() const { return current_stamp_; }    // the first stamp after a load
    uint64_t media_end_position() const { return media_end_position_; }  // from the summary

    // Where the loader reads its bytes: a file or a block in memory.
    class source {
    public:
        virtual ~source() = default;
        virtual uint64_t size() const = 0;
        // n bytes at offset at, all of them, or false.
        virtual bool read_at(uint64_t at, uint8_t* out, size_t n) = 0;
    };

private:
    struct summary {
        uint32_t length = 0;      // L, trailer + 4
        uint32_t unit_size = 0;
        uint32_t keyframes = 0;
        bool has_keyframes = false;
    };

    void reset_for_load();
    bool load_from(source& in, int trace_level);
    bool read_summary(source& in, summary* out);
    void walk_records(source& in, uint64_t records_end, const summary& s, int trace_level);
    void finish_table(uint32_t running_time);

    std::vector<keyframe_entry> entries_;
    uint32_t current_entry_ = 0;
    uint32_t first_stamp_ = 0;
    uint32_t last_stamp_ = 0;
    uint32_t turn_around_stamp_ = 0;
    uint32_t duration_ = 0;
    uint32_t duration_before_turn_around_ = 0;
    uint32_t current_stamp_ = 0;
    uint64_t media_end_position_ = 0;
};

}  // namespace zorv
