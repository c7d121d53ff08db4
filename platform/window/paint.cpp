#include "paint.h"

#include <algorithm>

#include "model.h"
#include "queue.h"
#include "tree.h"

namespace platform::window {

using detail::find;
using detail::node;
using detail::tree;
using detail::tree_state;

namespace {

screen_rect intersect(const screen_rect& a, const screen_rect& b) {
    screen_rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right <= r.left || r.bottom <= r.top) return {};
    return r;
}

bool empty(const screen_rect& r) { return r.right <= r.left || r.bottom <= r.top; }

screen_rect unite(const screen_rect& a, const screen_rect& b) {
    if (empty(a)) return b;
    if (empty(b)) return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

screen_rect offset(const screen_rect& r, int dx, int dy) { return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

// The window's client origin in its top-level framebuffer and its visible part there.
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
    s.clip = intersect(n.parent == no_window ? visible : visible, {0, 0, top->fb_width, top->fb_height});
    return s;
}

void present_clip(handle h, const paint_surface& s) {
    if (empty(s.clip)) return;
    const handle top = get_toplevel(h);
    framebuffer_view view = framebuffer(top);
    if (view.pixels == nullptr) return;
    current_presenter().present(top, view, s.clip);
}

}  // namespace

namespace detail {

void invalidate_locked(tree_state& t, node& n, const screen_rect& r, bool erase) {
    const screen_rect area = intersect(r, {0, 0, n.rect.width(), n.rect.height()});
    if (empty(area) || n.hidden_device_window) return;
    n.update = unite(n.update, area);
    n.needs_paint = true;
    n.needs_erase = n.needs_erase || erase;
    n.thread->paint_pending.store(true);
    queue_access::notify(*n.queue);
    for (handle c : n.children) {
        node* child = find(t, c);
        if (child == nullptr || (child->style & WS_VISIBLE) == 0) continue;
        const screen_rect over = intersect(area, child->rect);
        if (!empty(over)) invalidate_locked(t, *child, offset(over, -child->rect.left, -child->rect.top), erase);
    }
}

namespace {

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
    ts.paint_pending.store(false);
    for (auto h = t.toplevels.rbegin(); h != t.toplevels.rend(); ++h) {
        node* n = find(t, *h);
        if (n == nullptr || n->thread != &ts || n->minimized) continue;
        if (node* found = first_needing_paint(t, *n)) {
            ts.paint_pending.store(true);
            return found->id;
        }
    }
    return std::nullopt;
}

}  // namespace detail

bool begin_paint(handle h, paint_struct& ps) {
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        node* n = find(t, h);
        if (n == nullptr) return false;
        ps.paint = n->update;
        ps.erase = n->needs_erase;
        n->update = {};
        n->needs_paint = false;
        n->needs_erase = false;
        ps.surface = surface_locked(t, *n);
        ps.surface.clip = intersect(ps.surface.clip, offset(ps.paint, ps.surface.origin.x, ps.surface.origin.y));
    }
    if (ps.erase) ps.erase = detail::call_proc(h, WM_ERASEBKGND, wparam_t(&ps.surface), 0) == 0;
    return true;
}

void end_paint(handle h, const paint_struct& ps) { present_clip(h, ps.surface); }

paint_surface get_window_surface(handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    return n == nullptr ? paint_surface{} : surface_locked(t, *n);
}

void present_surface(handle h, const paint_surface& s) { present_clip(h, s); }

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

void fill_surface(const paint_surface& s, const screen_rect& client, std::uint32_t rgb) {
    const screen_rect r = intersect(offset(client, s.origin.x, s.origin.y), s.clip);
    if (empty(r) || s.pixels == nullptr) return;
    for (int y = r.top; y < r.bottom; ++y) {
        std::uint8_t* px = s.pixels + std::size_t(y) * std::size_t(s.stride) + std::size_t(r.left) * 4;
        for (int x = r.left; x < r.right; ++x, px += 4) {
            px[0] = std::uint8_t(rgb);
            px[1] = std::uint8_t(rgb >> 8);
            px[2] = std::uint8_t(rgb >> 16);
            px[3] = 255;
        }
    }
}

}  // namespace platform::window
