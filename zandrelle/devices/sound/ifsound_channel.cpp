/*
 * Counts references from the creator's one and deletes the channel at zero; the base buffer layout
 * is settled once.
 */
#include "zandrelle/devices/sound/ifsound_channel.h"

namespace zorv::devices {

int ifsound_channel::AddRef() { return ++references_; }

int ifsound_channel::Release() {
    // Testing the decremented value, not a second read, lets just one releasing thread see zero.
    const int left = --references_;
    if (left == 0) {
        delete this;
    }
    return left;
}

int ifsound_channel::query(const char* id, if_unknow** out) {
    if (id == nullptr || out == nullptr) {
        return -1;
    }
    AddRef();
    *out = this;
    return 1;
}

void ifsound_channel::set_buffer(int block_size, int block_count) {
    if (block_count_ != 0) {
        return;
    }
    block_size_ = block_size;
    block_count_ = block_count;
}

}  // namespace zorv::devices
