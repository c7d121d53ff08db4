#include "zandrelle/files/tmf_streamio.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "zandrelle/base/byte_reader.h"
#include "zandrelle/base/byte_sink.h"
#include "zandrelle/base/trace.h"

namespace zorv {
namespace {

std::atomic<uint16_t> instance_counter{0};

constexpr unsigned min_block = 1024;
// Room in io_buffer beyond two blocks: a frame header and a padding run arrive between flushes.
constexpr unsigned io_slack = 64;
// A header rewrite needs this much for one numeric item.
constexpr unsigned numeric_item_bytes = 2 + tmf_numeric_item_bytes;
constexpr uint8_t pad_block[tmf_alignment] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

unsigned effective_block(unsigned block) { return block <= min_block ? min_block : block; }

void pack_header(const tmf_frame_header& h, uint8_t* out) {
    byte_sink s(out, tmf_frame_header_size);
    s.bytes(tmf_frame_magic, 4);
    s.wb32(h.frame_length);
    s.wb16(h.header_size);
    s.w8(h.one);
    s.w8(h.stream);
    s.wb32(h.key);
    s.wb32(h.reserved);
    s.wb32(h.pts);
    s.wb32(h.dts);
    s.wb32(h.position);
}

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

bool tmf_item_number(const byte_buffer& item, uint32_t* value) {
    if (item.data == nullptr || item.length < 1 || item.length > 4) {
        return false;
    }
    uint32_t v = 0;
    for (int i = 0; i < item.length; ++i) {
        v = (v << 8) | item.data[i];
    }
    *value = v;
    return true;
}

void tmf_header_info::reset() {
    version = tmf_version;
    header_length = 0;
    filesize = 0;
    duration = 0;
    frame_header_size = 0;
    audio_frames = 0;
    video_frames = 0;
    other_frames = 0;
    items.clear();
}

tmf_streamio::tmf_streamio(int instance, uint64_t file_limit)
    : file_limit_(file_limit),
      instance_(instance >= 0 ? instance : static_cast<uint16_t>(instance_counter.fetch_add(1) + 1)) {
    char text[64];
    std::snprintf(text, sizeof text, "new tmf_streamio[%d] {", instance_);
    trace::block b(trace::detail, text);
}

tmf_streamio::~tmf_streamio() {
    char text[64];
    std::snprintf(text, sizeof text, "del tmf_streamio[%d] {", instance_);
    trace::block b(trace::lifecycle, text);
    close();
}

void tmf_streamio::release() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::free(payload_block_);
    payload_block_ = nullptr;
    payload_capacity_ = 0;
    std::free(io_buffer_.data);
    io_buffer_.data = nullptr;
    io_buffer_.capacity = 0;
    io_buffer_.length = 0;
    io_pos_ = 0;
    header_block_.clear();
    header_block_.shrink_to_fit();
    header_.reset();
    writing_ = false;
    unfinished_ = false;
    tail_cut_ = false;
}

// ---- writing ----------------------------------------------------------------------------------

int tmf_streamio::create(const char* path, unsigned block, unsigned header_length) {
    if (file_ != nullptr) {
        return tmf_create_already_open;
    }
    const char* shown = path != nullptr ? path : "";
    if (path != nullptr && header_length >= tmf_min_header_length && header_length <= tmf_max_header_length) {
        file_ = std::fopen(path, "wb");
    }
    if (file_ == nullptr) {
        trace::line(trace::lifecycle, "tmf[%d]::create<%s> fail", instance_, shown);
        return tmf_create_failed;
    }
    path_ = path;
    failed_ = false;
    diffstamp_mode_ = false;
    payload_total_ = 0;
    min_stamp_ = max_stamp_ = 0;
    audio_base_pts_ = video_base_pts_ = 0;
    header_.reset();
    header_.header_length = header_length;
    header_.frame_header_size = tmf_frame_header_size;
    block_size_ = effective_block(block);
    file_offset_ = header_length;
    trace::line(trace::lifecycle, "tmf[%d]::create<%s> success, block=%u", instance_, shown, block_size_ / 1024);

    if (io_buffer_.reserve(block_size_, block_size_ + io_slack) != 0) {
        trace::line(trace::lifecycle, "tmf[%d]::create<%s> fail, no memory", instance_, shown);
        release();
        return tmf_create_failed;
    }
    io_buffer_.length = 0;
    header_block_.assign(header_length, 0);
    byte_sink s(header_block_.data(), header_block_.size());
    s.bytes(tmf_magic, 4);
    s.w8(tmf_version);
    s.wb24(header_length);
    writing_ = true;  // only now: an allocation that failed above leaves nothing to complete at close
    put(header_block_.data(), header_block_.size());
    return tmf_create_done;
}

void tmf_streamio::put(const uint8_t* bytes, size_t n) {
    if (failed_ || n == 0) {
        return;
    }
    if (std::fwrite(bytes, 1, n, file_) != n) {
        failed_ = true;
        trace::line(trace::lifecycle, "tmf[%d]::write<%s> fail, offset=%llu", instance_, path_.c_str(),
                    static_cast<unsigned long long>(file_offset_));
    }
}

bool tmf_streamio::flush(bool final) {
    bool wrote = false;
    const auto length = static_cast<unsigned>(io_buffer_.length);
    if (final) {
        if (length > 0) {
            put(io_buffer_.data, length);
            file_offset_ += length;
            io_buffer_.length = 0;
            wrote = true;
        }
        if (std::fflush(file_) != 0 && !failed_) {
            failed_ = true;
            trace::line(trace::lifecycle, "tmf[%d]::flush<%s> fail", instance_, path_.c_str());
        }
    } else if (length >= block_size_) {
        put(io_buffer_.data, block_size_);
        file_offset_ += block_size_;
        std::memmove(io_buffer_.data, io_buffer_.data + block_size_, length - block_size_);
        io_buffer_.length = static_cast<int>(length - block_size_);
        wrote = true;
    }
    header_.filesize = static_cast<uint32_t>(file_offset_);
    return wrote;
}

void tmf_streamio::diffstamp() {
    if (diffstamp_mode_ || audio_base_pts_ == 0 || video_base_pts_ == 0) {
        return;
    }
    const uint32_t gap = audio_base_pts_ > video_base_pts_ ? audio_base_pts_ - video_base_pts_
                                                           : video_base_pts_ - audio_base_pts_;
    if (gap > 8000) {
        diffstamp_mode_ = true;
        trace::line(trace::lifecycle, "tmf[%d]::open diffstamp mode!", instance_);
    }
}

int tmf_streamio::write(int stream, uint32_t key, uint32_t reserved, uint32_t pts, uint32_t dts, const void* data,
                        unsigned length) {
    if (file_ == nullptr || !writing_ || (data == nullptr && length > 0)) {
        return tmf_write_refused;
    }
    if (failed_) {
        return tmf_write_failed;
    }
    // The whole frame must end within the limit, so that item 1 and every position field hold it.
    const uint64_t start = file_offset_ + static_cast<unsigned>(io_buffer_.length);
    const uint64_t frame_bytes = uint64_t{tmf_frame_header_size} + length + tmf_padding(length);
    if (start + frame_bytes > file_limit_) {
        trace::line(trace::lifecycle, "tmf[%d]::write::file limit, offset=%llu, frame=%llu", instance_,
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(frame_bytes));
        return tmf_write_full;
    }
    if (length > tmf_max_payload) {
        trace::line(trace::lifecycle, "tmf[%d]::write::frame too long, length=%u", instance_, length);
        return tmf_write_refused;
    }

    if (min_stamp_ == 0 || pts < min_stamp_) {
        min_stamp_ = pts;
    }
    if (pts > max_stamp_) {
        max_stamp_ = pts;
    }
    const auto stream_byte = static_cast<uint8_t>(stream);
    if (stream_byte == tmf_stream_audio) {
        if (header_.audio_frames == 0) {
            audio_base_pts_ = pts;
            trace::line(trace::detail, "tmf[%d]::audio_basetimer=%u", instance_, pts);
            diffstamp();
        }
        ++header_.audio_frames;
    } else if (stream_byte == tmf_stream_video) {
        if (header_.video_frames == 0) {
            video_base_pts_ = pts;
            trace::line(trace::detail, "tmf[%d]::video_basetimer=%u", instance_, pts);
            diffstamp();
        }
        ++header_.video_frames;
    } else {
        ++header_.other_frames;
    }
    payload_total_ += length;

    tmf_frame_header h;
    h.frame_length = tmf_frame_header_size + length;
    h.header_size = tmf_frame_header_size;
    h.one = 1;
    h.stream = stream_byte;
    h.key = key;
    h.reserved = reserved;
    h.pts = pts;
    h.dts = dts;
    h.position = static_cast<uint32_t>(start / tmf_alignment);
    uint8_t packed[tmf_frame_header_size];
    pack_header(h, packed);
    // Between calls io_buffer_ holds less than a block and one frame's overhead, and a call adds at
    // most a block before it flushes; the room made at create (two blocks and the slack) is enough,
    // so these appends never reallocate.
    io_buffer_.write_at(packed, sizeof packed, static_cast<unsigned>(io_buffer_.length));

    bool wrote = false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    unsigned left = length;
    while (left > 0) {
        wrote |= flush(false);
        const unsigned piece = std::min(block_size_, left);
        io_buffer_.write_at(bytes, piece, static_cast<unsigned>(io_buffer_.length));
        bytes += piece;
        left -= piece;
    }
    const unsigned pad = tmf_padding(length);
    if (pad > 0) {
        io_buffer_.write_at(pad_block, pad, static_cast<unsigned>(io_buffer_.length));
    }
    // Also after an unpadded frame, so that runs of empty frames cannot pile up.
    wrote |= flush(false);
    if (failed_) {
        return tmf_write_failed;
    }
    return wrote ? tmf_write_flushed : tmf_write_buffered;
}

void tmf_streamio::write_provisional_header() {
    if (file_ != nullptr && writing_) {
        replaceheader(true);
    }
}

void tmf_streamio::replaceheader(bool provisional) {
    const unsigned length = header_.header_length;
    std::fill(header_block_.begin() + tmf_header_prefix, header_block_.end(), 0);
    byte_sink s(header_block_.data() + tmf_header_prefix, length - tmf_header_prefix);
    bool overflow = false;
    auto fits = [&](unsigned n) {
        if (!overflow && 2 + n > s.left()) {
            overflow = true;
            trace::line(trace::detail, "tmf[%d]::replaceheader::tlv overflow", instance_);
        }
        return !overflow;
    };
    auto number = [&](unsigned type, uint32_t value) {
        if (fits(tmf_numeric_item_bytes)) {
            s.w8(type);
            s.w8(tmf_numeric_item_bytes);
            s.wb32(value);
        }
    };
    if (!provisional) {
        number(tmf_item_filesize, header_.filesize);
        number(tmf_item_frame_header, header_.frame_header_size);
        if (max_stamp_ > min_stamp_) {
            header_.duration = max_stamp_ - min_stamp_;
            number(tmf_item_duration, header_.duration);
        }
        number(tmf_item_audio_frames, header_.audio_frames);
        number(tmf_item_video_frames, header_.video_frames);
        number(tmf_item_other_frames, header_.other_frames);
    }
    for (const auto& item : header_.items) {
        if (overflow) {
            break;
        }
        if (item == nullptr || item->tag < tmf_first_list_item || item->tag > 255) {
            continue;
        }
        const bool has_bytes = item->data != nullptr && item->length > 0;
        if (has_bytes && static_cast<unsigned>(item->length) > tmf_max_item_bytes) {
            // One length byte cannot describe it; the items after it are kept.
            trace::line(trace::detail, "tmf[%d]::replaceheader::tlv too long, type=%d, length=%d", instance_,
                        item->tag, item->length);
            continue;
        }
        if (has_bytes) {
            if (fits(static_cast<unsigned>(item->length))) {
                s.w8(static_cast<uint32_t>(item->tag));
                s.w8(static_cast<uint32_t>(item->length));
                s.bytes(item->data, static_cast<size_t>(item->length));
            }
        } else if (!tmf_is_bytes_item(item->tag)) {
            // An empty byte string (an SPS not captured yet) is left out rather than stored as a 0.
            number(static_cast<unsigned>(item->tag), static_cast<uint32_t>(item->value));
        }
    }
    if (!failed_) {
        if (fseeko(file_, 0, SEEK_SET) != 0) {
            failed_ = true;
        }
        put(header_block_.data(), header_block_.size());
        if (!failed_ && fseeko(file_, static_cast<off_t>(file_offset_), SEEK_SET) != 0) {
            failed_ = true;
        }
        if (!failed_ && std::fflush(file_) != 0) {
            failed_ = true;
        }
    }
}

void tmf_streamio::close() {
    if (file_ != nullptr && writing_) {
        replaceheader(false);
        flush(true);
        if (failed_) {
            trace::line(trace::lifecycle, "tmf[%d]::close<%s> incomplete", instance_, path_.c_str());
        }
    }
    release();
}

// ---- reading ----------------------------------------------------------------------------------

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
    if (fseeko(file_, 0, SEEK_END) != 0) {
        return fail_open(tmf_open_failed);
    }
    const off_t size = ftello(file_);
    if (size < 0 || fseeko(file_, 0, SEEK_SET) != 0) {
        return fail_open(tmf_open_failed);
    }
    file_size_ = static_cast<uint64_t>(size);

