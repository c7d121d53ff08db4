/*
 * Collects invalid areas per window under the tree lock, picks the next window to paint, and moves
 * pixels between a window's drawing context and its top-level framebuffer. A paint goes from
 * invalidate_locked through window_needing_paint to begin_paint, which takes the area and copies
 * the framebuffer into a private bitmap; closing the context copies the clip back and presents it.
 * Locks are taken tree first, pixels second, and the tree lock is dropped before pixels are copied
 * or shown. The framebuffer may change while a context is open, so it is checked again before each
 * copy.
 */
#include "paint.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "model.h"
#include "queue.h"
#include "tree.h"

namespace platform::window {

using detail::find;
using detail::node;
using detail::tree;
using detail::tree_state;

namespace {

using detail::empty;
using detail::intersect;
using detail::unite;

screen_rect offset(const screen_rect& r, int dx, int dy) { return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

}  // namespace

namespace detail {

std::mutex& pixels_lock() {
    static auto* lock = new std::mutex;  // outlives the threads whose windows end at exit
    return *lock;
}

// Walks from the window up to its top-level one, adding each offset to the origin and cutting the
// visible part to each parent's client area. A child at (10, 20) of size 100 x 50 in an 80 x 60
// top-level window gets origin (10, 20) and clip {10, 20, 80, 60}. The top-level window's own
// position is left out, being in screen coordinates. An ancestor that is gone gives a surface with
// null pixels.
paint_surface surface_locked(tree_state& t, node& n) {
    paint_surface s;
    node* top = &n;
    screen_rect visible{0, 0, n.rect.width(), n.rect.height()};
    point origin{0, 0};
    while (top->parent != no_window) {
        origin.x += top->rect.left;
        origin.y += top->rect.top;
        node* up = find(t, top->parent);
        if (up == nullptr) return {};
        visible = intersect(offset(visible, top->rect.left, top->rect.top), {0, 0, up->rect.width(), up->rect.height()});
        top = up;
    }
    s.pixels = top->framebuffer.data();
    s.width = top->fb_width;
    s.height = top->fb_height;
    s.stride = top->fb_width * 4;
    s.origin = origin;
    s.clip = intersect(visible, {0, 0, top->fb_width, top->fb_height});
    return s;
}

void present_part(handle toplevel, const screen_rect& dirty) {
    if (empty(dirty)) return;
    tree_state& t = tree();
    std::unique_lock<std::mutex> hold(t.lock);
    node* n = find(t, toplevel);
    if (n == nullptr || n->parent != no_window || n->framebuffer.empty()) return;
    const framebuffer_view view{n->framebuffer.data(), n->fb_width, n->fb_height, n->fb_width * 4};
    const screen_rect part = intersect(dirty, {0, 0, n->fb_width, n->fb_height});
    std::lock_guard<std::mutex> pixels(pixels_lock());
    // The framebuffer vector changes only under both locks, so holding the pixels lock alone keeps
    // the view valid, and the tree is free while the presenter works.
    hold.unlock();
    if (!empty(part)) current_presenter().present(toplevel, view, part);
}

void present_drawn(thread_state& ts) {
    // The plain load keeps the usual idle call cheap. The flag is cleared before the scan, so one
    // set during it survives for the next call.
    if (!ts.present_pending.load(std::memory_order_relaxed) || !ts.present_pending.exchange(false)) return;
    std::vector<std::pair<handle, screen_rect>> parts;
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        for (handle h : t.toplevels) {
            node* n = find(t, h);
            if (n == nullptr || n->thread != &ts || empty(n->drawn)) continue;
            parts.emplace_back(h, n->drawn);
            n->drawn = {};
        }
    }
    // present_part takes the tree lock itself, so the parts are gathered first and presented after
    // the lock is released.
    for (const auto& [h, part] : parts) present_part(h, part);
}

void invalidate_locked(tree_state& t, node& n, const screen_rect& r, bool erase) {
    const screen_rect area = intersect(r, {0, 0, n.rect.width(), n.rect.height()});
    if (empty(area) || n.hidden_device_window) return;
    // One bounding rectangle is kept: {0, 0, 10, 10} joined with {50, 50, 60, 60} becomes {0, 0,
    // 60, 60}, including the untouched space between.
    n.update = unite(n.update, area);
    n.needs_paint = true;
    n.needs_erase = n.needs_erase || erase;
    // Set before the notify, so that a thread woken by it finds the flag.
    n.thread->paint_pending.store(true);
    queue_access::notify(*n.queue);
    for (handle c : n.children) {
        node* child = find(t, c);
        if (child == nullptr || (child->style & WS_VISIBLE) == 0) continue;
        // The overlap is moved into the child's own coordinates: area {20, 20, 50, 60} over a
        // child at {30, 40, 130, 90} overlaps in {30, 40, 50, 60}, which the child receives as {0,
        // 0, 20, 20}.
        const screen_rect over = intersect(area, child->rect);
        if (!empty(over)) invalidate_locked(t, *child, offset(over, -child->rect.left, -child->rect.top), erase);
    }
}

namespace {

// Parent before children, and children from the bottom of the z-order up, as the list is top
// first. A hidden window hides its whole subtree from the search, though its marks stay.
node* first_needing_paint(tree_state& t, node& n) {
    if ((n.style & WS_VISIBLE) == 0) return nullptr;
    if (n.needs_paint) return &n;
    for (auto c = n.children.rbegin(); c != n.children.rend(); ++c)
        if (node* child = find(t, *c))
            if (node* found = first_needing_paint(t, *child)) return found;
    return nullptr;
}

}  // namespace

std::optional<handle> window_needing_paint(thread_state& ts) {
    if (!ts.paint_pending.load()) return std::nullopt;
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    // Cleared under the tree lock, which invalidate_locked also runs under, so an invalidation
    // cannot fall between the scan and the clearing.
    ts.paint_pending.store(false);
    for (auto h = t.toplevels.rbegin(); h != t.toplevels.rend(); ++h) {
        node* n = find(t, *h);
        if (n == nullptr || n->thread != &ts || n->minimized) continue;
        if (node* found = first_needing_paint(t, *n)) {
            // Finding a window does not validate it: the same one is found again until begin_paint
            // or validate_rect clears its needs_paint.
            ts.paint_pending.store(true);
            return found->id;
        }
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

namespace gdi = platform::gdi;

// A context being drawn for a window, until end_paint or release_dc.
struct open_dc {
    handle window = no_window;
    gdi::HBITMAP bitmap = nullptr;
    // What the context held before the bitmap; it must be selected back before the bitmap is
    // deleted.
    gdi::HGDIOBJ old = nullptr;
    paint_surface surface;
};

// One map per thread, so a context has to be closed on the thread that opened it; elsewhere
// close_dc does not find it and does nothing.
std::map<gdi::HDC, open_dc>& open_dcs() {
    thread_local std::map<gdi::HDC, open_dc> dcs;
    return dcs;
}

// Runs f under the pixels lock while `h` still paints into the framebuffer `s` was taken from
// (not resized nor destroyed since); false otherwise.
template <typename F>
bool with_same_framebuffer(handle h, const paint_surface& s, F f) {
    tree_state& t = tree();
    std::unique_lock<std::mutex> hold(t.lock);
    node* n = find(t, h);
    if (n == nullptr) return false;
    // The surface is worked out afresh and its pixel pointer and size compared with the saved
    // ones. f runs with the pixels lock held, so it must take neither that lock again nor the tree
    // lock.
    const paint_surface now = detail::surface_locked(t, *n);
    if (now.pixels != s.pixels || now.width != s.width || now.height != s.height) return false;
    std::lock_guard<std::mutex> pixels(detail::pixels_lock());
    hold.unlock();
    f();
    return true;
}

// Copies between the framebuffer and a client-sized DIB over the surface's clip.
void copy_clip(const paint_surface& s, gdi::bitmap_object& dib, bool into_framebuffer) {
    if (s.pixels == nullptr || empty(s.clip)) return;
    const std::size_t bytes = std::size_t(s.clip.width()) * 4;
    for (int y = s.clip.top; y < s.clip.bottom; ++y) {
        std::uint8_t* fb = s.pixels + std::size_t(y) * std::size_t(s.stride) + std::size_t(s.clip.left) * 4;
        // Framebuffer rows and columns become bitmap ones by subtracting the origin: with origin
        // (10, 20), framebuffer pixel (15, 25) is bitmap pixel (5, 5).
        std::uint8_t* row = dib.row(y - s.origin.y);
        if (row == nullptr) continue;
        std::uint8_t* d = row + std::size_t(s.clip.left - s.origin.x) * 4;
        if (!into_framebuffer) {
            std::memcpy(d, fb, bytes);
            continue;
        }
        std::memcpy(fb, d, bytes);
        // Whatever drawing left in the alpha byte, the framebuffer gets opaque pixels.
        for (int x = 0; x < s.clip.width(); ++x) fb[std::size_t(x) * 4 + 3] = 255;
    }
}

gdi::HDC open_for(handle h, const paint_surface& s, const screen_rect& client) {
    gdi::BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(gdi::BITMAPINFOHEADER);
    // An empty client area still gets a 1 x 1 bitmap; the negative height below makes the rows run
    // top-down, as in the framebuffer.
    info.bmiHeader.biWidth = std::max(1, client.width());
    info.bmiHeader.biHeight = -std::max(1, client.height());
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = gdi::BI_RGB;
    void* bits = nullptr;
    gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
    gdi::HBITMAP dib = gdi::CreateDIBSection(dc, &info, gdi::DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dib == nullptr) {
        gdi::DeleteDC(dc);
        return nullptr;
    }
    open_dc record{h, dib, gdi::SelectObject(dc, dib), s};
    with_same_framebuffer(h, s, [&] { copy_clip(s, *dib, false); });
    open_dcs()[dc] = record;
    return dc;
}

void close_dc(gdi::HDC dc) {
    const auto found = open_dcs().find(dc);
    if (found == open_dcs().end()) return;
    const open_dc record = found->second;
    // The record was copied out first, since erasing the entry destroys it and the bitmap and
    // surface are still needed below.
    open_dcs().erase(found);
    // The framebuffer may have been resized or the window destroyed meanwhile.
    with_same_framebuffer(record.window, record.surface, [&] { copy_clip(record.surface, *record.bitmap, true); });
    gdi::SelectObject(dc, record.old);
    gdi::DeleteDC(dc);
    gdi::DeleteObject(record.bitmap);
    // Comes after the copy has released the pixels lock, which present_part takes again.
    detail::present_part(get_toplevel(record.window), record.surface.clip);
}

}  // namespace

bool begin_paint(handle h, paint_struct& ps) {
    screen_rect client;
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        node* n = find(t, h);
        if (n == nullptr) return false;
        // The area is taken before any drawing, so an invalidation made while painting is kept for
        // the next WM_PAINT instead of being wiped at the end.
        ps.paint = n->update;
        ps.erase = n->needs_erase;
        n->update = {};
        n->needs_paint = false;
        n->needs_erase = false;
        ps.surface = detail::surface_locked(t, *n);
        // The area is moved to framebuffer coordinates and narrows the clip: {5, 5, 20, 20} with
        // origin (10, 20) allows {15, 25, 30, 40}. Drawing outside it stays in the bitmap and is
        // not copied back.
        ps.surface.clip = intersect(ps.surface.clip, offset(ps.paint, ps.surface.origin.x, ps.surface.origin.y));
        client = {0, 0, n->rect.width(), n->rect.height()};
    }
    ps.hdc = open_for(h, ps.surface, client);
    // Sent once the tree lock is released, as window procedures require. A zero answer means the
    // background was not erased, so ps.erase stays true for the painter.
    if (ps.erase) ps.erase = detail::call_proc(h, WM_ERASEBKGND, wparam_t(ps.hdc), 0) == 0;
    return true;
}

void end_paint(handle, const paint_struct& ps) { close_dc(ps.hdc); }

paint_surface get_window_surface(handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    return n == nullptr ? paint_surface{} : detail::surface_locked(t, *n);
}

platform::gdi::HDC get_dc(handle h) {
    if (!is_window(h)) return nullptr;
    // Unlike begin_paint, the clip is the whole visible client area and the invalid area is left
    // as it was.
    return open_for(h, get_window_surface(h), get_client_rect(h));
}

void release_dc(handle, platform::gdi::HDC dc) { close_dc(dc); }

void invalidate_rect(handle h, const screen_rect* r, bool erase) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    if (n == nullptr) return;
    detail::invalidate_locked(t, *n, r != nullptr ? *r : screen_rect{0, 0, n->rect.width(), n->rect.height()}, erase);
}

void validate_rect(handle h, const screen_rect* r) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    if (n == nullptr) return;
    // One rectangle per window: validating part of it keeps the bounds; validating all clears it.
    if (r == nullptr || (r->left <= n->update.left && r->top <= n->update.top && r->right >= n->update.right &&
                         r->bottom >= n->update.bottom)) {
        n->update = {};
        n->needs_paint = false;
        n->needs_erase = false;
    }
}

