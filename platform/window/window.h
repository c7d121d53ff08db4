// Window targets and posted messages. A target is the receiving end of posted messages
// {message, wParam, lParam}: any thread posts to it by its handle, the owner (or a test) takes
// them in the order they were posted. A handle of a target that is gone refuses posts, so a worker
// that outlives its window posts into nothing.
//
// Hidden windows are targets with a name that device code creates for what needs a window handle
// and nothing on screen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::window {

// Names a window target; 0 names none. Handles are never reused within a process.
using handle = std::uintptr_t;
inline constexpr handle no_window = 0;

// Message numbers start here (WM_USER).
inline constexpr unsigned user_message_base = 0x0400;

struct posted_message {
    unsigned message = 0;
    std::intptr_t wparam = 0;
    std::intptr_t lparam = 0;

    friend bool operator==(const posted_message&, const posted_message&) = default;
};

// One entry of a queue: a posted message with the window it was posted to (no_window for thread
// messages), when it was queued and where the pointer was.
struct queued_message {
    posted_message posted;
    handle window = no_window;
    std::uint32_t time = 0;
    int x = 0;
    int y = 0;
};

struct sent_message;  // a cross-thread send waiting for its answer (queue.cpp)

// The queue of one window or thread. Registered under a fresh handle for its life; not copyable or
// movable. A thread that owns windows has one of these as its message queue (queue.h): posts to
// its windows and its thread messages arrive here, in the one order they were posted.
class target {
public:
    target();
    ~target();
    target(const target&) = delete;
    target& operator=(const target&) = delete;

    handle id() const { return id_; }

    // The oldest posted message, taken off the queue; nothing when the queue is empty.
    std::optional<posted_message> take();
    // As take(), waiting up to `timeout` for a message to arrive.
    std::optional<posted_message> wait(std::chrono::milliseconds timeout);
    // Every queued message in posted order; the queue is left empty.
    std::vector<posted_message> take_all();
    std::size_t pending() const;

private:
    friend struct queue_access;
    void notify();

    handle id_;
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<queued_message> queue_;
    std::deque<std::shared_ptr<sent_message>> sent_;  // served before posted messages
    std::atomic<bool> presented_{false};  // its thread shows top-level windows: waits in the presenter
    std::atomic<bool> maybe_queued_{false};  // set with every insertion, cleared by the owner when empty
};

// Queues {message, wparam, lparam} on the target named by `to`. False when no such target exists
// (never created, or destroyed). Callable from any thread.
bool post_message(handle to, unsigned message, std::intptr_t wparam, std::intptr_t lparam);

// Thread messages: a thread that takes posted messages owns a target and gives its id out as its
// thread identifier; posting to it is posting to that target.
using thread_id = handle;
inline bool post_thread_message(thread_id to, unsigned message, std::intptr_t wparam, std::intptr_t lparam) {
    return post_message(to, message, wparam, lparam);
}

// True while a target of that handle exists.
bool is_window(handle h);

// A hidden window named `name` (its class or title); its handle, never no_window. It receives
// posts like any target; take_message reads them.
handle create_hidden_window(std::string_view name);
// Destroys a hidden window made by create_hidden_window; its queued messages are dropped. False
// when `h` names no hidden window.
bool destroy_hidden_window(handle h);
// The name a hidden window was created with; nothing when `h` names no hidden window.
std::optional<std::string> hidden_window_name(handle h);
// The oldest message queued on a hidden window, taken off its queue.
std::optional<posted_message> take_message(handle h);

}  // namespace platform::window
