#include "platform/window/window.h"

#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>

namespace platform::window {
namespace {

// Every live target by handle. Posts look the target up and queue under this lock, so a target
// that unregisters in its destructor never receives a post afterwards.
struct registry {
    std::mutex lock;
    std::unordered_map<handle, target*> targets;
    std::atomic<handle> next{1};
};

registry& windows() {
    static registry r;
    return r;
}

struct hidden_window {
    std::string name;
    target queue;
};

struct hidden_registry {
    std::mutex lock;
    std::map<handle, std::unique_ptr<hidden_window>> windows;
};

hidden_registry& hidden() {
    static hidden_registry r;
    return r;
}

}  // namespace

target::target() : id_(windows().next.fetch_add(1)) {
    registry& r = windows();
    std::lock_guard<std::mutex> hold(r.lock);
    r.targets.emplace(id_, this);
}

target::~target() {
    registry& r = windows();
    std::lock_guard<std::mutex> hold(r.lock);
    r.targets.erase(id_);
}

void target::push(const posted_message& m) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.push_back(m);
    }
    arrived_.notify_all();
}

std::optional<posted_message> target::take() {
    std::lock_guard<std::mutex> hold(lock_);
    if (queue_.empty()) return std::nullopt;
    posted_message m = queue_.front();
    queue_.pop_front();
    return m;
}

std::optional<posted_message> target::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!arrived_.wait_for(hold, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
    posted_message m = queue_.front();
    queue_.pop_front();
    return m;
}

std::vector<posted_message> target::take_all() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<posted_message> all(queue_.begin(), queue_.end());
    queue_.clear();
    return all;
}

std::size_t target::pending() const {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.size();
}

bool post_message(handle to, unsigned message, std::intptr_t wparam, std::intptr_t lparam) {
    registry& r = windows();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = r.targets.find(to);
    if (found == r.targets.end()) return false;
    found->second->push({message, wparam, lparam});
    return true;
}

bool is_window(handle h) {
    registry& r = windows();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.targets.count(h) != 0;
}

handle create_hidden_window(std::string_view name) {
    auto window = std::make_unique<hidden_window>();
    window->name = std::string(name);
    const handle h = window->queue.id();
    hidden_registry& r = hidden();
    std::lock_guard<std::mutex> hold(r.lock);
    r.windows.emplace(h, std::move(window));
    return h;
}

bool destroy_hidden_window(handle h) {
    std::unique_ptr<hidden_window> gone;
    hidden_registry& r = hidden();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        const auto found = r.windows.find(h);
        if (found == r.windows.end()) return false;
        gone = std::move(found->second);
        r.windows.erase(found);
    }
    return true;  // `gone` unregisters its target here, outside the hidden-window lock
}

std::optional<std::string> hidden_window_name(handle h) {
    hidden_registry& r = hidden();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = r.windows.find(h);
    if (found == r.windows.end()) return std::nullopt;
    return found->second->name;
}

std::optional<posted_message> take_message(handle h) {
    hidden_registry& r = hidden();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = r.windows.find(h);
    if (found == r.windows.end()) return std::nullopt;
    return found->second->queue.take();
}

}  // namespace platform::window
