// Stamp regularisers: turn uneven capture stamps into evenly advancing ones, re-anchored to the input
// when the two agree or drift too far apart. frm_cacu advances by a fixed frame interval per picture;
// pcm_cacu by the playing time of the PCM handed in. Stamps are unsigned 32-bit milliseconds and wrap.
//
// Each step can write diagnostic lines, chosen by its flags, to the record's log file (appended to,
// at a path the caller gives) or, without one, to the library trace at level 3.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zorv {

// The lines a step writes when their flag is set.
enum cacu_log_flag : unsigned {
    cacu_log_base = 0x01,        // a new base
    cacu_log_match = 0x02,       // input and computed stamp equal
    cacu_log_check = 0x04,       // a drift check
    cacu_log_correction = 0x08,  // a correction of 10 ms (or a dropped picture)
    cacu_log_input = 0x10,       // every new input stamp
    cacu_log_output = 0x20,      // every result
    cacu_log_events = 0x80,      // bases, jumps and mismatches
};

// frm_cacu: no base yet (expected) and "drop this picture" (step result).
inline constexpr uint32_t cacu_no_stamp = 0xFFFFFFFFu;

// The largest difference between two input stamps that is not a jump, and between input and
// computed stamp that is still corrected rather than re-based.
inline constexpr uint32_t cacu_jump_limit = 500;
inline constexpr uint32_t cacu_mismatch_limit = 600;

// pcm_cacu: the drift between input and computed stamp that a check tolerates; beyond it (and
// within the mismatch limit) the computed stamps move by one correction. frm_cacu tolerates two
// frame intervals ahead and one behind instead.
inline constexpr uint32_t cacu_pcm_drift_limit = 40;

// One correction: frm_cacu moves its computed stamp forward by this many ms; pcm_cacu moves by the
// sample frames of this many ms either way (its step size).
inline constexpr uint32_t cacu_correction_ms = 10;

struct frm_cacu {
    uint32_t frame_interval;  // ms per step; never 0
    uint32_t match_distance;
    uint32_t expected;    // computed stamp of the last step; cacu_no_stamp before a base
    uint32_t last_input;  // 0: none
    int input_count;
    int output_count;
    uint32_t frames_since_check;
    uint32_t check_interval;  // 0: no checks
    uint8_t reset_request;
    std::FILE* log_file;  // owned; null when none
    char name[32];
};

struct pcm_cacu {
    uint32_t sample_rate;  // never 0
    uint32_t channels;     // never 0; the input is 16-bit interleaved
    uint32_t base;         // 0: no base yet
    uint32_t last_input;   // 0: none
    uint32_t match_distance;
    uint32_t step_size;  // sample frames in 10 ms
    int input_count;
    int output_count;
    uint32_t frames_since_check;
    uint32_t check_interval;   // 0: no checks
    uint64_t samples_counted;  // sample frames since the base
    uint8_t reset_request;
    uint8_t reanchor_request;
    std::FILE* log_file;  // owned; null when none
    char name[32];
};

// A new record (free it with frm_cacu_destroy), or null when the interval is 0. The name (null:
// empty) is cut to 31 characters.
frm_cacu* frm_cacu_create(unsigned frame_interval, unsigned match_distance, unsigned check_interval, const char* name);
// Closes the log file and frees the record; null is ignored.
void frm_cacu_destroy(frm_cacu* record);
// No base, no last input, counters 0, no reset request.
void frm_cacu_reset(frm_cacu* record);
// A non-empty path opens that file for appending unless a log is open already; an empty or null path
// closes the open one. Returns the open log file or null.
std::FILE* frm_cacu_open_log(frm_cacu* record, const char* path);
// The regular stamp of the picture stamped `stamp`, or cacu_no_stamp to drop it. A null record
// returns the stamp unchanged.
uint32_t frm_cacu_step(frm_cacu* record, uint32_t stamp, unsigned flags);

// A new record (free it with pcm_cacu_destroy), or null when the rate or the channel count is 0.
pcm_cacu* pcm_cacu_create(unsigned sample_rate, unsigned channels, unsigned match_distance, unsigned check_interval,
                          const char* name);
void pcm_cacu_destroy(pcm_cacu* record);
// No base, no last input, counters and samples 0, no reset request; a re-anchor request stays.
void pcm_cacu_reset(pcm_cacu* record);
// The next non-zero input stamp becomes the computed stamp and the new base.
void pcm_cacu_reanchor(pcm_cacu* record);
std::FILE* pcm_cacu_open_log(pcm_cacu* record, const char* path);
// The regular stamp of the block of `bytes` bytes stamped `stamp` (0: no stamp). With a drop report,
// the computed stamp may be pulled back by this block's own length, and *drop_report is -1 when it
// was (the caller drops the block), else 0. A null record returns the stamp unchanged.
uint32_t pcm_cacu_step(pcm_cacu* record, uint32_t stamp, unsigned bytes, int* drop_report, unsigned flags);

}  // namespace zorv
