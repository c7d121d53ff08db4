// The window model's queue beside GAsyncQueue (glib): an empty peek on a thread that shows a
// window, and one message posted by another thread until the owner's peek takes it.
#include <glib.h>

#include <atomic>
#include <thread>

#include "median_ratio.h"
#include "platform/window/messages.h"
#include "platform/window/queue.h"
#include "platform/window/tree.h"

namespace {

namespace win = platform::window;

// The function-local static creates the window once, on the first caller's thread, and both window
// benchmarks share it. Peeking until nothing is left clears what creation queued, so the timed
// loops start from an empty queue.
win::handle shown_window() {
    static const win::handle h = [] {
        win::register_class({"BenchWindow", nullptr, 0, win::cursor_shape::arrow, std::nullopt, false});
        win::create_params p;
        p.class_name = "BenchWindow";
        p.style = win::WS_POPUP | win::WS_VISIBLE;
        p.width = 64;
        p.height = 64;
        const win::handle made = win::create_window(p);
        win::message m;
        while (win::peek_message(m)) win::dispatch_message(m);
        return made;
    }();
    return h;
}

void BM_Window_EmptyPeek(benchmark::State& state) {
    // Called for its effect: this thread must own a window before its peeks are timed.
    shown_window();
    win::message m;
    for (auto _ : state) benchmark::DoNotOptimize(win::peek_message(m));
}
BENCHMARK(BM_Window_EmptyPeek);

void BM_GAsyncQueue_EmptyTryPop(benchmark::State& state) {
    GAsyncQueue* q = g_async_queue_new();
    for (auto _ : state) benchmark::DoNotOptimize(g_async_queue_try_pop(q));
    g_async_queue_unref(q);
}
BENCHMARK(BM_GAsyncQueue_EmptyTryPop);

// A poster thread that posts one message each time it is asked.
template <typename Post>
class poster {
public:
    // thread_ is declared last, so the counters that run() reads are already initialised when the
    // thread starts.
    explicit poster(Post post) : post_(post), thread_([this] { run(); }) {}
    ~poster() {
        stop_ = true;
        thread_.join();
    }
    void ask() { asked_.fetch_add(1, std::memory_order_release); }

private:
    // Spins without sleeping, so no wake-up time enters the measurement. done trails asked_ and
    // rises by one per post: three quick asks still give three posts.
    void run() {
        std::uint64_t done = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            if (asked_.load(std::memory_order_acquire) == done) continue;
            ++done;
            post_();
        }
    }
    Post post_;
    std::atomic<std::uint64_t> asked_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_Window_CrossThreadPostToPeek(benchmark::State& state) {
    const win::handle h = shown_window();
    poster p([h] { win::post_message(h, win::WM_USER + 1, 1, 0); });
    win::message m;
    for (auto _ : state) {
        p.ask();
        // Waiting here before the next ask keeps at most one message in flight.
        while (!win::peek_message(m)) {
        }
    }
}
// Wall time counts, because part of each iteration is spent on the poster's thread.
BENCHMARK(BM_Window_CrossThreadPostToPeek)->UseRealTime();

void BM_GAsyncQueue_CrossThreadPushToTryPop(benchmark::State& state) {
    GAsyncQueue* q = g_async_queue_new();
    // The queue carries pointers and takes no null; the address of item only has to be non-null.
    static int item = 1;
    {
        // The inner scope joins the poster's thread before the queue is unreferenced below.
        poster p([q] { g_async_queue_push(q, &item); });
        for (auto _ : state) {
            p.ask();
            while (g_async_queue_try_pop(q) == nullptr) {
            }
        }
    }
    g_async_queue_unref(q);
}
BENCHMARK(BM_GAsyncQueue_CrossThreadPushToTryPop)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    zorv::bench::median_reporter reporter;
    const int rc = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    zorv::bench::print_ratios(reporter, {
        {"empty peek", "window", "BM_Window_EmptyPeek", "GAsyncQueue", "BM_GAsyncQueue_EmptyTryPop"},
        {"cross-thread post to peek", "window", "BM_Window_CrossThreadPostToPeek", "GAsyncQueue",
         "BM_GAsyncQueue_CrossThreadPushToTryPop"},
    });
    return rc;
}
