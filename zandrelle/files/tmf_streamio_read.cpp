// tmf_streamio, the reading half: open and its header checks, read and re-synchronisation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zandrelle/base/byte_reader.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/files/tmf_streamio.h"

namespace zorv {
namespace {

bool is_frame_magic(const uint8_t* p) { return std::memcmp(p, tmf_frame_magic, 4) == 0; }

// 32 bytes → frame header; false when the magic is not "frm ".
bool unpack_header(const uint8_t* p, tmf_frame_header* h) {
    if (!is_frame_magic(p)) {
        return false;
    }
    h->frame_length = rb32(p + 4);
    h->header_size = static_cast<uint16_t>(rb16(p + 8));
    h->one = p[10];
    h->stream = p[11];
    h->key = rb32(p + 12);
    h->reserved = rb32(p + 16);
    h->pts = rb32(p + 20);
    h->dts = rb32(p + 24);
    h->position = rb32(p + 28);
    return true;
}

int stream_slot(uint8_t stream) {
    return stream == tmf_stream_audio ? 0 : stream == tmf_stream_video ? 1 : 2;
}

}  // namespace

int tmf_streamio::fail_open(int code) {
    release();
    return code;
}

int tmf_streamio::open(const char* path, unsigned block) {
    if (file_ != nullptr || path == nullptr) {
        return tmf_open_failed;
    }
    file_ = std::fopen(path, "rb");
    if (file_ == nullptr) {
        trace::line(trace::lifecycle, "tmf[%d]::open<%s> fail", instance_, path);
        return tmf_open_failed;
    }
    path_ = path;
    writing_ = false;
    int result = measure_file();
    if (result == tmf_open_done) {
        result = read_header_block();
    }
    bool frame_header_item = false;
    if (result == tmf_open_done) {
        result = parse_header_items(&frame_header_item);
    }
    if (result == tmf_open_done) {
        result = choose_frame_header_size(frame_header_item);
    }
    if (result == tmf_open_done) {
        result = start_reading(block);
    }
    return result == tmf_open_done ? tmf_open_done : fail_open(result);
}

int tmf_streamio::measure_file() {
    if (fseeko(file_, 0, SEEK_END) != 0) {
        return tmf_open_failed;
    }
    const off_t size = ftello(file_);
    if (size < 0 || fseeko(file_, 0, SEEK_SET) != 0) {
        return tmf_open_failed;
    }
    file_size_ = static_cast<uint64_t>(size);
    return tmf_open_done;
}

// The magic, the version and the header length, then the whole header into header_block_.
int tmf_streamio::read_header_block() {
    uint8_t prefix[tmf_header_prefix];
    if (std::fread(prefix, 1, sizeof prefix, file_) != sizeof prefix) {
        return tmf_open_failed;
    }
    if (std::memcmp(prefix, tmf_magic, 4) != 0) {
        return tmf_open_bad_magic;
    }
    const uint8_t version = prefix[4];
    const uint32_t length = rb24(prefix + 5);
    if (length < tmf_min_header_length || length > tmf_max_header_length) {
        return tmf_open_bad_length;
    }
    if (length > file_size_) {
        return tmf_open_short_header;
    }
    header_block_.assign(prefix, prefix + sizeof prefix);
    header_block_.resize(length);
    const size_t rest = length - sizeof prefix;
    if (std::fread(header_block_.data() + sizeof prefix, 1, rest, file_) != rest) {
        return tmf_open_short_header;
    }
    header_.reset();
    header_.version = version;
    header_.header_length = length;
    return tmf_open_done;
}

bool tmf_streamio::zeros_from(size_t at) const {
    return std::all_of(header_block_.begin() + static_cast<long>(at), header_block_.end(), [](uint8_t b) { return b == 0; });
}

// The items from byte 8 on. The list ends at a type byte of 0 followed by zeros only; a 0 with
// other bytes behind it is a damaged item: the header counts as damaged, the item is skipped by its
// length byte and the items after it are still taken, as far as they read.
int tmf_streamio::parse_header_items(bool* frame_header_item) {
    const size_t length = header_block_.size();
    header_damaged_ = false;
    size_t at = tmf_header_prefix;
    while (length - at >= 2) {
        const uint8_t type = header_block_[at];
        if (type == tmf_item_end && zeros_from(at)) {
            break;
        }
        if (type == tmf_item_end && !header_damaged_) {
            trace::line(trace::lifecycle, "tmf[%d]::open::damaged item at %zu", instance_, at);
            header_damaged_ = true;
        }
        const unsigned n = header_block_[at + 1];
        if (n == 0 || n + 2 > length - at) {
            if (header_damaged_) {
                break;  // what follows a damaged item is not believed enough to refuse the file
            }
            return tmf_open_bad_item;
        }
        if (type != tmf_item_end) {
            const int taken = take_header_item(type, header_block_.data() + at + 2, n, frame_header_item);
            if (taken != tmf_open_done) {
                return taken;
            }
        }
        at += 2 + n;
    }
    return tmf_open_done;
}

int tmf_streamio::take_header_item(uint8_t type, const uint8_t* value, unsigned n, bool* frame_header_item) {
    if (type >= tmf_first_list_item) {
        auto item = std::make_unique<byte_buffer>(type);
        if (item->write_at(value, n, 0) < 0) {
            return tmf_open_failed;
        }
        header_.items.push_back(std::move(item));
        return tmf_open_done;
    }
    if (n != tmf_numeric_item_bytes) {
        return tmf_open_bad_fixed_item;
    }
    const uint32_t v = rb32(value);
    switch (type) {
        case tmf_item_filesize: header_.filesize = v; break;
        case tmf_item_frame_header:
            header_.frame_header_size = v;
            *frame_header_item = true;
            break;
        case tmf_item_duration: header_.duration = v; break;
        case tmf_item_audio_frames: header_.audio_frames = v; break;
        case tmf_item_video_frames: header_.video_frames = v; break;
        default: header_.other_frames = v; break;
    }
    return tmf_open_done;
}

// Close always writes the frame-header item: without it the recording was never closed (its header
// is empty, or holds only the stream descriptions), and its frames use the size written.
int tmf_streamio::choose_frame_header_size(bool frame_header_item) {
    unfinished_ = !frame_header_item;
    unsigned frame_header = header_.frame_header_size;
    if (unfinished_) {
        trace::line(trace::detail, "tmf[%d]::open<%s> unfinished header", instance_, path_.c_str());
        frame_header = tmf_frame_header_size;
    } else if (frame_header == 0) {
        return tmf_open_no_frame_header;
    }
    if (header_.version == 1) {
        frame_header = tmf_frame_header_size;
    }
    if (frame_header > tmf_max_frame_header_size || frame_header < tmf_min_frame_header_size) {
        trace::line(trace::lifecycle, "tmf[%d]::open::frmhsize error, frmhsize=%u", instance_, frame_header);
        return tmf_open_bad_frame_header;
    }
    frame_header_size_ = frame_header;
    return tmf_open_done;
}

int tmf_streamio::start_reading(unsigned block) {
    file_offset_ = header_.header_length;
    block_size_ = effective_block(block);
    trace::line(trace::lifecycle, "tmf[%d]::open<%s> success, v=%u, block=%u", instance_, path_.c_str(),
                header_.version, block_size_ / 1024);
    if (io_buffer_.reserve(block_size_, block_size_ + tmf_max_frame_header_size) != 0) {
        return tmf_open_failed;
    }
    io_buffer_.length = 0;
    io_pos_ = 0;
    tail_cut_ = false;
    resyncs_ = 0;
    std::fill(std::begin(frames_read_), std::end(frames_read_), 0);
    // The header was read whole, so the stream already stands at L.
    return tmf_open_done;
}

// Appends up to one block from the file; false when nothing came.
bool tmf_streamio::refill() {
    if (io_pos_ > 0) {
        const size_t left = buffered();
        std::memmove(io_buffer_.data, io_buffer_.data + io_pos_, left);
        file_offset_ += io_pos_;
        io_buffer_.length = static_cast<int>(left);
        io_pos_ = 0;
    }
    const size_t room = static_cast<size_t>(io_buffer_.capacity - io_buffer_.length);
    const size_t want = std::min<size_t>(block_size_, room);
    const size_t got = std::fread(io_buffer_.data + io_buffer_.length, 1, want, file_);
    io_buffer_.length += static_cast<int>(got);
    return got > 0;
}

bool tmf_streamio::fill(size_t wanted) {
    while (buffered() < wanted) {
        if (!refill()) {
            return false;
        }
    }
    return true;
}

// Takes n bytes into `to` (or drops them when it is null): from the buffered bytes first, then
// large remainders straight from the file. Returns the bytes taken.
size_t tmf_streamio::take(uint8_t* to, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (buffered() == 0) {
            if (to != nullptr && n - got >= block_size_) {
                file_offset_ += io_pos_;
                io_buffer_.length = 0;
                io_pos_ = 0;
                const size_t r = std::fread(to + got, 1, n - got, file_);
                file_offset_ += r;
                got += r;
                if (r == 0) {
                    break;
                }
                continue;
            }
            if (!refill()) {
                break;
            }
        }
        const size_t k = std::min(buffered(), n - got);
        if (to != nullptr) {
            std::memcpy(to + got, cursor(), k);
        }
        io_pos_ += k;
        got += k;
    }
    return got;
}

