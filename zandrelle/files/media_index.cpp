/*
 * Loads a keyframe index from a file or from memory and derives a continuous playing time from its
 * stamps. Both entry points clear the table and hand a source to load_from, which reads the
 * summary at the end first, because that tells where the records stop, how far apart they are and
 * how many to take. walk_records then goes through the records from the start, running every
 * keyframe stamp through one continuous_clock, and finish_table sets the stamps and the duration.
 * Sizes read from the data are checked before they are used as offsets.
 */
#include "zandrelle/files/media_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "zandrelle/base/byte_reader.h"
#include "zandrelle/base/trace.h"

namespace zorv {
namespace {

constexpr char segment_list_tag[] = "[TINDEX.HEADER]";
// The terminating NUL is left out, which gives 15.
constexpr size_t segment_list_tag_length = sizeof segment_list_tag - 1;
constexpr uint8_t summary_mark[4] = {0xFF, 0xFF, 0xFF, 0xEE};
constexpr uint32_t summary_type = 1;
constexpr int default_trace_level = 4;
// Bytes of the index file read at a time during the walk.
constexpr size_t walk_window = 64 * 1024;

uint64_t rb64(const uint8_t* p) { return (uint64_t{rb32(p)} << 32) | rb32(p + 4); }

bool is_flush_record(const uint8_t* record) { return record[0] == 0xFF && record[1] == 0xFF; }

uint32_t saturated_sum(uint32_t a, uint64_t b) {
    // Adding in 64 bits lets the sum pass 2^32 - 1 before it is cut back to that limit.
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, std::numeric_limits<uint32_t>::max()));
}

// Time from the first keyframe over the stamps of the entries in order: a zero stamp changes
// nothing, a step back of up to index_turn_around_step ms is bridged, a longer one is a turn-around
// and adds the average spacing of the entries before it. Stops at 2^32 - 1 instead of wrapping.
struct continuous_clock {
    uint32_t previous = 0;  // the last non-zero stamp
    uint32_t time = 0;
    uint32_t before_turn_around = 0;

    // True when the stamp is a turn-around.
    bool advance(uint32_t stamp, uint32_t ordinal) {
        if (stamp == 0) {
            return false;
        }
        // Both conditions are needed, since the unsigned difference would wrap for a stamp that
        // moves forward. After 14000, a stamp of 9000 is only a step back of 5000 and leaves the
        // time as it was; 1000 is a step of 13000 and a turn-around.
        const bool turn_around = stamp < previous && previous - stamp > index_turn_around_step;
        // The first non-zero stamp finds previous at 0 and adds nothing, so the time counts from
        // that stamp.
        if (stamp >= previous && previous != 0) {
            time = saturated_sum(time, stamp - previous);
        } else if (turn_around) {
            before_turn_around = time;
            // Stamps 10000, 12000, 14000, 1000: the fourth entry has ordinal 3 and time 4000, so
            // 1333 is added and the time becomes 5333.
            time = saturated_sum(time, time / ordinal);  // previous != 0, so an entry came before: ordinal >= 1
        }
        // Set after a step back too, so the next difference is measured from the new, lower stamp.
        previous = stamp;
        return turn_around;
    }
};

