/*
 * Lets any thread draw straight into a window's part of its top-level framebuffer, through a C++
 * target or a record whose callbacks forward to that target. A drawer calls client, then
 * lock_client, draws, then calls unlock_client: the first remembers the placement it reported, the
 * second refuses if that has changed, and the third passes the changed rectangle on for
 * presenting. The tree lock covers the lookups, while the pixels lock stays held from lock to
 * unlock.
 */
#include "platform/window/client_target.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "model.h"
#include "paint.h"
#include "platform/ddraw/ddraw.h"
#include "zorv.h"

namespace platform::window {
namespace {

using detail::find;
using detail::node;
using detail::tree;
using detail::tree_state;

using detail::empty;
using detail::intersect;
using detail::unite;

// The defaulted comparison of placement uses this for its area member, so it has to be declared
// first.
bool operator==(const ddraw::client_area& a, const ddraw::client_area& b) {
    return a.width == b.width && a.height == b.height && a.screen_x == b.screen_x && a.screen_y == b.screen_y &&
           a.bits_per_pixel == b.bits_per_pixel;
}

// Where a window's client area lies now: its top-level window, that framebuffer's generation and
// the visible part in framebuffer coordinates (empty while not shown).
struct placement {
    handle toplevel = no_window;
    std::uint64_t generation = 0;
    screen_rect part;
    ddraw::client_area area;

    friend bool operator==(const placement&, const placement&) = default;
};

// The caller holds t.lock. A window that exists but is not shown still gets a placement, with an
// empty part; only a missing, hidden-device or dying window gives none.
std::optional<placement> placement_locked(tree_state& t, handle h) {
    node* n = find(t, h);
    if (n == nullptr || n->hidden_device_window || n->destroying) return std::nullopt;
    node* top = find(t, detail::toplevel_of(t, h));
    if (top == nullptr) return std::nullopt;
    placement p;
    p.toplevel = top->id;
    p.generation = top->fb_generation;
    if (detail::shown(t, *n) && !top->minimized) p.part = detail::surface_locked(t, *n).clip;
    // The part is relative to the framebuffer, so the top-level origin is added: left 100 with
    // part left 8 gives screen x 108.
    p.area = ddraw::client_area{p.part.width(), p.part.height(), top->rect.left + p.part.left,
                                top->rect.top + p.part.top, 32};
    return p;
}

class client_target final : public ddraw::window_target {
public:
    explicit client_target(handle window) : window_(window) {}

    handle window() const { return window_; }

    bool client(ddraw::client_area* area) override {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        const std::optional<placement> now = placement_locked(t, window_);
        if (!now) return false;
        // A failed call returns earlier and leaves the previous answer in place.
        asked_ = *now;
        *area = now->area;
        return true;
    }

    bool lock_client(ddraw::client_pixels* pixels) override {
        tree_state& t = tree();
        std::unique_lock<std::mutex> hold(t.lock);
        const std::optional<placement> now = placement_locked(t, window_);
        // The owns_lock test must come before the pixels lock is taken: a std::mutex cannot be
        // locked twice by one thread.
        if (!now || !asked_ || !(*now == *asked_) || empty(now->part) || held_.owns_lock()) return false;
        node* top = find(t, now->toplevel);
        // Taken while the tree lock is still held, so the placement just compared cannot change
        // under that lock before the pixels are secured. The use of top after hold.unlock() relies
        // on the pixels lock keeping the window from being resized or destroyed.
        held_ = std::unique_lock<std::mutex>(detail::pixels_lock());
        hold.unlock();
        // Four bytes per pixel: with fb_width 640 the stride is 2560, and a part at left 10, top 2
        // starts at byte 5160.
        const std::size_t stride = std::size_t(top->fb_width) * 4;
        *pixels = ddraw::client_pixels{top->framebuffer.data() + std::size_t(now->part.top) * stride +
                                           std::size_t(now->part.left) * 4,
                                       int(stride)};
        locked_ = *now;
        return true;
    }

