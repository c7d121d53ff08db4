/*
 * Acts as a presenter without a display: it keeps, for each window handle, the state, pixels,
 * cursor and caret it was given, and lets callers read them back. One mutex guards these records,
 * and the getters hand out copies, or defaults for an unknown handle. pump and wake form a timed
 * wait built on an atomic flag, so a wake that comes before the wait is not lost. Where no other
 * presenter is installed, current_presenter falls back to the shared instance here.
 */
#include "headless.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace platform::window {

std::uint32_t headless_presenter::picture::at(int x, int y) const {
    // Outside the picture the result is 0, which a real pixel can also have, so pixel_shown checks
    // the bounds itself.
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    // Rows are packed without padding: at width 10, pixel 3,2 starts at byte (2 * 10 + 3) * 4 =
    // 92.
    const std::uint8_t* p = &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
    // The first byte ends up lowest: bytes 10 20 30 FF (hex) give 0xFF302010.
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

std::vector<handle> headless_presenter::windows() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<handle> all;
    for (const auto& [h, w] : windows_) all.push_back(h);
    return all;
}

std::optional<toplevel_state> headless_presenter::state(handle window) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = windows_.find(window);
    if (found == windows_.end()) return std::nullopt;
    return found->second.state;
}

headless_presenter::picture headless_presenter::shown(handle window) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = windows_.find(window);
    return found == windows_.end() ? picture{} : found->second.shown;
}

bool headless_presenter::pixel_shown(handle window, int x, int y) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = windows_.find(window);
    if (found == windows_.end()) return false;
    // p and s refer into the map, so the lock has to stay held to the end. picture::at takes no
    // lock itself and can be called here.
    const picture& p = found->second.shown;
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return false;
    const toplevel_state& s = found->second.state;
    // The top byte is masked off so that only the colour is compared with the key; a pixel of the
    // key colour counts as not shown.
    return !s.color_keyed || (p.at(x, y) & 0xFFFFFF) != s.color_key;
}

cursor_shape headless_presenter::cursor(handle window) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = windows_.find(window);
    return found == windows_.end() ? cursor_shape::arrow : found->second.cursor;
}

bool headless_presenter::text_input(handle window) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = windows_.find(window);
    return found != windows_.end() && found->second.text_input;
}

screen_rect headless_presenter::caret(handle window) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = windows_.find(window);
    return found == windows_.end() ? screen_rect{} : found->second.caret;
}

int headless_presenter::presents(handle window) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = windows_.find(window);
    return found == windows_.end() ? 0 : found->second.presents;
}

void headless_presenter::answer_choosers(chooser answer) {
    std::lock_guard<std::mutex> hold(lock_);
    answer_ = std::move(answer);
}

std::vector<file_chooser_request> headless_presenter::chooser_requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

void headless_presenter::answer_color_choosers(color_chooser answer) {
    std::lock_guard<std::mutex> hold(lock_);
    color_answer_ = std::move(answer);
}

std::vector<color_chooser_request> headless_presenter::color_chooser_requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return color_requests_;
}

void headless_presenter::set_screen(const screen_rect& r) {
    std::lock_guard<std::mutex> hold(lock_);
    screen_ = r;
}

void headless_presenter::toplevel_created(handle window, const toplevel_state& state) {
    std::lock_guard<std::mutex> hold(lock_);
    // Replaces any earlier record of the handle, so the picture starts empty and the present count
    // at 0.
    windows_[window] = shown_window{state, {}, cursor_shape::arrow, false, {}, 0};
}

void headless_presenter::toplevel_changed(handle window, const toplevel_state& state) {
    std::lock_guard<std::mutex> hold(lock_);
    // operator[] adds a record for an unknown handle, here and in present and the setters below,
    // so none of them fails when toplevel_created was not called first.
    windows_[window].state = state;
}

void headless_presenter::toplevel_destroyed(handle window) {
    std::lock_guard<std::mutex> hold(lock_);
    windows_.erase(window);
}

