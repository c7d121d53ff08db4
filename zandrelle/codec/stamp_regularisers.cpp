#include "zandrelle/codec/stamp_regularisers.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "platform/clock/clock.h"
#include "zandrelle/base/trace.h"

namespace zorv {
namespace {

constexpr size_t log_line_bytes = 128;

// Writes one line when its flag is chosen: to the log file (flushed at once when `flush`), else to the
// trace at level 3.
void log_line(std::FILE* file, unsigned flags, unsigned line_flags, bool flush, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

void log_line(std::FILE* file, unsigned flags, unsigned line_flags, bool flush, const char* format, ...) {
    if ((flags & line_flags) == 0 || (file == nullptr && !trace::enabled(trace::detail))) {
        return;
    }
    char text[log_line_bytes];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    size_t length = std::strlen(text);
    if (static_cast<size_t>(n) >= sizeof text) {
        text[length - 1] = '\n';  // a cut line still ends its line
    }
    if (file != nullptr) {
        std::fputs(text, file);
        if (flush) {
            std::fflush(file);
        }
        return;
    }
    if (length > 0 && text[length - 1] == '\n') {
        text[--length] = '\0';
    }
    trace::line(trace::detail, "%s", text);
}

std::string now_text() { return platform::local_time_text("%Y-%m-%d %X"); }

// More than `limit` apart, either way, in wrapping unsigned arithmetic.
bool apart(uint32_t a, uint32_t b, uint32_t limit) { return a > b + limit || b > a + limit; }

// Within `distance` of each other, in wrapping unsigned arithmetic.
bool within(uint32_t a, uint32_t b, uint32_t distance) { return a + distance >= b && b + distance >= a; }

void copy_name(char (&to)[32], const char* name) { std::snprintf(to, sizeof to, "%s", name != nullptr ? name : ""); }

std::FILE* open_log(std::FILE*& file, const char* path) {
    if (path == nullptr || path[0] == '\0') {
        if (file != nullptr) {
            std::fclose(file);
            file = nullptr;
        }
        return nullptr;
    }
    if (file == nullptr) {
        file = std::fopen(path, "a");
    }
    return file;
}

}  // namespace

// ---- frm_cacu ----------------------------------------------------------------------------------

frm_cacu* frm_cacu_create(unsigned frame_interval, unsigned match_distance, unsigned check_interval, const char* name) {
    if (frame_interval == 0) {
        return nullptr;
    }
    frm_cacu* r = new (std::nothrow) frm_cacu{};
    if (r == nullptr) {
        return nullptr;
    }
    r->frame_interval = frame_interval;
    r->match_distance = match_distance;
    r->check_interval = check_interval;
    copy_name(r->name, name);
    frm_cacu_reset(r);
    return r;
}

void frm_cacu_destroy(frm_cacu* r) {
    if (r == nullptr) {
        return;
    }
    open_log(r->log_file, nullptr);
    delete r;
}

void frm_cacu_reset(frm_cacu* r) {
    if (r == nullptr) {
        return;
    }
    r->expected = cacu_no_stamp;
    r->last_input = 0;
    r->input_count = 0;
    r->output_count = 0;
    r->frames_since_check = 0;
    r->reset_request = 0;
}

std::FILE* frm_cacu_open_log(frm_cacu* r, const char* path) {
    return r != nullptr ? open_log(r->log_file, path) : nullptr;
}

namespace {

// A stamp counts as new when it carries time (0 does not) and differs from the last one checked.
bool is_new_stamp(uint32_t s, uint32_t last_input) { return s != 0 && s != last_input; }

// A check that finds the input more than the jump limit away from the last input requests a
// reset: the next new stamp starts again from scratch.
bool note_jump(std::FILE* log, unsigned flags, const char* kind, const char* name, uint32_t last_input, uint32_t s,
               uint8_t& reset_request) {
    if (last_input == 0 || !apart(s, last_input, cacu_jump_limit)) {
        return false;
    }
    log_line(log, flags, cacu_log_events, true, "%s_cacu[%s]::stamp jump %u --> %u @ %s\n", kind, name, last_input, s,
             now_text().c_str());
    reset_request = 1;
    return true;
}

void note_mismatch(std::FILE* log, unsigned flags, const char* kind, const char* name, uint32_t s, uint32_t computed,
                   uint8_t& reset_request) {
    log_line(log, flags, cacu_log_events, true, "%s_cacu[%s]::stamp mismatch, %u/%u @ %s\n", kind, name, s, computed,
             now_text().c_str());
    reset_request = 1;
}

// The computed stamp of a picture: the base itself for the first, then one frame interval per
// picture, re-anchored to the input when the two match.
uint32_t frm_computed_stamp(frm_cacu* r, uint32_t s, unsigned flags) {
    if (r->expected == cacu_no_stamp) {
        r->expected = s;
        log_line(r->log_file, flags, cacu_log_base | cacu_log_events, true,
                 "frm_cacu[%s]::stampbase=%u, matchdist=%u, frameintv=%u\n", r->name, s, r->match_distance,
                 r->frame_interval);
        return s;
    }
    r->expected += r->frame_interval;
    const uint32_t result = r->expected;
    if (within(r->expected, s, r->match_distance)) {
        if (r->expected == s) {
            log_line(r->log_file, flags, cacu_log_match, false, "frm_cacu[%s]::stamp matched @ %u\n", r->name,
                     r->frames_since_check);
        }
        r->expected = s;
        r->frames_since_check = 0;
    }
    return result;
}

enum class drift_outcome { kept, drop_picture };

// The drift check of a picture stamped s whose computed stamp is `result`, once per check interval:
// the input well ahead moves the computed stamps forward by one correction; the input behind by
// more than a frame interval moves them back by one interval and drops this picture.
drift_outcome frm_check_drift(frm_cacu* r, uint32_t s, uint32_t result, unsigned flags) {
    if (note_jump(r->log_file, flags, "frm", r->name, r->last_input, s, r->reset_request) ||
        r->frames_since_check < r->check_interval) {
        return drift_outcome::kept;
    }
    log_line(r->log_file, flags, cacu_log_check, false, "frm_cacu[%s]::*stamp=[%u|%u|%d]\n", r->name, s, result,
             static_cast<int>(s - result));
    r->frames_since_check = 0;
    if (s > result + 2 * r->frame_interval && s < result + cacu_mismatch_limit) {
        r->expected += cacu_correction_ms;
        log_line(r->log_file, flags, cacu_log_correction, true, "frm_cacu[%s]::+stamp=[%u/%u]\n", r->name, s, result);
    } else if (result > s + r->frame_interval && result < s + cacu_mismatch_limit) {
        if (r->expected > r->frame_interval) {
            r->expected -= r->frame_interval;
        }
        log_line(r->log_file, flags, cacu_log_correction, true, "frm_cacu[%s]::-stamp=[%u/%u]\n", r->name, s, result);
        return drift_outcome::drop_picture;
    } else if (apart(s, result, cacu_mismatch_limit)) {
        note_mismatch(r->log_file, flags, "frm", r->name, s, result, r->reset_request);
    }
    return drift_outcome::kept;
}

}  // namespace

uint32_t frm_cacu_step(frm_cacu* r, uint32_t s, unsigned flags) {
    if (r == nullptr) {
        return s;
    }
    if (is_new_stamp(s, r->last_input)) {
        log_line(r->log_file, flags, cacu_log_input, false, "frm_cacu[%s]::i_stamp[%u]=%u\n", r->name,
                 static_cast<unsigned>(r->input_count), s);
    }
    ++r->input_count;
    if (r->reset_request != 0 && is_new_stamp(s, r->last_input)) {
        frm_cacu_reset(r);
    }

    const uint32_t result = frm_computed_stamp(r, s, flags);
    ++r->frames_since_check;
    if (s != 0 && r->check_interval != 0) {
        if (frm_check_drift(r, s, result, flags) == drift_outcome::drop_picture) {
            return cacu_no_stamp;  // the last input stays, and no output line is written
        }
        r->last_input = s;
    }

    log_line(r->log_file, flags, cacu_log_output, false, "frm_cacu[%s]::c_stamp[%u]=%u\n", r->name,
             static_cast<unsigned>(r->output_count), result);
    ++r->output_count;
    return result;
}

// ---- pcm_cacu ----------------------------------------------------------------------------------

pcm_cacu* pcm_cacu_create(unsigned sample_rate, unsigned channels, unsigned match_distance, unsigned check_interval,
                          const char* name) {
    if (sample_rate == 0 || channels == 0) {
        return nullptr;
    }
    pcm_cacu* r = new (std::nothrow) pcm_cacu{};
    if (r == nullptr) {
        return nullptr;
    }
    r->sample_rate = sample_rate;
    r->channels = channels;
    r->match_distance = match_distance;
    r->check_interval = check_interval;
    copy_name(r->name, name);
    pcm_cacu_reset(r);
    return r;
}

void pcm_cacu_destroy(pcm_cacu* r) {
    if (r == nullptr) {
        return;
    }
    open_log(r->log_file, nullptr);
    delete r;
}

void pcm_cacu_reset(pcm_cacu* r) {
    if (r == nullptr) {
        return;
    }
    r->base = 0;
    r->last_input = 0;
    r->step_size = 0;
    r->input_count = 0;
    r->output_count = 0;
    r->frames_since_check = 0;
    r->samples_counted = 0;
    r->reset_request = 0;
}

void pcm_cacu_reanchor(pcm_cacu* r) {
    if (r != nullptr) {
        r->reanchor_request = 1;
    }
}

std::FILE* pcm_cacu_open_log(pcm_cacu* r, const char* path) {
    return r != nullptr ? open_log(r->log_file, path) : nullptr;
}

namespace {

constexpr unsigned pcm_sample_bytes = 2;  // the input is 16-bit PCM

uint32_t pcm_projected_stamp(const pcm_cacu* r) {
    return r->base + static_cast<uint32_t>(
                         static_cast<uint64_t>(static_cast<double>(r->samples_counted) * 1000.0 / r->sample_rate));
}

// The computed stamp of a block stamped s: the base advanced by the playing time of the samples
// counted since (or s itself when a re-anchor was requested), re-anchored to the input when the
// two match. The first stamp that carries time becomes the base. False while there is no base.
bool pcm_computed_stamp(pcm_cacu* r, uint32_t s, unsigned flags, uint32_t& b) {
    if (r->base == 0) {
        if (s == 0) {
            return false;
        }
        r->base = s;
        r->step_size = r->sample_rate / (1000 / cacu_correction_ms);
        b = s;
        log_line(r->log_file, flags, cacu_log_base | cacu_log_events, true,
                 "pcm_cacu[%s]::~stampbase=%u, matchdist=%u, sampleunit=%u\n", r->name, s, r->match_distance,
                 r->step_size);
        return true;
    }
    if (r->reanchor_request != 0 && s != 0) {
        r->reanchor_request = 0;
        b = s;
    } else {
        b = pcm_projected_stamp(r);
    }
    if (within(b, s, r->match_distance)) {
        if (b == s) {
            log_line(r->log_file, flags, cacu_log_match, false, "pcm_cacu[%s]::stamp matched @ %u\n", r->name,
                     r->frames_since_check);
        }
        r->samples_counted = 0;
        r->base = s;
        r->frames_since_check = 0;
    }
    return true;
}

// The computed stamps run ahead of the input: pull them back. With a drop report the caller drops
// this block, so its own samples are taken off (true: the block is to be dropped); without one,
// one step of samples.
bool pcm_pull_back(pcm_cacu* r, uint64_t block_frames, bool may_drop) {
    if (may_drop) {
        if (r->samples_counted > block_frames) {
            r->samples_counted -= block_frames;
            return true;
        }
        return false;
    }
    if (r->samples_counted > r->step_size) {
        r->samples_counted -= r->step_size;
    }
    return false;
}

// The drift check of a block stamped s whose computed stamp is b, on a new stamp once more steps
// than the check interval have passed: an input more than the drift limit ahead moves the computed
// stamps forward by one step of samples, one behind pulls them back. True when the block is to be
// dropped.
bool pcm_check_drift(pcm_cacu* r, uint32_t s, uint32_t b, uint64_t block_frames, bool new_stamp, bool may_drop,
                     unsigned flags) {
    if (note_jump(r->log_file, flags, "pcm", r->name, r->last_input, s, r->reset_request) || !new_stamp ||
        r->frames_since_check <= r->check_interval) {
        return false;
    }
    log_line(r->log_file, flags, cacu_log_check, false, "pcm_cacu[%s]::stamp=[%u|%u]\n", r->name, s, b);
    r->frames_since_check = 0;
    bool dropped = false;
    if (s > b + cacu_pcm_drift_limit && s < b + cacu_mismatch_limit) {
        r->samples_counted += r->step_size;
        log_line(r->log_file, flags, cacu_log_correction, true, "pcm_cacu[%s]::+stamp=%u/%u\n", r->name, s, b);
    } else if (s + cacu_pcm_drift_limit < b && b < s + cacu_mismatch_limit) {
        dropped = pcm_pull_back(r, block_frames, may_drop);
        log_line(r->log_file, flags, cacu_log_correction, true, "pcm_cacu[%s]::-stamp=%u/%u\n", r->name, s, b);
    } else if (apart(s, b, cacu_mismatch_limit)) {
        note_mismatch(r->log_file, flags, "pcm", r->name, s, b, r->reset_request);
    }
    return dropped;
}

void report_drop(int* drop_report, bool dropped) {
    if (drop_report != nullptr) {
        *drop_report = dropped ? -1 : 0;
    }
}

}  // namespace

uint32_t pcm_cacu_step(pcm_cacu* r, uint32_t s, unsigned bytes, int* drop_report, unsigned flags) {
    if (r == nullptr) {
        return s;
    }
    const bool new_stamp = is_new_stamp(s, r->last_input);
    if (new_stamp) {
        log_line(r->log_file, flags, cacu_log_input, false, "pcm_cacu[%s]::i_stamp[%u]=%u\n", r->name,
                 static_cast<unsigned>(r->input_count), s);
    }
    ++r->input_count;
    if (r->reset_request != 0 && new_stamp) {
        pcm_cacu_reset(r);
    }

    uint32_t b = 0;
    if (!pcm_computed_stamp(r, s, flags, b)) {
        report_drop(drop_report, false);
        return 0;  // no base yet, and nothing to make one from
    }
    const uint64_t block_frames = bytes / (pcm_sample_bytes * r->channels);
    ++r->frames_since_check;
    r->samples_counted += block_frames;
    bool dropped = false;
    if (s != 0 && r->check_interval != 0) {
        dropped = pcm_check_drift(r, s, b, block_frames, new_stamp, drop_report != nullptr, flags);
        r->last_input = s;
    }

    log_line(r->log_file, flags, cacu_log_output, false, "pcm_cacu[%s]::c_stamp[%u]=%u\n", r->name,
             static_cast<unsigned>(r->output_count), b);
    ++r->output_count;
    report_drop(drop_report, dropped);
    return b;
}

}  // namespace zorv