bool get_update_rect(handle h, screen_rect& r) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    if (n == nullptr || !n->needs_paint) return false;
    r = n->update;
    return true;
}

void update_window(handle h) {
    screen_rect r;
    if (get_update_rect(h, r)) detail::call_proc(h, WM_PAINT, 0, 0);
}

bool redraw_window(handle h, const screen_rect* r, unsigned flags) {
    if (!is_window(h)) return false;
    if ((flags & RDW_INVALIDATE) != 0) invalidate_rect(h, r, (flags & RDW_ERASE) != 0);
    if ((flags & RDW_UPDATENOW) != 0) {
        // The list grows while it is walked by index, giving breadth-first order, so each parent
        // paints before its children. A window destroyed by an earlier paint is skipped, because
        // update_window finds no area for it.
        std::vector<handle> order{h};
        if ((flags & RDW_ALLCHILDREN) != 0)
            for (std::size_t i = 0; i < order.size(); ++i)
                for (auto c : get_children(order[i])) order.push_back(c);
        for (handle w : order) update_window(w);
    }
    return true;
}

framebuffer_view framebuffer(handle toplevel) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, toplevel);
    if (n == nullptr || n->parent != no_window || n->framebuffer.empty()) return {};
    return {n->framebuffer.data(), n->fb_width, n->fb_height, n->fb_width * 4};
}

}  // namespace platform::window
