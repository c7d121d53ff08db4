// pitcure_binder and its exports, zorv_miscopera2 (operation 3) and zorv_stop_binder.
#include "zandrelle/codec/pitcure_binder.h"

#include <cstdlib>
#include <new>

#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"

namespace zorv {

pitcure_binder::pitcure_binder(int capacity) : capacity_(capacity > 0 ? capacity : binder_default_capacity) {
    trace::block scope(trace::lifecycle, "new pitcure_binder {");
}

pitcure_binder::~pitcure_binder() {
    trace::block scope(trace::lifecycle, "del pitcure_binder {");
    // The decoder is stopped before the queue is emptied. Its pointer is the sole sign that one is
    // open, so it is cleared too.
    if (decoder_ != nullptr) {
        zorv_stop_videodecoder(decoder_);
        decoder_ = nullptr;
    }
    queue_lock_.lock();
    // The queue owns its pictures: release_av_picture is called on the record, then the record
    // itself goes to free, so whatever is queued must come from malloc.
    for (av_picture* picture : pictures_) {
        release_av_picture(picture);
        std::free(picture);
    }
    // Swapping with an empty temporary drops the freed pointers and the deque's storage while the
    // lock is still held.
    std::deque<av_picture*>().swap(pictures_);
    queue_lock_.unlock();
}

// Opens and configures the decoder once; a second call leaves it alone and returns 0, which
// callers testing for a negative result take as success.
int pitcure_binder::init(zorv_word* reader) {
    if (decoder_ != nullptr) {
        return binder_already_open;
    }
    decoder_ = zorv_open_videodecoder(STREAM_TYPE_H264);
    if (decoder_ == nullptr) {
        trace::line(trace::lifecycle, "pitcure_binder::init::zorv_open_videodecoder fail");
        return binder_no_decoder;
    }
    if (zorv_init_videodecoder(decoder_, 1, reader) < 0) {
        trace::line(trace::lifecycle, "pitcure_binder::init::zorv_init_videodecoder fail");
        // Clearing the pointer after the stop keeps the destructor from stopping the same decoder
        // twice and lets init be called again.
        zorv_stop_videodecoder(decoder_);
        decoder_ = nullptr;
        return binder_refused;
    }
    trace::line(trace::lifecycle, "pitcure_binder::init success");
    return binder_opened;
}

}  // namespace zorv

ZORV_API void* zorv_miscopera2(int operation, int /*ignored*/, int capacity, zorv_word* reader) {
    if (operation != ZORV_MISCOPERA2_BIND_DECODER || reader == nullptr) {
        return nullptr;
    }
    return zorv::guard_export<void*>(__func__, nullptr, [=]() -> void* {
        auto* binder = new (std::nothrow) zorv::pitcure_binder(capacity);
        if (binder == nullptr) {
            return nullptr;
        }
        // Failures are the negative results. The destructor copes with a binder that has no
        // decoder, so a plain delete is enough at this point.
        if (binder->init(reader) < 0) {
            delete binder;
            return nullptr;
        }
        return binder;
    });
}

// Takes a handle from zorv_miscopera2, once; null does nothing, as delete ignores it.
ZORV_API void zorv_stop_binder(void* binder) {
    zorv::guard_export<int>(__func__, 0, [binder]() {
        delete static_cast<zorv::pitcure_binder*>(binder);
        return 0;
    });
}
