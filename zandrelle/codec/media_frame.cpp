/*
 * Resets, frees, shares and clones media_frame records. Ownership is the point to watch: a plain
 * copy shares its blocks with the source, while a clone owns its payload and is given back through
 * release_media_frame.
 */
#include "zandrelle/codec/media_frame.h"

#include <cstdlib>
#include <cstring>

namespace zorv {

media_frame* reset_media_frame(media_frame* frame) {
    if (frame == nullptr) {
        return nullptr;
    }
    *frame = media_frame{};
    frame->timescale = 90;
    return frame;
}

void release_media_frame(media_frame* frame) {
    if (frame == nullptr) {
        return;
    }
    std::free(frame->payload);
    reset_media_frame(frame);
}

void copy_media_frame(media_frame* destination, const media_frame* source) { *destination = *source; }

// Overwrites the destination without freeing it, so a payload it already owns must be released
// first. With offset 4, size 100 and pad 8 the block has 112 bytes and the frame starts at byte 4.
int clone_media_frame(media_frame* destination, const media_frame* source, unsigned pad) {
    *destination = *source;
    destination->extra = nullptr;
    if (source->payload == nullptr) {
        return 0;
    }
    const size_t headroom = source->offset > 0 ? static_cast<size_t>(source->offset) : 0;
    destination->offset = static_cast<int32_t>(headroom);
    const size_t total = headroom + source->size + pad;
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is asked for.
    auto* block = static_cast<uint8_t*>(std::malloc(total > 0 ? total : 1));
    destination->payload = block;
    if (block == nullptr) {
        destination->size = 0;
        return -1;
    }
    std::memcpy(block + headroom, source->payload + headroom, source->size);
    std::memset(block + headroom + source->size, 0, pad);
    return 0;
}

}  // namespace zorv
