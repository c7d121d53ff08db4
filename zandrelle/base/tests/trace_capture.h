// Points the trace at a memory stream for the length of a test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zandrelle/base/trace.h"

namespace zorv::testing {

class trace_capture {
public:
    explicit trace_capture(int level) : saved_level_(trace::level()) {
        stream_ = open_memstream(&buffer_, &size_);
        trace::set_stream(stream_);
        trace::set_level(level);
    }
    ~trace_capture() {
        trace::set_stream(nullptr);
        trace::set_level(saved_level_);
        std::fclose(stream_);
        std::free(buffer_);
    }
    // Safe while other threads trace: the stream's own lock keeps their writes out meanwhile.
    std::string text() {
        flockfile(stream_);
        fflush_unlocked(stream_);
        std::string copy(buffer_, size_);
        funlockfile(stream_);
        return copy;
    }

private:
    int saved_level_;
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::FILE* stream_;
};

}  // namespace zorv::testing
