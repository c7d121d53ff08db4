/*
 * Writes trace lines to one stream, indented by the number of open blocks. The printf-style
 * functions check the level, format the text and pass it on to emit_text, which block calls
 * directly with its fixed texts. Stream, depth and the console mark sit in one state object behind
 * a mutex, while the level is a separate atomic value that can be read without the lock.
 */
#include "zandrelle/base/trace.h"

#include <cstdarg>
#include <mutex>

namespace zorv::trace {
namespace detail_state {
int current_level = 0;
}

namespace {

constexpr int indentation_unit = 4;

struct trace_state {
    std::mutex lock;
    std::FILE* stream = nullptr;  // null: standard output
    int depth = 0;
    bool console_opened = false;
};

trace_state& state() {
    static trace_state instance;
    return instance;
}

// The formatted text of one line, on the stack unless it is long.
class formatted {
public:
    formatted(const char* format, va_list args) {
        va_list copy;
        // The first vsnprintf uses up the list it is given, and a long line needs the arguments a
        // second time.
        va_copy(copy, args);
        const int n = std::vsnprintf(small_, sizeof small_, format, copy);
        va_end(copy);
        // A formatting error leaves an empty text, so the line is still written and the depth
        // still changes.
        if (n < 0) {
            small_[0] = '\0';
        } else if (static_cast<size_t>(n) >= sizeof small_) {
            // 511 characters are the most that fit in small_ with the terminating zero; from 512
            // on the text is formatted again at its exact size. The extra byte is for that zero
            // and is cut off afterwards.
            large_.resize(static_cast<size_t>(n) + 1);
            std::vsnprintf(large_.data(), large_.size(), format, args);
            large_.resize(static_cast<size_t>(n));
        }
    }
    const char* text() const { return large_.empty() ? small_ : large_.c_str(); }

private:
    char small_[512];
    std::string large_;
};

std::FILE* target(const trace_state& s) { return s.stream != nullptr ? s.stream : stdout; }

void write_locked(trace_state& s, bool with_prefix, const char* text) {
    std::FILE* out = target(s);
    if (with_prefix) {
        for (int i = 0; i < s.depth * indentation_unit; ++i) {
            std::fputc(' ', out);
        }
    }
    std::fputs(text, out);
    std::fputc('\n', out);
    std::fflush(out);
}

enum class kind { plain, prefixed, open, close };

void emit_text(kind k, const char* text) {
    trace_state& s = state();
    // Held across both the depth change and the write, so a line's indentation matches its place
    // in the output. Closing lowers the depth before writing and opening raises it afterwards,
    // which puts both lines of a block in the same column.
    std::lock_guard<std::mutex> hold(s.lock);
    if (k == kind::close && s.depth > 0) {
        --s.depth;
    }
    write_locked(s, k != kind::plain, text);
    if (k == kind::open) {
        ++s.depth;
    }
}

void emit(kind k, const char* format, va_list args) {
    const formatted line_text(format, args);
    emit_text(k, line_text.text());
}

}  // namespace

// Relaxed order is enough because the level guards no other data; a thread may briefly go on using
// the old level after a change.
int level() { return __atomic_load_n(&detail_state::current_level, __ATOMIC_RELAXED); }

void set_level(int new_level) { __atomic_store_n(&detail_state::current_level, new_level, __ATOMIC_RELAXED); }

void set_stream(std::FILE* stream) {
    trace_state& s = state();
    // Waits for a line in progress, so once this returns nothing more is written to the previous
    // stream and its owner can close it.
    std::lock_guard<std::mutex> hold(s.lock);
    s.stream = stream;
}

int depth() {
    trace_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.depth;
}

// depth() takes the lock itself, so this must not be called while holding it: the mutex is not
// recursive.
std::string prefix() { return std::string(static_cast<size_t>(depth() * indentation_unit), ' '); }

// Relies on the parameter names line_level and format of the function it is used in. Its return
// leaves that function before any formatting is done.
#define ZORV_TRACE_EMIT(kind_value)            \
    if (!enabled(line_level)) return;          \
    va_list args;                              \
    va_start(args, format);                    \
    emit(kind_value, format, args);            \
    va_end(args)

void line(int line_level, const char* format, ...) { ZORV_TRACE_EMIT(kind::plain); }
void prefixed(int line_level, const char* format, ...) { ZORV_TRACE_EMIT(kind::prefixed); }
void open_block(int line_level, const char* format, ...) { ZORV_TRACE_EMIT(kind::open); }
void close_block(int line_level, const char* format, ...) { ZORV_TRACE_EMIT(kind::close); }

#undef ZORV_TRACE_EMIT

// open_text is written as it stands, so a % in it has no special meaning. close_text is kept only
// as a pointer and must stay valid until the destructor has run.
block::block(int line_level, const char* open_text, const char* close_text)
    : level_(line_level), opened_(enabled(line_level)), close_text_(close_text) {
    if (opened_) {
        emit_text(kind::open, open_text);
    }
}

// A block that did not open does not close, so a level raised meanwhile cannot unbalance the depth.
block::~block() {
    if (opened_) {
        emit_text(kind::close, close_text_);
    }
}

bool console_opened() {
    trace_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.console_opened;
}

void open_console_once() {
    trace_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.console_opened = true;
}

}  // namespace zorv::trace
