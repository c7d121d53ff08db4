// Push-to-callback latency of the synchronising queue against a plain handoff: a mutex, a condition
// variable, a deque and a worker thread that calls the callback, which is the least any queue with
// its own delivery thread can cost. The producer pushes one frame and waits until one is delivered.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "zandrelle/codec/av_syncqueue.h"
#include "zandrelle/codec/synqueue.h"

namespace {

media_frame* video_frame(int64_t ms) {
    auto* f = static_cast<media_frame*>(std::calloc(1, sizeof(media_frame)));
    f->media_type = 2;
    f->timescale = 90;
    f->pts = f->dts = ms * 90 + 1;
    f->size = 1024;
    f->payload = static_cast<uint8_t*>(std::malloc(32 + 1024));
    f->offset = 32;
    return f;
}

struct counter {
    std::atomic<uint64_t> delivered{0};
    static int callback(int, void* user, int, void*, void*) {
        static_cast<counter*>(user)->delivered.fetch_add(1, std::memory_order_release);
        return 0;
    }
    void wait_beyond(uint64_t n) const {
        while (delivered.load(std::memory_order_acquire) <= n) {
            std::this_thread::yield();
        }
    }
};

void BM_Synqueue_PushToCallback(benchmark::State& state) {
    counter c;
    synqueue* q = zorv_open_synqueue(0, &counter::callback, &c);  // video releases from its first frame
    int64_t ms = 0;
    zorv::synqueue_push(q, video_frame(ms++));  // begins releasing; held as the queue's depth
    for (auto _ : state) {
        const uint64_t before = c.delivered.load(std::memory_order_acquire);
        zorv::synqueue_push(q, video_frame(40 * ms++));
        c.wait_beyond(before);
    }
    zorv_stop_synqueue(q);
}
BENCHMARK(BM_Synqueue_PushToCallback)->UseRealTime();

// The peer: one lock, one condition variable, one deque, delivery without the lock.
class plain_handoff {
public:
    plain_handoff(media_callback callback, void* user)
        : callback_(callback), user_(user), worker_([this] { run(); }) {}
    ~plain_handoff() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            running_ = false;
        }
        wake_.notify_one();
        worker_.join();
        for (media_frame* f : frames_) {
            zorv::free_queued_frame(f);
        }
    }
    void push(media_frame* frame) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            frames_.push_front(frame);
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (running_) {
            if (frames_.empty()) {
                wake_.wait(hold);
                continue;
            }
            media_frame* f = frames_.back();
            frames_.pop_back();
            hold.unlock();
            callback_(18, user_, 0, nullptr, f);
            zorv::free_queued_frame(f);
            hold.lock();
        }
    }

    media_callback callback_;
    void* user_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<media_frame*> frames_;
    bool running_ = true;
    std::thread worker_;
};

void BM_PlainHandoff_PushToCallback(benchmark::State& state) {
    counter c;
    plain_handoff q(&counter::callback, &c);
    int64_t ms = 0;
    for (auto _ : state) {
        const uint64_t before = c.delivered.load(std::memory_order_acquire);
        q.push(video_frame(40 * ms++));
        c.wait_beyond(before);
    }
}
BENCHMARK(BM_PlainHandoff_PushToCallback)->UseRealTime();

}  // namespace