// Looks for "frm " from the cursor on, keeping the last three bytes of each block in case the magic
// straddles two blocks.
int tmf_streamio::resync() {
    trace::line(trace::detail, "tmf[%d]::read::miss sync_header", instance_);
    ++resyncs_;
    size_t from = 1;  // the cursor itself is known not to hold the magic
    for (;;) {
        const uint8_t* p = cursor();
        const size_t n = buffered();
        for (size_t i = from; i + 4 <= n; ++i) {
            if (is_frame_magic(p + i)) {
                io_pos_ += i;
                trace::line(trace::detail, "tmf[%d]::read::re_sync success", instance_);
                return tmf_read_frame;
            }
        }
        if (n > 3) {
            io_pos_ += n - 3;
            from = 0;
        }
        if (!refill()) {
            trace::line(trace::detail, "tmf[%d]::read::re_sync fail", instance_);
            return tmf_read_no_sync;
        }
    }
}

// The file ends here: a clean end, unless a finished header counts more frames than were read.
int tmf_streamio::end_of_frames() {
    if (!unfinished_ && (frames_read_[0] < header_.audio_frames || frames_read_[1] < header_.video_frames ||
                         frames_read_[2] < header_.other_frames)) {
        trace::line(trace::detail, "tmf[%d]::read::frames missing", instance_);
        return tmf_read_truncated;
    }
    return tmf_read_end;
}

