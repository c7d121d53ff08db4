// The library's process-wide trace: one stream, one level, one indentation shared by all threads.
// Every write checks the level first; a line is formatted and written whole under one lock, so
// lines from several threads never interleave and the indentation state stays consistent.
#pragma once

#include <cstdio>
#include <string>

namespace zorv::trace {

// Line levels used across the library. A line is written when the trace level is at least its
// own; the level starts at 0, so `always` lines are written without zorv_settrace.
enum level_code : int {
    always = 0,     // states that should never happen (a socket event for no registered socket)
    failure = 1,    // failures of the socket engine's own calls
    lifecycle = 2,  // lifecycle events and failures
    detail = 3,     // details and values, encoder object blocks
    dump = 4,       // dumps (SDP texts, packer state)
    chatter = 5,    // per-message protocol lines (every ping)
};

int level();
inline bool enabled(int line_level);
void set_level(int new_level);

// Where lines go; null restores the process's standard output. Borrowed, never closed.
void set_stream(std::FILE* stream);

// Number of open blocks, and the prefix written in front of prefixed lines (four spaces per block).
int depth();
std::string prefix();

// A plain line: the text and a line end.
void line(int line_level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The indentation prefix, the text and a line end.
void prefixed(int line_level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prefix + text + line end, then one level deeper.
void open_block(int line_level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One level shallower (never below 0), then prefix + text + line end.
void close_block(int line_level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A block for the extent of a scope: "new any_encoder {" ... "}".
class block {
public:
    block(int line_level, const char* open_text, const char* close_text = "}");
    ~block();
    block(const block&) = delete;
    block& operator=(const block&) = delete;
    // Replaces the closing text ("} ENC", "} fail"); the text must outlive the block.
    void set_close_text(const char* close_text) { close_text_ = close_text; }

private:
    int level_;
    bool opened_;
    const char* close_text_;
};

// The one-time console step of zorv_settrace. There is no console here: the trace stays on the
// standard output, and only the fact that the step ran is kept.
bool console_opened();
void open_console_once();

namespace detail_state {
extern int current_level;
}

inline bool enabled(int line_level) {
    return __atomic_load_n(&detail_state::current_level, __ATOMIC_RELAXED) >= line_level;
}

}  // namespace zorv::trace