    uint8_t prefix[tmf_header_prefix];
    if (std::fread(prefix, 1, sizeof prefix, file_) != sizeof prefix) {
        return fail_open(tmf_open_failed);
    }
    if (std::memcmp(prefix, tmf_magic, 4) != 0) {
        return fail_open(tmf_open_bad_magic);
    }
    const uint8_t version = prefix[4];
    const uint32_t length = rb24(prefix + 5);
    if (length < tmf_min_header_length || length > tmf_max_header_length) {
        return fail_open(tmf_open_bad_length);
    }
    if (length > file_size_) {
        return fail_open(tmf_open_short_header);
    }
    header_block_.assign(prefix, prefix + sizeof prefix);
    header_block_.resize(length);
    const size_t rest = length - sizeof prefix;
    if (std::fread(header_block_.data() + sizeof prefix, 1, rest, file_) != rest) {
        return fail_open(tmf_open_short_header);
    }
    header_.reset();
    header_.version = version;
    header_.header_length = length;

    bool frame_header_item = false;
    size_t at = tmf_header_prefix;
    while (length - at >= 2) {
        const uint8_t type = header_block_[at];
        if (type == tmf_item_end) {
            break;
        }
        const unsigned n = header_block_[at + 1];
        if (n == 0 || n + 2 > length - at) {
            return fail_open(tmf_open_bad_item);
        }
        const uint8_t* value = header_block_.data() + at + 2;
        if (type < tmf_first_list_item) {
            if (n != tmf_numeric_item_bytes) {
                return fail_open(tmf_open_bad_fixed_item);
            }
            const uint32_t v = rb32(value);
            switch (type) {
                case tmf_item_filesize: header_.filesize = v; break;
                case tmf_item_frame_header:
                    header_.frame_header_size = v;
                    frame_header_item = true;
                    break;
                case tmf_item_duration: header_.duration = v; break;
                case tmf_item_audio_frames: header_.audio_frames = v; break;
                case tmf_item_video_frames: header_.video_frames = v; break;
                default: header_.other_frames = v; break;
            }
        } else {
            auto item = std::make_unique<byte_buffer>(type);
            if (item->write_at(value, n, 0) < 0) {
                return fail_open(tmf_open_failed);
            }
            header_.items.push_back(std::move(item));
        }
        at += 2 + n;
    }

