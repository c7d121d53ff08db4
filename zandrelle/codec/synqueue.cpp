/*
 * Runs a worker thread that takes frames from an ordering queue and hands them to a callback,
 * while producers push from other threads. Both sides share the queue and its flags under one
 * lock, which the worker drops around each delivery. A flush is a request flag: the caller waits
 * until the worker has handed on the held frames or has ended. The exported functions create,
 * flush and destroy the handle, and start must follow construction before anything is delivered.
 */
#include "zandrelle/codec/synqueue.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"

namespace {

// The handle whose worker runs on this thread, if any.
thread_local const synqueue* worker_of_this_thread = nullptr;

using hold = std::lock_guard<zorv::tmc_mutex_type>;

}  // namespace

synqueue::synqueue(unsigned threshold_ms, media_callback callback, void* user)
    : queue_(std::make_unique<zorv::av_syncqueue>()), callback_(callback), user_(user) {
    zorv::prepare_for_open(*queue_, threshold_ms);
}

synqueue::~synqueue() {
    if (thread_) {
        {
            // Clearing the flag under the lock keeps the signal from falling between the worker's
            // test of it and its wait.
            hold locked(lock_);
            running_ = false;
            wake_.signal();
        }
        thread_.reset();  // joins
    }
    if (queue_) {
        queue_->clear();
        queue_.reset();
    }
}

void synqueue::start() {
    // Set before the thread exists, since a worker that found it false would leave its loop at
    // once.
    running_ = true;
    try {
        thread_ = std::make_unique<zorv::tmc_thread_type>(&synqueue::worker, this, 0, 0, 0, -1);
    } catch (...) {
        running_ = false;
        throw;
    }
}

int synqueue::push(media_frame* frame) {
    hold locked(lock_);
    const int result = queue_->push(frame, zorv::trace::detail);
    // Without a signal the worker still tries again when its timed wait runs out.
    if (result == 1 && queue_->cursor() > 0) {
        wake_.signal();
    }
    return result;
}

int synqueue::flush() {
    // Tested before any lock is taken: only the worker can complete a flush, so waiting here would
    // never end.
    if (worker_of_this_thread == this) {
        return ZORV_SYNQUEUE_IN_CALLBACK;
    }
    // Taken before the queue lock and kept through the wait, so the count read at the end belongs
    // to this caller's flush.
    hold one_flush(flush_lock_);
    hold locked(lock_);
    if (worker_ended_) {
        return ZORV_SYNQUEUE_WORKER_ENDED;
    }
    flush_pending_ = true;
    wake_.signal();
    while (flush_pending_ && !worker_ended_) {
        flushed_.wait(lock_);
    }
    // A request still pending here means the worker ended before completing the pass.
    return flush_pending_ ? ZORV_SYNQUEUE_WORKER_ENDED : flush_count_;
}

void synqueue::worker(void* argument, std::atomic<unsigned>*, int) { static_cast<synqueue*>(argument)->run(); }

// Marks the worker's end, however it ends (a callback that throws ends it), so a flush waiting for
// it returns. Runs with the lock free: frames are delivered outside it.
class synqueue::worker_end_mark {
public:
    explicit worker_end_mark(synqueue& q) : q_(q) {}
    ~worker_end_mark() {
        hold locked(q_.lock_);
        q_.worker_ended_ = true;
        q_.flushed_.signal();
    }
    worker_end_mark(const worker_end_mark&) = delete;
    worker_end_mark& operator=(const worker_end_mark&) = delete;

private:
    synqueue& q_;
};

void synqueue::run() {
    const worker_end_mark end_mark(*this);
    worker_of_this_thread = this;
    lock_.lock();
    while (running_) {
        if (flush_pending_) {
            flush_held();
            continue;
        }
        // Loops without sleeping until nothing is releasable, retesting stop and flush between
        // frames.
        if (media_frame* frame = queue_->pop()) {
            lock_.unlock();
            deliver(frame);
            lock_.lock();
            continue;
        }
        timespec deadline{};
        zorv::make_abs_timeout(&deadline, idle_wait_ms);
        wake_.timed_wait(lock_, deadline);
    }
    lock_.unlock();
    worker_of_this_thread = nullptr;
}

// Bounded by what is held when the flush begins, so producers that go on pushing cannot keep it going.
void synqueue::flush_held() {
    // With 3 frames held and 2 more pushed during the deliveries, at most 3 are taken and the rest
    // stay queued.
    const size_t held = queue_->held();
    int count = 0;
    for (size_t i = 0; i < held; ++i) {
        media_frame* frame = queue_->pop_held();
        if (frame == nullptr) {
            break;
        }
        lock_.unlock();
        deliver(frame);
        lock_.lock();
        ++count;
    }
    // Skipped when a callback throws, which leaves the request pending and tells the waiting flush
    // that it failed.
    flush_count_ = count;
    flush_pending_ = false;
    flushed_.signal();
}

// Without the lock: a slow callback never blocks the producers. The result is ignored. The frame
// is freed also when the callback throws (which ends the worker).
void synqueue::deliver(media_frame* frame) {
    // The frame and its payload last only until the callback returns, so a callback that needs
    // them later must copy them.
    const std::unique_ptr<media_frame, void (*)(media_frame*)> delivered(frame, &zorv::free_queued_frame);
    if (callback_ != nullptr) {
        if (frame->media_type == 2) {
            callback_(MEDIA_CALLBACK_ENCODED_VIDEO, user_, 0, nullptr, frame);
        } else {
            zorv_word info[AUDIO_FRAME_INFO_WORDS] = {};
            info[AUDIO_FRAME_INFO_RESERVED] = 1;
            info[AUDIO_FRAME_INFO_STAMP_MS] = zorv::stamp_ms(frame->pts, frame->timescale);
            uint8_t* data = frame->payload != nullptr ? frame->payload + frame->offset : nullptr;
            callback_(MEDIA_CALLBACK_ENCODED_AUDIO, user_, static_cast<int>(frame->size), data, info);
        }
    }
}

namespace zorv {

int synqueue_push(synqueue* queue, media_frame* frame) {
    if (queue == nullptr) {
        free_queued_frame(frame);
        return -1;
    }
    return queue->push(frame);
}

}  // namespace zorv

ZORV_API synqueue* zorv_open_synqueue(unsigned threshold_ms, media_callback callback, void* user) {
    return zorv::guard_export<synqueue*>(__func__, nullptr, [&] {
        // If start throws, the unique_ptr destroys the handle, whose destructor skips the join
        // because no thread was stored.
        auto handle = std::make_unique<synqueue>(threshold_ms, callback, user);
        handle->start();
        return handle.release();
    });
}

// Blocks until a callback in progress returns, because the destructor joins the worker; null does
// nothing.
ZORV_API void zorv_stop_synqueue(synqueue* handle) { delete handle; }

ZORV_API int zorv_flush_synqueue(synqueue* handle) {
    if (handle == nullptr) {
        return ZORV_SYNQUEUE_NULL_HANDLE;
    }
    return handle->flush();
}
