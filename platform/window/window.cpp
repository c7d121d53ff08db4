/*
 * Keeps a process-wide map from handles to the queues that receive their posts, and implements
 * those queues. A post or a cross-thread send looks its handle up, puts its entry on the queue
 * found and wakes that queue's thread. Several handles may lead to one queue, since a window is
 * registered with the queue it is given and a target with itself. Locks nest in one order: the
 * registry first, then the queue.
 */
#include "platform/window/window.h"

#include <chrono>
#include <unordered_map>

#include "model.h"

namespace platform::window {
namespace {

// Every live target and window by handle, with the queue that receives its posts. Posts look the
// queue up and push under this lock, so a queue that unregisters never receives a post afterwards.
struct registry {
    std::mutex lock;
    std::unordered_map<handle, target*> queues;
    std::atomic<handle> next{2};  // 1 is HWND_BOTTOM
};

registry& handles() {
    static registry r;
    return r;
}

}  // namespace

namespace detail {

// Milliseconds since the first call, wrapping to 0 after 2^32 ms, about 49.7 days, so compare
// times by unsigned difference.
std::uint32_t now_ms() {
    static const auto start = std::chrono::steady_clock::now();
    return std::uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

handle next_handle() { return handles().next.fetch_add(1); }

void register_window(handle h, target* queue) {
    registry& r = handles();
    std::lock_guard<std::mutex> hold(r.lock);
    r.queues.emplace(h, queue);
}

void unregister_window(handle h) {
    registry& r = handles();
    std::lock_guard<std::mutex> hold(r.lock);
    r.queues.erase(h);
}

bool post_entry(handle to, queued_message entry) {
    registry& r = handles();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = r.queues.find(to);
    if (found == r.queues.end()) return false;
    target& queue = *found->second;
    // A post to the queue's own id is a thread message and carries no window; a post to another
    // handle on this queue keeps that handle.
    entry.window = to == queue.id() ? no_window : to;
    queue_access::push_entry(queue, entry);
    return true;
}

bool push_sent(handle to, const std::shared_ptr<sent_message>& send) {
    registry& r = handles();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = r.queues.find(to);
    if (found == r.queues.end()) return false;
    target& queue = *found->second;
    {
        std::lock_guard<std::mutex> q(queue_access::lock(queue));
        queue_access::sent(queue).push_back(send);
        queue_access::mark_queued(queue);
    }
    // Still under the registry lock: the destructor has to unregister first, so the target cannot
    // go away during the notification.
    queue_access::notify(queue);
    return true;
}

}  // namespace detail

void queue_access::push_entry(target& t, const queued_message& m) {
    {
        std::lock_guard<std::mutex> hold(t.lock_);
        t.queue_.push_back(m);
        t.maybe_queued_.store(true, std::memory_order_release);
    }
    t.notify();
}

target::target() : id_(detail::next_handle()) { detail::register_window(id_, this); }

target::~target() {
    // Comes before the swap below, so no new send can be added once the waiting ones are
    // collected.
    detail::unregister_window(id_);
    // Senders still waiting on this queue get 0.
    std::deque<std::shared_ptr<sent_message>> waiting;
    {
        std::lock_guard<std::mutex> hold(lock_);
        waiting.swap(sent_);
    }
    for (const auto& send : waiting) {
        {
            std::lock_guard<std::mutex> hold(send->reply_to->lock_);
            send->done = true;
        }
        send->reply_to->notify();
    }
}

void target::notify() {
    arrived_.notify_all();
    // A thread that waits in the presenter does not see the condition variable. Posting gets here
    // with the registry lock held, so wake() must not post.
    if (presented_.load(std::memory_order_relaxed)) current_presenter().wake();
}

std::optional<posted_message> target::take() {
    std::lock_guard<std::mutex> hold(lock_);
    if (queue_.empty()) return std::nullopt;
    posted_message m = queue_.front().posted;
    queue_.pop_front();
    return m;
}

std::optional<posted_message> target::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate looks at posted messages only, so a spurious wake-up or an arriving send does
    // not end the wait.
    if (!arrived_.wait_for(hold, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
    posted_message m = queue_.front().posted;
    queue_.pop_front();
    return m;
}

std::vector<posted_message> target::take_all() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<posted_message> all;
    all.reserve(queue_.size());
    for (const queued_message& q : queue_) all.push_back(q.posted);
    queue_.clear();
    return all;
}

std::size_t target::pending() const {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.size();
}

bool post_message(handle to, unsigned message, std::intptr_t wparam, std::intptr_t lparam) {
    return detail::post_entry(to, queued_message{{message, wparam, lparam}, no_window, detail::now_ms(), 0, 0});
}

bool is_window(handle h) {
    registry& r = handles();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.queues.count(h) != 0;
}

}  // namespace platform::window
