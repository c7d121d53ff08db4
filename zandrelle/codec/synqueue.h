// The synchronising queue's handle (the opaque `synqueue` of zorv.h): the ordering state under one
// lock, and a worker thread that takes frames out in time order and hands each to the caller's
// callback, without the lock, as type 18 (video, the frame as info) or 17 (audio, the payload with an
// audio_frame_info).
//
// Producers push through synqueue_push; the worker sleeps on a condition variable that a releasing
// push signals, at most idle_wait_ms at a time. Push and flush must not overlap the handle's
// destruction (zorv_stop_synqueue).
#pragma once

#include <memory>

#include "zandrelle/base/threads.h"
#include "zandrelle/codec/av_syncqueue.h"
#include "zorv.h"

struct synqueue {
public:
    static constexpr unsigned idle_wait_ms = 50;

    // The handle with its queue set up for the threshold; no worker yet. Throws std::bad_alloc.
    synqueue(unsigned threshold_ms, media_callback callback, void* user);
    // Stops the worker (joined before anything is freed) and frees every frame still held, delivering
    // none of them.
    ~synqueue();
    synqueue(const synqueue&) = delete;
    synqueue& operator=(const synqueue&) = delete;

    // Starts the worker; throws zorv::tmc_exception_type when the thread cannot be created.
    void start();

    // Locks, pushes at trace level 3, wakes the worker when the push made a frame releasable, unlocks.
    // Owns the frame whatever the result; the result is av_syncqueue::push's.
    int push(media_frame* frame);

    // Has the worker hand on every frame held now, in the pop rule's order, whatever the credit and
    // also during the pre-roll, and returns once it did: the number of frames taken out. -2 when
    // called on the worker's own thread (from the callback), which would wait on itself; -3 when the
    // worker has ended (a callback threw), at once rather than waiting for it.
    int flush();

private:
    class worker_end_mark;
    static void worker(void* argument, std::atomic<unsigned>* flags, int value);
    void run();
    void flush_held();  // on the worker, lock held
    void deliver(media_frame* frame);

    zorv::tmc_mutex_type lock_;  // guards everything below but the callback and user
    std::unique_ptr<zorv::av_syncqueue> queue_;
    bool running_ = false;
    media_callback callback_;
    void* user_;
    std::unique_ptr<zorv::tmc_thread_type> thread_;

    zorv::tmc_cond_type wake_;     // a frame became releasable, a flush is asked, or stop
    zorv::tmc_cond_type flushed_;  // a flush pass ended
    zorv::tmc_mutex_type flush_lock_;  // one flush at a time
    bool flush_pending_ = false;
    int flush_count_ = 0;
    bool worker_ended_ = false;
};

namespace zorv {

// For the encoders: pushes an encoded frame (malloc'd record and payload) into the queue at trace
// level 3 under its lock. The queue owns the frame whatever the result; a null queue frees it and
// gives -1.
int synqueue_push(synqueue* queue, media_frame* frame);

}  // namespace zorv
