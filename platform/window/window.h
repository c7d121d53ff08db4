// Window targets and posted messages. A target is the receiving end of posted messages
// {message, wParam, lParam}: any thread posts to it by its handle, the owner (or a test) takes
// them in the order they were posted. A handle of a target that is gone refuses posts, so a worker
// that outlives its window posts into nothing.
//
// Hidden windows are targets with a name that device code creates for what needs a window handle
// and nothing on screen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// The queue of one window. Registered under a fresh handle for its life; not copyable or movable.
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
    friend bool post_message(handle, unsigned, std::intptr_t, std::intptr_t);
    void push(const posted_message& m);

    handle id_;
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<posted_message> queue_;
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
