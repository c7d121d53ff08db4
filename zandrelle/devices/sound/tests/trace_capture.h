// The library's trace at a level, written to a file the test reads back.
#pragma once

#include <cstdio>
#include <string>

#include "zandrelle/base/trace.h"

namespace zorv::testing {

// Sends the library's trace to a temporary file while the object lives, and reads back all of it
// so far on request. The destructor restores the earlier level and sets the stream to null before
// closing the file, so the trace is not left holding a closed stream.
class trace_capture {
public:
    explicit trace_capture(int level) : file_(std::tmpfile()), old_level_(trace::level()) {
        trace::set_stream(file_);
        trace::set_level(level);
    }
    ~trace_capture() {
        trace::set_level(old_level_);
        trace::set_stream(nullptr);
        std::fclose(file_);
    }
    trace_capture(const trace_capture&) = delete;
    trace_capture& operator=(const trace_capture&) = delete;

    std::string text() const {
        std::fflush(file_);
        std::string all;
        std::rewind(file_);
        char chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
            all.append(chunk, n);
        }
        // Reading moved the position; return to the end so that later trace lines append.
        std::fseek(file_, 0, SEEK_END);
        return all;
    }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    std::FILE* file_;
    int old_level_;
};

}  // namespace zorv::testing
