// tmf_streamio: the writer and the reader of ".tmf" recordings (layout in tmf_format.h). One object
// is used either for writing (after create) or for reading (after open), never both, on one thread
// at a time.
//
// Writing buffers frames in memory and writes whole blocks; the fixed items, the counters, the
// duration and the item list reach the header only at close, so until then the header is zeros
// after its first eight bytes. A recording cut off before close (a crash) still reads back: such a
// header counts as unfinished and every whole frame in the file is returned.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zandrelle/base/byte_buffer.h"
#include "zandrelle/files/tmf_format.h"

namespace zorv {

// A decoded frame header.
struct tmf_frame_header {
    uint32_t frame_length = 0;  // header size + payload length (padding not counted)
    uint16_t header_size = 0;
    uint8_t one = 0;     // 1
    uint8_t stream = 0;  // 1 audio, 2 video, other values as written
    uint32_t key = 0;
    uint32_t reserved = 0;
    uint32_t pts = 0;  // ms
    uint32_t dts = 0;  // ms
    uint32_t position = 0;  // file offset of the frame's magic / 16

    // Payload bytes of a frame that read returned (0 for an empty frame).
    uint32_t payload_length() const { return frame_length - header_size; }
};

// The fixed part of the header and the item list.
struct tmf_header_info {
    uint8_t version = tmf_version;
    uint32_t header_length = 0;
    uint32_t filesize = 0;           // item 1
    uint32_t duration = 0;           // item 3
    uint32_t frame_header_size = 0;  // item 2
    uint32_t audio_frames = 0;       // item 4
    uint32_t video_frames = 0;       // item 5
    uint32_t other_frames = 0;       // item 6
    header_item_list items;

    // Version 2, every number 0, no items.
    void reset();
};

// Results of tmf_streamio::create.
enum tmf_create_result : int {
    tmf_create_done = 1,
    tmf_create_already_open = 0,  // nothing changed
    tmf_create_failed = -1,       // null path, header length outside 8..512000, or the file cannot be created
};

// Results of tmf_streamio::open.
enum tmf_open_result : int {
    tmf_open_done = 0,
    tmf_open_failed = -1,        // null path, a file already open, cannot be opened, or fewer than 8 bytes
    tmf_open_bad_magic = -2,     // bytes 0-3 are not "tmff"
    tmf_open_bad_length = -3,    // header length outside 8..512000
    tmf_open_short_header = -4,  // the file is shorter than its header length
    tmf_open_bad_item = -5,      // an item of length 0, or one that runs past the header
    tmf_open_bad_fixed_item = -6,  // a fixed item (type 1 to 6) whose length is not 4
    tmf_open_no_frame_header = -7,  // item 2 missing or 0 in a finished header
    tmf_open_bad_frame_header = -8,  // frame header size below 32 or above 512
};

// Results of tmf_streamio::write.
enum tmf_write_result : int {
    tmf_write_flushed = 1,   // at least one block went to the file during the call
    tmf_write_buffered = 0,  // the frame is in memory only
    tmf_write_refused = -1,  // no file open for writing; null data with a length; a payload above tmf_max_payload
    tmf_write_full = -2,     // the frame would put bytes past the file limit; nothing was written
    tmf_write_failed = -3,   // the file could not be written (now or at an earlier call)
};

// Results of tmf_streamio::read. Only tmf_read_end means that the whole recording was read.
enum tmf_read_result : int {
    tmf_read_frame = 1,        // a frame, possibly empty: payload_length() of the header
    tmf_read_end = 0,          // the file ends after its last whole frame
    tmf_read_refused = -1,     // no file open for reading, or a null data pointer
    tmf_read_no_sync = -2,     // no "frm " found before the end of the file
    tmf_read_bad_frame = -3,   // frame length below the header size, or a payload above tmf_max_payload
    tmf_read_truncated = -4,   // the file ends inside a frame, or holds fewer frames than its header counts
    tmf_read_no_memory = -5,   // the payload block could not be allocated
};

class tmf_streamio {
public:
    // instance below 0 takes the next value of a process-wide 16-bit counter. file_limit: the size
    // a written file may reach (tmf_max_file_bytes, what the stored offsets address; smaller values
    // serve tests).
    explicit tmf_streamio(int instance, uint64_t file_limit = tmf_max_file_bytes);
    ~tmf_streamio();
    tmf_streamio(const tmf_streamio&) = delete;
    tmf_streamio& operator=(const tmf_streamio&) = delete;

