// The splitting exports: zorv_split_mediafile and the three that lead to it. Every call keeps its
// state to itself (a session shared only by the sources that one zorv_split_anyfile2 call joins),
// so runs on several threads never meet.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/files/reader.h"
#include "zandrelle/files/splitter.h"

namespace zorv {
namespace {

// Only MP4 and MPEG can be split. Playlists, XML, unknown files and files that cannot be read all
// give -1.
int kind_of_source(const char* source) {
    const int32_t probed = probe_media_file(source);
    return probed == media_kind_mp4 ? reader_kind_mp4 : probed == media_kind_mpg ? reader_kind_mpg : -1;
}

// MP4 output is first written as a recording, "out.mp4" as "out.mp4.tmf", which finish_session
// converts; MPEG output is written directly under its own name.
std::string written_name(int kind, const std::string& output) {
    return kind == reader_kind_mp4 ? output + ".tmf" : output;
}

// Must be asked before a writer opens the output, which could destroy the source. Both names
// count, the final one and the recording's. The files are compared by device and inode, so another
// spelling or a link is found too, while a name that does not exist yet matches nothing.
bool names_source(const char* source, const split_session& session, const std::string& output) {
    return same_file(source, output) || same_file(source, session.output);
}

// Stops the writer and, for a recording, converts it to the output (deleted once converted).
int finish_session(split_session& session, const std::string& output, int result) {
    // No writer is open when the run failed before it got to one, or when each line was split by
    // itself; then there is nothing to stop or convert.
    if (session.writer == nullptr) {
        return result;
    }
    // The writer has to be finished before its recording is read back for the conversion.
    zorv_stop_writer(session.writer);
    session.writer = nullptr;
    if (session.kind == reader_kind_mp4) {
        trace::line(trace::lifecycle, "\ntmf --> mp4 {");
        const int converted = zorv_tmf2mp4(session.output.c_str(), output.c_str(), -1, 1, nullptr);
        trace::line(trace::lifecycle, "} mp4");
        // The conversion runs after a failed split too, but its own failure is reported only if
        // there was no earlier one.
        if (converted != ZORV_TMF2MP4_DONE && result == 0) {
            result = ZORV_SPLIT_CONVERSION_FAILED;
        }
    }
    return result;
}

int split_mediafile(int kind, const char* source, const char* output, const char* ranges, int copy, int debug) {
    if (source == nullptr || output == nullptr || ranges == nullptr) {
        return ZORV_SPLIT_NULL_ARGUMENT;
    }
    if (kind != reader_kind_mp4 && kind != reader_kind_mpg) {
        return ZORV_SPLIT_BAD_KIND;
    }
    // The session starts without a writer: split_source opens it once the source has proved
    // usable, and finish_session stops it.
    split_session session;
    session.kind = kind;
    session.output = written_name(kind, output);
    if (names_source(source, session, output)) {
        return ZORV_SPLIT_OUTPUT_IS_SOURCE;
    }
    // The run refers to this temporary request without copying it, which holds because the run is
    // over when split_source returns.
    const int result = split_source({kind, source, ranges, copy != 0, debug}, session);
    return finish_session(session, output, result);
}

// Only the source is checked here, ahead of the probe; split_mediafile checks the other pointers
// and turns a kind of -1 into ZORV_SPLIT_BAD_KIND.
int split_anyfile(const char* source, const char* output, const char* ranges, int copy, int debug) {
    if (source == nullptr) {
        return ZORV_SPLIT_NULL_ARGUMENT;
    }
    return split_mediafile(kind_of_source(source), source, output, ranges, copy, debug);
}

// Splits at "\n" and drops one "\r" before it. Blank lines stay as empty entries and so keep their
// index, but a line break at the very end adds none.
std::vector<std::string> text_lines(const char* text) {
    std::vector<std::string> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return lines;
}

// One line of zorv_split_anyfile2 into the shared session.
int join_line(const std::string& source, const std::string& ranges, const std::string& output, int copy, int debug,
              split_session& session) {
    // For the first line this repeats the checks made before the writer was opened; for later
    // lines it is the first check. An error ends the whole join.
    if (names_source(source.c_str(), session, output)) {
        return ZORV_SPLIT_OUTPUT_IS_SOURCE;
    }
    if (kind_of_source(source.c_str()) != session.kind) {
        return ZORV_SPLIT_BAD_KIND;  // one output holds one kind of file
    }
    return split_source({session.kind, source.c_str(), ranges.c_str(), copy != 0, debug}, session);
}

int split_anyfile2(const char* output, const char* text, int copy, int debug) {
    trace::line(trace::lifecycle, "\nzorv_split_anyfile2:");
    if (output == nullptr || text == nullptr) {
        return ZORV_SPLIT_NULL_ARGUMENT;
    }
    const std::vector<std::string> lines = text_lines(text);
    split_session session;
    int result = 0;
    for (size_t i = 0; i < lines.size() && result == 0; ++i) {
        // Only the first comma separates: "a.mp4,0-1000,5000-6000" gives the source "a.mp4" and
        // the ranges "0-1000,5000-6000". A line without a comma is skipped without an error.
        const size_t comma = lines[i].find(',');
        if (comma == std::string::npos) {
            continue;
        }
        const std::string source = lines[i].substr(0, comma);
        const std::string ranges = lines[i].substr(comma + 1);
        trace::line(trace::lifecycle, "\n[%s]=[%s]\n", source.c_str(), ranges.c_str());
        // The first line of the text settles the kind, the output name and the writer for all
        // lines. The returns in this block come while no writer is open, so they need no
        // finish_session.
        if (i == 0) {
            session.kind = kind_of_source(source.c_str());
            if (session.kind < 0) {
                return ZORV_SPLIT_NULL_ARGUMENT;
            }
            session.output = written_name(session.kind, output);
            if (names_source(source.c_str(), session, output)) {
                return ZORV_SPLIT_OUTPUT_IS_SOURCE;
            }
            // Opened here so that each source finds the writer in the session and goes on at the
            // time where the one before it ended.
            session.writer = zorv_open_writer(session.kind, session.output.c_str());
            if (session.writer == nullptr) {
                trace::line(trace::detail, "zorv_open_writer fail");
                return ZORV_SPLIT_JOIN_NO_WRITER;
            }
        }
        // Without a shared writer (a first line without ",") each source is split into the output
        // by itself.
        result = session.writer != nullptr ? join_line(source, ranges, output, copy, debug, session)
                                           : split_anyfile(source.c_str(), output, ranges.c_str(), copy, debug);
    }
    // Reached after a failed line as well, so the shared writer is stopped and what was written so
    // far is still converted.
    return finish_session(session, output, result);
}

}  // namespace
}  // namespace zorv

