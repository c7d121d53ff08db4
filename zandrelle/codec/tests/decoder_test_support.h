// What the decoder tests share: a recording reader object, the reader handle around it, and a
// capture of the trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/track_config_source.h"
#include "zorv.h"

namespace zorv::testing {

// A reader object holding one configuration per codec; it records every codec it was asked for.
class recording_track_source : public track_config_source {
public:
    std::map<std::string, std::vector<uint8_t>> tracks;
    mutable std::vector<std::string> asked;

    std::optional<std::span<const uint8_t>> first_track_config(const char* codec) const override {
        asked.emplace_back(codec);
        const auto found = tracks.find(codec);
        if (found == tracks.end()) {
            return std::nullopt;
        }
        return std::span<const uint8_t>(found->second);
    }
};

// A zorv::reader record of the kind around the object.
struct reader_handle {
    zorv_word words[ZORV_READER_WORDS] = {};
    reader_handle(const track_config_source* source, int kind) {
        zorv_initparam(ZORV_RECORD_READER, words);
        words[ZORV_READER_OBJECT] = reinterpret_cast<zorv_word>(source);
        words[ZORV_READER_TYPE] = kind;
    }
};

// The trace lines written while it lives, at level 3.
class trace_capture {
public:
    trace_capture() : file_(std::tmpfile()), old_level_(trace::level()) {
        trace::set_stream(file_);
        trace::set_level(3);
    }
    ~trace_capture() {
        trace::set_stream(nullptr);
        trace::set_level(old_level_);
        std::fclose(file_);
    }
    trace_capture(const trace_capture&) = delete;
    trace_capture& operator=(const trace_capture&) = delete;

    std::string text() const {
        std::fflush(file_);
        std::string all;
        std::rewind(file_);
        char chunk[512];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
            all.append(chunk, n);
        }
        return all;
    }

private:
    std::FILE* file_;
    int old_level_;
};

// An access unit's NAL units behind four-byte start codes, as the decoders take them.
inline std::vector<uint8_t> annexb_unit(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

}  // namespace zorv::testing