uint8_t* tmf_streamio::payload_room(size_t size, bool give_away) {
    const size_t bytes = std::max<size_t>(size, 1);
    if (give_away) {
        return static_cast<uint8_t*>(std::malloc(bytes));
    }
    if (payload_capacity_ < bytes) {
        std::free(payload_block_);
        payload_block_ = static_cast<uint8_t*>(std::malloc(bytes));
        payload_capacity_ = payload_block_ != nullptr ? bytes : 0;
    }
    return payload_block_;
}

int tmf_streamio::read(tmf_frame_header* out, void** data, unsigned headroom, bool give_away) {
    if (file_ == nullptr || writing_ || data == nullptr) {
        return tmf_read_refused;
    }
    if (tail_cut_) {
        return tmf_read_truncated;
    }
    fill(frame_header_size_);
    if (buffered() == 0) {
        return end_of_frames();
    }
    if (buffered() < frame_header_size_) {
        trace::line(trace::detail, "tmf[%d]::read::fread over", instance_);
        return tmf_read_truncated;
    }
    tmf_frame_header h;
    if (!unpack_header(cursor(), &h)) {
        const int found = resync();
        if (found != tmf_read_frame) {
            return found;
        }
        if (!fill(frame_header_size_)) {
            trace::line(trace::detail, "tmf[%d]::read::fread over", instance_);
            return tmf_read_truncated;
        }
        unpack_header(cursor(), &h);
    }
    if (h.frame_length < h.header_size) {
        trace::line(trace::detail, "tmf[%d]::read::framehd error", instance_);
        return tmf_read_bad_frame;
    }
    const uint32_t payload = h.payload_length();
    if (payload > tmf_max_payload) {
        trace::line(trace::detail, "tmf[%d]::read::framehd error, length=%u", instance_, h.frame_length);
        return tmf_read_bad_frame;
    }
    const uint64_t start = file_offset_ + io_pos_;
    if (start + frame_header_size_ + payload > file_size_) {
        trace::line(trace::detail, "tmf[%d]::read::frame past the end, offset=%llu", instance_,
                    static_cast<unsigned long long>(start));
        return tmf_read_truncated;
    }
    // Frames are padded to a multiple of 16 bytes.
    const unsigned pad = header_.version > 1 ? tmf_padding(payload) : 0;
    const size_t frame_bytes = size_t{frame_header_size_} + payload;
    uint8_t* block = nullptr;
    if (!give_away && headroom == 0 && frame_bytes + pad <= static_cast<size_t>(io_buffer_.capacity)) {
        // A frame that fits the read buffer is handed out where it lies, without a copy.
        if (!fill(frame_bytes + pad) && buffered() < frame_bytes) {
            return tmf_read_truncated;
        }
        block = io_buffer_.data + io_pos_ + frame_header_size_;
        const size_t taken = std::min(buffered(), frame_bytes + pad);
        // The payload is whole; a cut in its padding is reported by the next read.
        tail_cut_ = taken < frame_bytes + pad;
        io_pos_ += taken;
    } else {
        block = payload_room(size_t{headroom} + payload, give_away);
        if (block == nullptr) {
            return tmf_read_no_memory;
        }
        io_pos_ += frame_header_size_;
        if (take(block + headroom, payload) != payload) {
            if (give_away) {
                std::free(block);
            }
            return tmf_read_truncated;
        }
        if (take(nullptr, pad) != pad) {
            tail_cut_ = true;
        }
    }
    ++frames_read_[stream_slot(h.stream)];
    if (out != nullptr) {
        *out = h;
    }
    *data = block;
    return tmf_read_frame;
}

}  // namespace zorv