// A regular file read with pread. Anything else (a folder, a pipe, a device) is refused at open,
// so a load never waits for a writer.
class file_source final : public media_index::source {
public:
    explicit file_source(const std::string& path) {
        // With O_NONBLOCK the open of a pipe returns at once, and fstat can then refuse it.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
        // The size is taken once at open; bytes appended afterwards are not part of the load.
        size_ = fd_ >= 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    ~file_source() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;

    bool opened() const { return fd_ >= 0; }
    uint64_t size() const override { return size_; }

    bool read_at(uint64_t at, uint8_t* out, size_t n) override {
        while (n > 0) {
            // pread may deliver less than asked, so the loop goes on until n bytes are there. A
            // result of 0 means the file ends early and fails the read.
            const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            out += got;
            at += static_cast<uint64_t>(got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

class memory_source final : public media_index::source {
public:
    memory_source(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(bytes != nullptr ? size : 0) {}
    uint64_t size() const override { return size_; }
    bool read_at(uint64_t at, uint8_t* out, size_t n) override {
        // Testing at first keeps size_ - at from wrapping, and comparing n with the rest avoids an
        // overflow in at + n.
        if (at > size_ || n > size_ - at) {
            return false;
        }
        std::memcpy(out, bytes_ + at, n);
        return true;
    }

private:
    const uint8_t* bytes_;
    uint64_t size_;
};

// The records part of the file, read a window at a time; each window is a block of exactly the
// bytes it holds.
class record_reader {
public:
    record_reader(media_index::source& in, uint64_t end) : in_(in), end_(end) {}

    // The 16 bytes at offset at (at + 16 <= end), or null when they cannot be read.
    const uint8_t* record_at(uint64_t at) {
        // A record that would cross the window's end starts a new window at its own offset, so it
        // is always in one piece. The pointer returned earlier is dangling after such a reload.
        if (window_ == nullptr || at < start_ || at + index_record_size > start_ + length_) {
            // Near the end the window shrinks to what is left, which is at least 16 bytes by the
            // caller's bound.
            length_ = static_cast<size_t>(std::min<uint64_t>(walk_window, end_ - at));
            window_ = std::make_unique<uint8_t[]>(length_);
            start_ = at;
            if (!in_.read_at(at, window_.get(), length_)) {
                window_.reset();
                return nullptr;
            }
        }
        return window_.get() + (at - start_);
    }

private:
    media_index::source& in_;
    uint64_t end_;
    std::unique_ptr<uint8_t[]> window_;
    uint64_t start_ = 0;
    size_t length_ = 0;
};

}  // namespace

std::string index_path_for(const std::string& media_path) {
    constexpr char tmf[] = ".tmf";
    constexpr size_t tmf_length = sizeof tmf - 1;
    std::string path = media_path;
    if (path.size() > tmf_length && path.compare(path.size() - tmf_length, tmf_length, tmf) == 0) {
        path.resize(path.size() - tmf_length);
    }
    return path + ".index";
}

bool is_segment_list(const char* text, int length) {
    return text != nullptr && length >= static_cast<int>(segment_list_tag_length) &&
           std::memcmp(text, segment_list_tag, segment_list_tag_length) == 0;
}

// Clears only what walk_records might leave untouched; finish_table overwrites the stamps and the
// duration whenever a walk takes place.
void media_index::reset_for_load() {
    entries_.clear();
    entries_.shrink_to_fit();
    current_entry_ = 0;
    turn_around_stamp_ = 0;
    duration_before_turn_around_ = 0;
}

bool media_index::openindex(const char* media_path, int trace_level) {
    if (media_path == nullptr || media_path[0] == '\0') {
        return false;
    }
    const int level = trace_level < 0 ? default_trace_level : trace_level;
    reset_for_load();
    const std::string path = index_path_for(media_path);
    trace::line(level, "media_index::openindex::file=%s", path.c_str());
    file_source in(path);
    if (!in.opened()) {
        return false;
    }
    return load_from(in, level);
}

bool media_index::load(const uint8_t* bytes, size_t size, int trace_level) {
    const int level = trace_level < 0 ? default_trace_level : trace_level;
    reset_for_load();
    memory_source in(bytes, size);
    return load_from(in, level);
}

bool media_index::load_from(source& in, int level) {
    const uint64_t size = in.size();
    trace::line(trace::dump, "media_index::openindex::filesize=%llu", static_cast<unsigned long long>(size));
    summary s;
    // The size test comes first because read_summary subtracts 4 from the size. A unit size of at
    // least 16 makes each keyframe step move forward, so a unit size of 0 can't hold the walk in
    // place.
    if (size > index_min_summary && read_summary(in, &s) && s.has_keyframes && s.keyframes > 0 &&
        s.unit_size >= index_record_size && size > s.length) {
        walk_records(in, size - s.length, s, level);
    }
    trace::line(level, "media_index::openindex::indexsize=%u, initseekpos=-1", entry_count());
    trace::line(level, "media_index::stamp=%u -> %u, curr=%u, duration=%u", first_stamp_, last_stamp_,
                current_stamp_, duration_ / 1000);
    return !entries_.empty();
}

bool media_index::read_summary(source& in, summary* out) {
    const uint64_t size = in.size();
    uint8_t trailer[4];
    if (!in.read_at(size - 4, trailer, 4)) {
        return false;
    }
    // Widened before the addition, so a trailer of FF FF FF FF can't wrap to a small length. A
    // trailer of 32 gives 36, and the block starts 36 bytes before the end.
    const uint64_t length = uint64_t{rb32(trailer)} + 4;
    if (length > size || length > index_max_summary || length < index_min_summary) {
        return false;
    }
    const auto block = std::make_unique<uint8_t[]>(length);
    if (!in.read_at(size - length, block.get(), length)) {
        return false;
    }
    const uint8_t* b = block.get();
    if (length < index_min_summary_fields || std::memcmp(b, summary_mark, 4) != 0 || rb16(b + 4) != summary_type) {
        return false;
    }
    out->length = static_cast<uint32_t>(length);
    // A block of 12 bytes passes the checks above but has no unit size or count; has_keyframes
    // then stays false and load_from walks nothing.
    if (length >= 16) {
        out->unit_size = rb32(b + 8);
        trace::line(trace::dump, "unitsize =%u", out->unit_size);
    }
    if (length >= 20) {
        out->keyframes = rb32(b + 12);
        out->has_keyframes = true;
        trace::line(trace::dump, "keyframes=%u", out->keyframes);
    }
    if (length >= 24) {
        trace::line(trace::dump, "minstamp =%u", rb32(b + 16));
    }
    if (length >= 28) {
        trace::line(trace::dump, "maxstamp =%u", rb32(b + 20));
    }
    if (length >= 32) {
        media_end_position_ = rb64(b + 24);
        trace::line(trace::dump, "mediafile=%llu", static_cast<unsigned long long>(media_end_position_));
    }
    return true;
}

// Makes the entries of the keyframe records in [0, records_end): flush records move the walk by 16
// bytes, keyframe records by the summary's unit size; at most the summary's count of entries.
void media_index::walk_records(source& in, uint64_t records_end, const summary& s, int level) {
    record_reader records(in, records_end);
    continuous_clock clock;
    for (uint64_t at = 0; at + index_record_size <= records_end && entries_.size() < s.keyframes;) {
        const uint8_t* r = records.record_at(at);
        if (r == nullptr) {
            // A read failure ends the walk but keeps the entries made so far, and the load can
            // still succeed with them.
            break;
        }
        if (is_flush_record(r)) {
            at += index_record_size;
            continue;
        }
        keyframe_entry e;
        // The ordinal comes from the table's size, not from the record's own number; the clock
        // relies on it as the count of earlier entries.
        e.ordinal = static_cast<uint32_t>(entries_.size());
        e.unit_count = rb16(r + 2);
        e.stamp = rb32(r + 4);
        e.position_word = rb64(r + 8);
        if (clock.advance(e.stamp, e.ordinal)) {
            // With several turn-arounds the last one overwrites those before it.
            duration_before_turn_around_ = clock.before_turn_around;
            turn_around_stamp_ = e.stamp;
            trace::line(level, "!media_index::openindex::found stamp turn_around, index=%u, helfdur=%u", e.ordinal,
                        duration_before_turn_around_ / 1000);
        }
        e.continuous_time = clock.time;
        entries_.push_back(e);
        at += s.unit_size;
    }
    finish_table(clock.time);
}

void media_index::finish_table(uint32_t running_time) {
    first_stamp_ = 0;
    // Zero stamps are skipped here as they are in the clock; if all are zero, the first stamp is
    // 0.
    for (const auto& e : entries_) {
        if (e.stamp != 0) {
            first_stamp_ = e.stamp;
            break;
        }
    }
    current_stamp_ = first_stamp_;
    last_stamp_ = entries_.empty() ? 0 : entries_.back().stamp;
    duration_ = running_time;
}

}  // namespace zorv