    // Creates the file ("wb") with a zeroed header of header_length bytes; blocks of `block` bytes
    // (1024 at least).
    int create(const char* path, unsigned block, unsigned header_length);
    // Opens a recording for reading and checks its header; blocks of `block` bytes (1024 at least).
    int open(const char* path, unsigned block);
    // Appends one frame (payload may be empty). Reserved goes to frame header bytes 16-19.
    int write(int stream, uint32_t key, uint32_t reserved, uint32_t pts, uint32_t dts, const void* data,
              unsigned length);
    // Reads the next frame into *out, and into *data a block holding the payload `headroom` bytes
    // after its start. With give_away the block is new (malloc) and the caller frees it; otherwise it
    // is the object's own (the read buffer itself for a frame that fits it), valid until the next
    // read or close.
    int read(tmf_frame_header* out, void** data, unsigned headroom, bool give_away);
    // Writer: rewrites the header, then writes the buffered frames. Closes the file and frees the
    // blocks in every case; safe when nothing is open.
    void close();
    // Writer: writes the item list into the header now, without the fixed items that only close
    // knows, so that a recording cut off before its close still describes its streams. A reader
    // takes such a header for an unfinished one.
    void write_provisional_header();

    bool is_open() const { return file_ != nullptr; }
    bool is_writing() const { return writing_; }
    int instance() const { return instance_; }
    const tmf_header_info& header() const { return header_; }
    // The writer's item list, stored into the header at close.
    header_item_list& items() { return header_.items; }
    // Sum of the payload lengths written.
    uint32_t payload_total() const { return payload_total_; }
    // Reader: the header has no frame-header item (the recording was never closed); it may still
    // hold the stream descriptions written when the streams began.
    bool unfinished() const { return unfinished_; }
    bool diffstamp_mode() const { return diffstamp_mode_; }
    // Reader: an item of type 0 stood where more items followed (a damaged byte); it was skipped.
    bool header_damaged() const { return header_damaged_; }
    // Reader: how often bytes that were no frame had to be skipped to find the next "frm ".
    uint32_t resyncs() const { return resyncs_; }

private:
    // The block size used for a requested one: 1024 bytes at least.
    static unsigned effective_block(unsigned block);

    bool flush(bool final);
    void put(const uint8_t* bytes, size_t n);
    void replaceheader(bool provisional);
    void diffstamp();
    void release();
    int fail_open(int code);
    int measure_file();
    int read_header_block();
    bool zeros_from(size_t at) const;
    int parse_header_items(bool* frame_header_item);
    int take_header_item(uint8_t type, const uint8_t* value, unsigned n, bool* frame_header_item);
    int choose_frame_header_size(bool frame_header_item);
    int start_reading(unsigned block);

    // Reader input.
    size_t buffered() const { return static_cast<size_t>(io_buffer_.length) - io_pos_; }
    const uint8_t* cursor() const { return io_buffer_.data + io_pos_; }
    bool refill();
    bool fill(size_t wanted);
    size_t take(uint8_t* to, size_t n);
    int resync();
    int end_of_frames();
    uint8_t* payload_room(size_t size, bool give_away);

    std::FILE* file_ = nullptr;
    std::vector<uint8_t> header_block_;
    uint8_t* payload_block_ = nullptr;  // the reader's own block (malloc)
    size_t payload_capacity_ = 0;
    byte_buffer io_buffer_;  // writer: bytes not yet written; reader: bytes read ahead
    size_t io_pos_ = 0;      // reader: bytes of io_buffer_ already taken
    tmf_header_info header_;
    std::string path_;
    bool writing_ = false;
    bool diffstamp_mode_ = false;
    bool failed_ = false;      // writer: a write to the file fell short
    bool unfinished_ = false;  // reader
    bool tail_cut_ = false;    // reader: the last frame's padding was cut off
    bool header_damaged_ = false;  // reader
    uint32_t resyncs_ = 0;         // reader
    uint64_t file_offset_ = 0;  // file offset of io_buffer_'s first byte
    uint64_t file_limit_;
    uint64_t file_size_ = 0;  // reader
    int instance_;
    unsigned block_size_ = 262144;
    unsigned frame_header_size_ = tmf_frame_header_size;
    uint32_t min_stamp_ = 0;
    uint32_t max_stamp_ = 0;
    uint32_t payload_total_ = 0;
    uint32_t audio_base_pts_ = 0;
    uint32_t video_base_pts_ = 0;
    uint32_t frames_read_[3] = {0, 0, 0};  // reader: audio, video, other
};

}  // namespace zorv
