// tmf_streamio, the writing half: create, write, the header rewrites and close.
#include <algorithm>
#include <cstring>

#include "zandrelle/base/byte_sink.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/files/tmf_streamio.h"

namespace zorv {
namespace {

// Room in io_buffer beyond two blocks: a frame header and a padding run arrive between flushes.
constexpr unsigned io_slack = 64;
// write copies the first tmf_padding(length) bytes of this block behind a payload, so that padding
// must not exceed tmf_alignment.
constexpr uint8_t pad_block[tmf_alignment] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The order of these calls is the order on disk. They write 4, 4, 2, 1 and 1 bytes and then five
// 32-bit fields, 32 bytes together, so a new field needs a larger tmf_frame_header_size and
// changes what readers must expect.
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

}  // namespace

// An open file is refused without touching its state. A failure after that point leaves the object
// closed, so create can be called again.
int tmf_streamio::create(const char* path, unsigned block, unsigned header_length) {
    if (file_ != nullptr) {
        return tmf_create_already_open;
    }
    const char* shown = path != nullptr ? path : "";
    // The arguments are tested before fopen because mode "wb" empties an existing file; a bad
    // header length therefore leaves the file on disk as it was.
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
    // file_offset_ is where the first byte of io_buffer_ will land, so file_offset_ plus the
    // buffered length is the position of the next frame. It starts past the header, which goes out
    // separately and is not added again.
    file_offset_ = header_length;
    trace::line(trace::lifecycle, "tmf[%d]::create<%s> success, block=%u", instance_, shown, block_size_ / 1024);

    if (io_buffer_.reserve(block_size_, block_size_ + io_slack) != 0) {
        trace::line(trace::lifecycle, "tmf[%d]::create<%s> fail, no memory", instance_, shown);
        release();
        return tmf_create_failed;
    }
    io_buffer_.length = 0;
    // Apart from the magic, version and header length, the header goes out as zeros. That reserves
    // its room, and replaceheader later overwrites it in place.
    header_block_.assign(header_length, 0);
    byte_sink s(header_block_.data(), header_block_.size());
    s.bytes(tmf_magic, 4);
    s.w8(tmf_version);
    s.wb24(header_length);
    writing_ = true;  // only now: an allocation that failed above leaves nothing to complete at close
    put(header_block_.data(), header_block_.size());
    return tmf_create_done;
}

// The first short write sets failed_, and from then on nothing more is written, so no bytes can
// land behind a gap. The offset is left to the callers, which also lets the header go through here
// without moving it.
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

// Without final, at most one whole block goes out and the rest moves to the front: with a block of
// 4096 and 4128 bytes buffered, 4096 are written and 32 stay. With final, the buffer is emptied
// whatever its length and the stdio buffer is flushed too. The result tells whether bytes were
// handed to put, not whether they arrived; failed_ tells that.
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

// A base of 0 counts as not seen yet, so the comparison takes place at the first frame of
// whichever stream starts second. Bases of 1000 and 9001 give a gap of 8001 and turn the mode on,
// while 1000 and 9000 do not. Once on, it stays on until create clears it.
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

// All refusals come before the first change to stamps, counters or buffer, so a frame answered
// with refused or full has left no trace in this recording. A null data pointer is accepted with
// length 0 and stores a frame without payload.
int tmf_streamio::write(int stream, uint32_t key, uint32_t reserved, uint32_t pts, uint32_t dts, const void* data,
                        unsigned length) {
    if (file_ == nullptr || !writing_ || (data == nullptr && length > 0)) {
        return tmf_write_refused;
    }
    if (failed_) {
        return tmf_write_failed;
    }
    // A frame no recording may hold is refused before the limit is looked at: rolling over would
    // not help it.
    if (length > tmf_max_payload) {
        trace::line(trace::lifecycle, "tmf[%d]::write::frame too long, length=%u", instance_, length);
        return tmf_write_refused;
    }
    // The whole frame must end within the limit, so that item 1 and every position field hold it.
    const uint64_t start = file_offset_ + static_cast<unsigned>(io_buffer_.length);
    // The first operand is widened to 64 bits so that the sum cannot wrap before it is compared
    // with the limit.
    const uint64_t frame_bytes = uint64_t{tmf_frame_header_size} + length + tmf_padding(length);
    if (start + frame_bytes > file_limit_) {
        trace::line(trace::lifecycle, "tmf[%d]::write::file limit, offset=%llu, frame=%llu", instance_,
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(frame_bytes));
        return tmf_write_full;
    }

    if (min_stamp_ == 0 || pts < min_stamp_) {
        min_stamp_ = pts;
    }
    if (pts > max_stamp_) {
        max_stamp_ = pts;
    }
    // The low byte alone is stored and also decides the counter, so the counts agree with what a
    // reader finds in the frame headers.
    const auto stream_byte = static_cast<uint8_t>(stream);
    if (stream_byte == tmf_stream_audio) {
        // A count of zero marks the first audio frame, so the base must be taken before the count
        // goes up. The video branch works the same way.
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
    // The stored length covers header and payload but not the padding; a reader has to add the
    // padding to reach the next frame.
    h.frame_length = tmf_frame_header_size + length;
    h.header_size = tmf_frame_header_size;
    h.one = 1;
    h.stream = stream_byte;
    h.key = key;
    h.reserved = reserved;
    h.pts = pts;
    h.dts = dts;
    // Counting in alignment units lets 32 bits reach further than a byte offset would: with an
    // alignment of 16, byte 4096 is stored as 256.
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
    // Flushing before each append keeps the buffer within its reserved room. With a block of 4096,
    // an empty buffer and a 32-byte header, a payload of 10000 goes in as 4096, 4096 and 1808
    // bytes; two blocks are written on the way and 1840 bytes remain before padding.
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

// The item area is rebuilt from zeros, so nothing of a longer earlier version survives, while the
// prefix written by create is kept. A provisional header leaves out the totals, which still change
// as frames arrive, and carries just the listed items.
void tmf_streamio::replaceheader(bool provisional) {
    const unsigned length = header_.header_length;
    std::fill(header_block_.begin() + tmf_header_prefix, header_block_.end(), 0);
    byte_sink s(header_block_.data() + tmf_header_prefix, length - tmf_header_prefix);
    bool overflow = false;
    auto fits = [&](unsigned n) {
        // The 2 stands for the type and length bytes in front of the value. Overflow is sticky:
        // after one item does not fit, a smaller later one is not squeezed in either.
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
        // With a single frame, or with equal stamps throughout, there is no span to store and the
        // duration item is left out.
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
        // Tags below tmf_first_list_item are kept out of the list, and a tag above 255 would not
        // fit its single byte.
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
        // Frames continue at file_offset_, so the file position must return there; otherwise the
        // next flush would overwrite what follows the header.
        if (!failed_ && fseeko(file_, static_cast<off_t>(file_offset_), SEEK_SET) != 0) {
            failed_ = true;
        }
        if (!failed_ && std::fflush(file_) != 0) {
            failed_ = true;
        }
    }
}

// The header rewrite and last flush apply to a file being written, but release runs in every case,
// also after a failed write.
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

}  // namespace zorv