// The caller names the kind here; the file is not probed.
ZORV_API int zorv_split_mediafile(int kind, const char* source, const char* output, const char* ranges, int copy,
                                  int debug) {
    return zorv::guard_export<int>(__func__, ZORV_SPLIT_NULL_ARGUMENT,
                                   [=] { return zorv::split_mediafile(kind, source, output, ranges, copy, debug); });
}

ZORV_API int zorv_split_mp4file(const char* source, const char* output, const char* ranges, int debug) {
    return zorv::guard_export<int>(__func__, ZORV_SPLIT_NULL_ARGUMENT, [=] {
        // The kind is fixed to MP4 and copy is 0, so a GOP that a range cuts through is encoded
        // again.
        return zorv::split_mediafile(zorv::reader_kind_mp4, source, output, ranges, 0, debug);
    });
}

ZORV_API int zorv_split_anyfile(const char* source, const char* output, const char* ranges, int copy, int debug) {
    return zorv::guard_export<int>(__func__, ZORV_SPLIT_NULL_ARGUMENT,
                                   [=] { return zorv::split_anyfile(source, output, ranges, copy, debug); });
}

ZORV_API int zorv_split_anyfile2(const char* output, const char* lines, int copy, int debug) {
    return zorv::guard_export<int>(__func__, ZORV_SPLIT_NULL_ARGUMENT,
                                   [=] { return zorv::split_anyfile2(output, lines, copy, debug); });
}