    // Close always writes the frame-header item: without it the recording was never closed (its
    // header is empty, or holds only the stream descriptions), and its frames use the size written.
    unfinished_ = !frame_header_item;
    unsigned frame_header = header_.frame_header_size;
    if (unfinished_) {
        trace::line(trace::detail, "tmf[%d]::open<%s> unfinished header", instance_, path);
        frame_header = tmf_frame_header_size;
    } else if (frame_header == 0) {
        return fail_open(tmf_open_no_frame_header);
    }
    if (version == 1) {
        frame_header = tmf_frame_header_size;
    }
    if (frame_header > tmf_max_frame_header_size || frame_header < tmf_min_frame_header_size) {
        trace::line(trace::lifecycle, "tmf[%d]::open::frmhsize error, frmhsize=%u", instance_, frame_header);
        return fail_open(tmf_open_bad_frame_header);
    }
    frame_header_size_ = frame_header;

    file_offset_ = length;
    block_size_ = effective_block(block);
    trace::line(trace::lifecycle, "tmf[%d]::open<%s> success, v=%u, block=%u", instance_, path, version,
                block_size_ / 1024);
    if (io_buffer_.reserve(block_size_, block_size_ + tmf_max_frame_header_size) != 0) {
        return fail_open(tmf_open_failed);
    }
    io_buffer_.length = 0;
    io_pos_ = 0;
    tail_cut_ = false;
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
    uint8_t* block = payload_room(size_t{headroom} + payload, give_away);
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
    if (header_.version > 1) {
        // Frames are padded to a multiple of 16 bytes.
        const unsigned pad = tmf_padding(payload);
        if (take(nullptr, pad) != pad) {
            // The payload is whole; the cut is reported by the next read.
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