void headless_presenter::present(handle window, const framebuffer_view& view, const screen_rect& dirty) {
    std::lock_guard<std::mutex> hold(lock_);
    shown_window& w = windows_[window];
    // Counted before clipping, so a present whose dirty rectangle turns out empty is included.
    ++w.presents;
    picture& p = w.shown;
    // A change of size discards the old picture and fills the new one with zeros. Only the dirty
    // part is copied afterwards, so the rest stays 0 until it is presented.
    if (p.width != view.width || p.height != view.height) {
        p.width = view.width;
        p.height = view.height;
        p.pixels.assign(std::size_t(view.width) * std::size_t(view.height) * 4, 0);
    }
    // Clips to the view so that the copy stays inside both buffers: dirty columns -5 to 20 on a
    // view 10 wide become 0 to 10.
    const int left = std::max(0, dirty.left);
    const int right = std::min(view.width, dirty.right);
    // Must come before the copy, where a negative width would turn into a huge unsigned size.
    if (right <= left) return;
    // Copied row by row because the source advances by its stride, which may be larger than the
    // packed row of the picture.
    for (int y = std::max(0, dirty.top); y < std::min(view.height, dirty.bottom); ++y)
        std::memcpy(&p.pixels[(std::size_t(y) * std::size_t(p.width) + std::size_t(left)) * 4],
                    view.pixels + std::size_t(y) * std::size_t(view.stride) + std::size_t(left) * 4,
                    std::size_t(right - left) * 4);
}

void headless_presenter::set_cursor(handle window, cursor_shape shape) {
    std::lock_guard<std::mutex> hold(lock_);
    windows_[window].cursor = shape;
}

void headless_presenter::set_caret(handle window, const screen_rect& caret) {
    std::lock_guard<std::mutex> hold(lock_);
    windows_[window].caret = caret;
}

void headless_presenter::set_text_input(handle window, bool enabled) {
    std::lock_guard<std::mutex> hold(lock_);
    windows_[window].text_input = enabled;
}

void headless_presenter::set_clipboard_text(const std::string& utf8) {
    std::lock_guard<std::mutex> hold(lock_);
    clipboard_ = utf8;
}

std::string headless_presenter::clipboard_text() {
    std::lock_guard<std::mutex> hold(lock_);
    return clipboard_;
}

std::vector<std::string> headless_presenter::choose_files(const file_chooser_request& request) {
    chooser answer;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Recorded even when no answer is set, in which case the call returns an empty list, as if
        // cancelled.
        requests_.push_back(request);
        answer = answer_;
    }
    // Called on a copy and outside the lock, so the answer may itself use this presenter; with the
    // mutex held, such a call would deadlock.
    return answer ? answer(request) : std::vector<std::string>{};
}

std::optional<std::uint32_t> headless_presenter::choose_color(const color_chooser_request& request) {
    color_chooser answer;
    {
        std::lock_guard<std::mutex> hold(lock_);
        color_requests_.push_back(request);
        answer = color_answer_;
    }
    return answer ? answer(request) : std::nullopt;
}

bool headless_presenter::tray_icon_set(const tray_icon_state&) { return false; }
void headless_presenter::tray_icon_remove(unsigned) {}

screen_rect headless_presenter::screen() const {
    std::lock_guard<std::mutex> hold(lock_);
    return screen_;
}

void headless_presenter::pump(int max_wait_ms) {
    // The plain load avoids the costlier exchange while no wake is pending. A pending wake is
    // consumed without waiting, even when max_wait_ms is zero or negative.
    if ((wake_.load(std::memory_order_relaxed) && wake_.exchange(false)) || max_wait_ms <= 0) return;
    std::unique_lock<std::mutex> hold(lock_);
    // Raised before the wait first tests wake_, while wake() sets the flag before it reads this
    // count. In either order one side sees the other: the pump finds the flag set, or wake() finds
    // a waiter and notifies it.
    waiting_.fetch_add(1);
    woken_.wait_for(hold, std::chrono::milliseconds(max_wait_ms), [this] { return wake_.load(); });
    waiting_.fetch_sub(1);
    // Cleared after a timeout as well, and several wakes during one wait end in a single return.
    wake_ = false;
}

void headless_presenter::wake() {
    wake_ = true;
    // With nobody waiting, the flag alone is enough for the next pump, and the mutex is not
    // touched.
    if (waiting_.load() == 0) return;
    { std::lock_guard<std::mutex> hold(lock_); }  // a pump between its check and its wait sees the flag
    woken_.notify_all();
}

headless_presenter& headless() {
    static auto* h = new headless_presenter;  // lives as long as any window may
    return *h;
}

namespace {
std::atomic<presenter*>& installed() {
    static std::atomic<presenter*> p{nullptr};
    return p;
}
}  // namespace

presenter& current_presenter() {
    // The acquire pairs with the release in install_presenter, so a thread that sees the pointer
    // also sees the presenter as it was set up before being installed.
    presenter* p = installed().load(std::memory_order_acquire);
    return p != nullptr ? *p : headless();
}

// Null brings back the headless presenter. The pointer is not owned, so the presenter must outlive
// every use made through current_presenter.
void install_presenter(presenter* p) { installed().store(p, std::memory_order_release); }

}  // namespace platform::window
