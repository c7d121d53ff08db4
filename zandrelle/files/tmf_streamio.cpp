/*
 * Handles the start and end of a recording object's life, plus small helpers for header numbers
 * and block sizes. Construction opens no file; that waits for create or open. A failed open ends
 * in release, which leaves the object ready for another open.
 */
#include "zandrelle/files/tmf_streamio.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "zandrelle/base/trace.h"

namespace zorv {
namespace {

std::atomic<uint16_t> instance_counter{0};

constexpr unsigned min_block = 1024;

}  // namespace

bool tmf_item_number(const byte_buffer& item, uint32_t* value) {
    if (item.data == nullptr || item.length < 1 || item.length > 4) {
        return false;
    }
    uint32_t v = 0;
    for (int i = 0; i < item.length; ++i) {
        // Earlier bytes move up as each one arrives: 01 02 gives 1, then 1 * 256 + 2 = 258.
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

// Automatic numbers start at 1 and wrap to 0 after 65535, so they can repeat in a long-running
// process.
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
    // A writer destroyed while still open gets its final header and buffered frames written here.
    close();
}

void tmf_streamio::release() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::free(payload_block_);
    payload_block_ = nullptr;
    // Must drop to 0 with the pointer: payload_room allocates only when the capacity is too small,
    // and would otherwise return null.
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
    header_damaged_ = false;
    tail_cut_ = false;
}


unsigned tmf_streamio::effective_block(unsigned block) { return block <= min_block ? min_block : block; }

}  // namespace zorv