    void unlock_client(int left, int top, int right, int bottom) override {
        if (!held_.owns_lock()) return;
        // Released before hand_to_owner takes the tree lock. lock_client takes the tree lock first
        // and the pixels lock second, so keeping this one would reverse the order and could
        // deadlock.
        held_.unlock();
        const screen_rect part = locked_.part;
        // Shifts the drawer's rectangle from client to framebuffer coordinates and clips it: with
        // the part at 100,50, the rectangle 0,0,10,10 becomes 100,50,110,60.
        const screen_rect changed = intersect({part.left + left, part.top + top, part.left + right, part.top + bottom}, part);
        if (!empty(changed)) hand_to_owner(changed);
    }

private:
    // Presents the changed part now on the owner thread, else leaves it for the owner to present.
    void hand_to_owner(const screen_rect& changed) {
        {
            tree_state& t = tree();
            std::lock_guard<std::mutex> hold(t.lock);
            node* n = find(t, locked_.toplevel);
            // A new generation means the rectangle belongs to a framebuffer that has since been
            // replaced, so it is dropped.
            if (n == nullptr || n->fb_generation != locked_.generation) return;
            if (n->thread->os_thread != std::this_thread::get_id()) {
                // Merged, not assigned, so parts from several unlocks add up until the owner
                // presents them.
                n->drawn = unite(n->drawn, changed);
                n->thread->present_pending.store(true);
                queue_access::notify(*n->queue);
                return;
            }
        }
        detail::present_part(locked_.toplevel, changed);
    }

    handle window_;
    std::optional<placement> asked_;  // what client() answered last
    // The placement as it was at the lock; the unlock works from this and not from asked_, which a
    // client() call in between may replace.
    placement locked_;
    // Owned exactly while a lock_client is outstanding. As it wraps a std::mutex, the thread that
    // locked must also unlock.
    std::unique_lock<std::mutex> held_;
};

// A window's target and the zorv record over it.
struct window_entry {
    explicit window_entry(handle h);
    client_target target;
    zorv_window_surface record{};
};

// These callbacks get the window_entry back as context and turn the target's false into -1,
// leaving the output record untouched.
int record_client(void* context, zorv_window_client* client) {
    ddraw::client_area area;
    if (!static_cast<window_entry*>(context)->target.client(&area)) return -1;
    *client = zorv_window_client{area.width, area.height, area.screen_x, area.screen_y, area.bits_per_pixel};
    return 0;
}

int record_lock(void* context, zorv_window_pixels* pixels) {
    ddraw::client_pixels locked;
    if (!static_cast<window_entry*>(context)->target.lock_client(&locked)) return -1;
    *pixels = zorv_window_pixels{locked.pixels, locked.pitch};
    return 0;
}

void record_unlock(void* context, int left, int top, int right, int bottom) {
    static_cast<window_entry*>(context)->target.unlock_client(left, top, right, bottom);
}

bool owned_by_caller(handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    return n != nullptr && n->thread->os_thread == std::this_thread::get_id();
}

void record_repaint(void* context) {
    const handle h = static_cast<window_entry*>(context)->target.window();
    // Immediate painting is asked for only on the owner's thread; from another thread the window
    // is just invalidated.
    const unsigned now = owned_by_caller(h) ? RDW_UPDATENOW : 0;
    redraw_window(h, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | now);
}

window_entry::window_entry(handle h) : target(h) {
    record.size = sizeof record;
    // The record points back at its own entry, so an entry must never move. The registry holds
    // entries by unique_ptr, and a rehash moves only the pointers.
    record.context = this;
    record.get_client = record_client;
    record.lock_client = record_lock;
    record.unlock_client = record_unlock;
    record.repaint = record_repaint;
}

struct entry_registry {
    std::mutex lock;
    std::unordered_map<handle, std::unique_ptr<window_entry>> entries;
};

window_entry* entry_of(handle h) {
    static auto* registry = new entry_registry;  // drawers may still hold entries at exit
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        node* n = find(t, h);
        if (n == nullptr || n->hidden_device_window) return nullptr;
    }
    // The tree lock is already released here, so the two locks are never nested. The check above
    // also means that a window no longer in the tree gives null even when its entry still exists.
    std::lock_guard<std::mutex> hold(registry->lock);
    std::unique_ptr<window_entry>& entry = registry->entries[h];
    if (entry == nullptr) entry = std::make_unique<window_entry>(h);
    return entry.get();
}

}  // namespace

ddraw::window_target* client_target_of(handle h) {
    window_entry* entry = entry_of(h);
    return entry == nullptr ? nullptr : &entry->target;
}

zorv_window_surface* client_surface_of(handle h) {
    window_entry* entry = entry_of(h);
    return entry == nullptr ? nullptr : &entry->record;
}

}  // namespace platform::window
