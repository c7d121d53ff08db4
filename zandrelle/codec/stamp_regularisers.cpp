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

uint32_t frm_cacu_step(frm_cacu* r, uint32_t s, unsigned flags) {
    if (r == nullptr) {
        return s;
    }
    if (s != 0 && s != r->last_input) {
        log_line(r->log_file, flags, cacu_log_input, false, "frm_cacu[%s]::i_stamp[%u]=%u\n", r->name,
                 static_cast<unsigned>(r->input_count), s);
    }
    ++r->input_count;
    // A stamp of 0 carries no time: the reset waits for a real one.
    if (r->reset_request != 0 && s != 0 && s != r->last_input) {
        frm_cacu_reset(r);
    }

    uint32_t result;
    if (r->expected == cacu_no_stamp) {
        r->expected = s;
        result = s;
        log_line(r->log_file, flags, cacu_log_base | cacu_log_events, true,
                 "frm_cacu[%s]::stampbase=%u, matchdist=%u, frameintv=%u\n", r->name, s, r->match_distance,
                 r->frame_interval);
    } else {
        r->expected += r->frame_interval;
        result = r->expected;
        if (within(r->expected, s, r->match_distance)) {
            if (r->expected == s) {
                log_line(r->log_file, flags, cacu_log_match, false, "frm_cacu[%s]::stamp matched @ %u\n", r->name,
                         r->frames_since_check);
            }
            r->expected = s;
            r->frames_since_check = 0;
        }
    }

    ++r->frames_since_check;
    if (s != 0 && r->check_interval != 0) {
        if (r->last_input != 0 && apart(s, r->last_input, cacu_jump_limit)) {
            log_line(r->log_file, flags, cacu_log_events, true, "frm_cacu[%s]::stamp jump %u --> %u @ %s\n", r->name,
                     r->last_input, s, now_text().c_str());
            r->reset_request = 1;
        } else if (r->frames_since_check >= r->check_interval) {
            log_line(r->log_file, flags, cacu_log_check, false, "frm_cacu[%s]::*stamp=[%u|%u|%d]\n", r->name, s, result,
                     static_cast<int>(s - result));
            r->frames_since_check = 0;
            if (s > result + 2 * r->frame_interval && s < result + cacu_mismatch_limit) {
                r->expected += 10;
                log_line(r->log_file, flags, cacu_log_correction, true, "frm_cacu[%s]::+stamp=[%u/%u]\n", r->name, s,
                         result);
            } else if (result > s + r->frame_interval && result < s + cacu_mismatch_limit) {
                if (r->expected > r->frame_interval) {
                    r->expected -= r->frame_interval;
                }
                log_line(r->log_file, flags, cacu_log_correction, true, "frm_cacu[%s]::-stamp=[%u/%u]\n", r->name, s,
                         result);
                return cacu_no_stamp;
            } else if (apart(s, result, cacu_mismatch_limit)) {
                log_line(r->log_file, flags, cacu_log_events, true, "frm_cacu[%s]::stamp mismatch, %u/%u @ %s\n",
                         r->name, s, result, now_text().c_str());
                r->reset_request = 1;
            }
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

uint32_t pcm_cacu_step(pcm_cacu* r, uint32_t s, unsigned bytes, int* drop_report, unsigned flags) {
    if (r == nullptr) {
        return s;
    }
    const bool fresh = s != 0 && s != r->last_input;
    if (fresh) {
        log_line(r->log_file, flags, cacu_log_input, false, "pcm_cacu[%s]::i_stamp[%u]=%u\n", r->name,
                 static_cast<unsigned>(r->input_count), s);
    }
    ++r->input_count;
    // A stamp of 0 carries no time: the reset waits for a real one.
    if (r->reset_request != 0 && s != 0 && s != r->last_input) {
        pcm_cacu_reset(r);
    }

    uint32_t b;
    if (r->base != 0) {
        if (r->reanchor_request != 0 && s != 0) {
            r->reanchor_request = 0;
            b = s;
        } else {
            b = r->base + static_cast<uint32_t>(
                              static_cast<uint64_t>(static_cast<double>(r->samples_counted) * 1000.0 / r->sample_rate));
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
    } else {
        if (s == 0) {
            if (drop_report != nullptr) {
                *drop_report = 0;
            }
            return 0;
        }
        r->base = s;
        r->step_size = r->sample_rate / 100;
        b = s;
        log_line(r->log_file, flags, cacu_log_base | cacu_log_events, true,
                 "pcm_cacu[%s]::~stampbase=%u, matchdist=%u, sampleunit=%u\n", r->name, s, r->match_distance,
                 r->step_size);
    }

    // 16-bit samples: 2 bytes per channel in every sample frame.
    const uint64_t block_frames = bytes / (2u * r->channels);
    ++r->frames_since_check;
    r->samples_counted += block_frames;
    bool dropped = false;
    if (s != 0 && r->check_interval != 0) {
        if (r->last_input != 0 && apart(s, r->last_input, cacu_jump_limit)) {
            log_line(r->log_file, flags, cacu_log_events, true, "pcm_cacu[%s]::stamp jump %u --> %u @ %s\n", r->name,
                     r->last_input, s, now_text().c_str());
            r->reset_request = 1;
        } else if (fresh && r->frames_since_check > r->check_interval) {
            log_line(r->log_file, flags, cacu_log_check, false, "pcm_cacu[%s]::stamp=[%u|%u]\n", r->name, s, b);
            r->frames_since_check = 0;
            if (s > b + 40 && s < b + cacu_mismatch_limit) {
                r->samples_counted += r->step_size;
                log_line(r->log_file, flags, cacu_log_correction, true, "pcm_cacu[%s]::+stamp=%u/%u\n", r->name, s, b);
            } else if (s + 40 < b && b < s + cacu_mismatch_limit) {
                if (drop_report != nullptr) {
                    if (r->samples_counted > block_frames) {
                        r->samples_counted -= block_frames;
                        dropped = true;
                    }
                } else if (r->samples_counted > r->step_size) {
                    r->samples_counted -= r->step_size;
                }
                log_line(r->log_file, flags, cacu_log_correction, true, "pcm_cacu[%s]::-stamp=%u/%u\n", r->name, s, b);
            } else if (apart(s, b, cacu_mismatch_limit)) {
                log_line(r->log_file, flags, cacu_log_events, true, "pcm_cacu[%s]::stamp mismatch, %u/%u @ %s\n",
                         r->name, s, b, now_text().c_str());
                r->reset_request = 1;
            }
        }
        r->last_input = s;
    }

    log_line(r->log_file, flags, cacu_log_output, false, "pcm_cacu[%s]::c_stamp[%u]=%u\n", r->name,
             static_cast<unsigned>(r->output_count), b);
    ++r->output_count;
    if (drop_report != nullptr) {
        *drop_report = dropped ? -1 : 0;
    }
    return b;
}

}  // namespace zorv
