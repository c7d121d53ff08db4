/*
 * Keeps the process's windows as nodes in one map under a single tree lock, and creates, shows,
 * moves, orders, hit-tests and destroys them. A typical operation changes a node under the lock,
 * releases it, sends the window its messages through call_proc, then passes a top-level window's
 * new state to the presenter. The lock is not recursive and window procedures call back into these
 * functions, so no message may be sent while holding it. After a message the node is looked up
 * again, since a handler may have destroyed it. Where locks nest, the tree lock is taken before
 * the pixel lock or a queue's lock.
 */
#include "tree.h"

#include <algorithm>

#include "dialogs.h"
#include "input.h"
#include "model.h"
#include "paint.h"
#include "queue.h"

namespace platform::window {
namespace detail {

// The static is set up once, even when several threads arrive together, and the state is never
// freed. Taking the tree this way does not lock it, so code already holding the lock may call this
// again.
tree_state& tree() {
    static tree_state* t = [] {
        auto* made = new tree_state;  // outlives every thread's state, which destroys windows at exit
        // These classes carry no procedure of their own; proc_of turns the null into
        // def_window_proc when a message is sent.
        for (const char* name : {"#32768", "Button", "Static", "Edit", "ListBox"})
            made->classes.emplace(name, window_class{name, nullptr, 0, cursor_shape::arrow, std::nullopt, true});
        made->classes.emplace("#32770", window_class{"#32770", def_dialog_proc, 0, cursor_shape::arrow, std::nullopt, true});
        return made;
    }();
    return *t;
}

// The caller holds the tree lock, and the pointer is good only while it stays held, because
// another thread may erase the node afterwards.
node* find(tree_state& t, handle h) {
    const auto found = t.nodes.find(h);
    return found == t.nodes.end() ? nullptr : found->second.get();
}

// Climbs parent links, not owner links, so an owned dialog is its own top level. An unknown
// handle, or a missing parent on the way up, gives no_window.
handle toplevel_of(tree_state& t, handle h) {
    node* n = find(t, h);
    while (n != nullptr && n->parent != no_window) n = find(t, n->parent);
    return n == nullptr ? no_window : n->id;
}

// Each rectangle is relative to its parent, so the origins add up: a child at (10, 20) inside a
// top-level window at (100, 50) starts at (110, 70) on the screen.
point screen_origin(tree_state& t, const node& n) {
    point p{n.rect.left, n.rect.top};
    for (node* up = find(t, n.parent); up != nullptr; up = find(t, up->parent)) {
        p.x += up->rect.left;
        p.y += up->rect.top;
    }
    return p;
}

// A window counts as shown only if it and each ancestor have WS_VISIBLE, so a child can keep its
// own bit set while a hidden parent hides it.
bool shown(tree_state& t, const node& n) {
    for (const node* up = &n; up != nullptr; up = find(t, up->parent))
        if ((up->style & WS_VISIBLE) == 0) return false;
    return true;
}

// Needs the tree lock from the caller and takes the pixel lock itself, so it must not be called
// with the pixels already held.
void resize_framebuffer_locked(node& n) {
    const int w = std::max(0, n.rect.width());
    const int h = std::max(0, n.rect.height());
    // An unchanged size keeps the pixels already drawn and the generation number.
    if (w == n.fb_width && h == n.fb_height) return;
    std::lock_guard<std::mutex> pixels(pixels_lock());
    n.fb_width = w;
    n.fb_height = h;
    // Four bytes per pixel, all cleared: 100 by 50 gives 20000 bytes. The old picture is dropped,
    // so the drawn record is reset with it and the content has to be painted again.
    n.framebuffer.assign(std::size_t(w) * std::size_t(h) * 4, 0);
    ++n.fb_generation;
    n.drawn = {};
}

// Copies what the presenter needs, so that it can be told after the tree lock is released.
toplevel_state toplevel_state_of(const node& n) {
    toplevel_state s;
    s.title = n.text;
    s.wm_class = n.class_name;
    s.rect = n.rect;
    s.owner = n.owner;
    s.visible = (n.style & WS_VISIBLE) != 0;
    s.minimized = n.minimized;
    s.topmost = (n.ex_style & WS_EX_TOPMOST) != 0;
    // Opacity and colour key count only while WS_EX_LAYERED is set. Values left over from an
    // earlier layered state are reported as fully opaque (255) and not keyed.
    s.opacity = (n.ex_style & WS_EX_LAYERED) != 0 ? n.opacity : 255;
    s.color_keyed = (n.ex_style & WS_EX_LAYERED) != 0 && n.color_keyed;
    s.color_key = n.color_key;
    s.raise_serial = n.raise_serial;
    s.icon = n.icon;
    return s;
}

// A null result means the window does not exist; a window without its own procedure gets
// def_window_proc.
window_proc proc_of(handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    if (n == nullptr) return nullptr;
    return n->proc != nullptr ? n->proc : def_window_proc;
}

// The lock is already released when the procedure runs. A window that is gone answers 0, so
// callers can go on sending to handles that an earlier handler may have destroyed.
lresult_t call_proc(handle h, unsigned id, wparam_t wparam, lparam_t lparam) {
    const window_proc proc = proc_of(h);
    return proc == nullptr ? 0 : proc(h, id, wparam, lparam);
}

}  // namespace detail

using detail::find;
using detail::node;
using detail::tree;
using detail::tree_state;

namespace {

// Objects a class library attached to windows, under the tree lock.
std::unordered_map<handle, void*>& objects() {
    // Never freed, like the tree, because windows destroyed at thread exit still erase their
    // entries here.
    static auto* o = new std::unordered_map<handle, void*>;
    return *o;
}

// Keeps a top-level rectangle whole on the screen where it fits (its left-top corner otherwise).
void keep_on_screen(int& x, int& y, int width, int height) {
    const screen_rect s = current_presenter().screen();
    // An empty screen rectangle leaves the position as it was.
    if (s.width() <= 0 || s.height() <= 0) return;
    // The width test also guarantees clamp a valid range. On a screen from 0 to 1920, a 400 wide
    // window at 1800 moves to 1520, while a 2000 wide one starts at 0.
    x = width <= s.width() ? std::clamp(x, s.left, s.right - width) : s.left;
    y = height <= s.height() ? std::clamp(y, s.top, s.bottom - height) : s.top;
}

bool is_toplevel(const node& n) { return n.parent == no_window; }

// Siblings' z-order list of a window.
std::vector<handle>* siblings(tree_state& t, node& n) {
    // Top-level windows share one list and children use their parent's. In both, the front of the
    // list is the top of the z-order.
    if (n.parent == no_window) return &t.toplevels;
    node* parent = find(t, n.parent);
    return parent == nullptr ? nullptr : &parent->children;
}

// Places a top-level window at the top of its band (topmost windows above the others).
void raise_in_band(tree_state& t, node& n) {
    auto& z = t.toplevels;
    // Taken out first, so the window is never listed twice and a new window can be added the same
    // way.
    z.erase(std::remove(z.begin(), z.end(), n.id), z.end());
    const bool topmost = (n.ex_style & WS_EX_TOPMOST) != 0;
    auto at = z.begin();
    // A normal window skips the topmost ones at the front: with topmost A and B above C, raising D
    // gives A, B, D, C. A topmost window goes straight to the front.
    if (!topmost)
        while (at != z.end()) {
            node* other = find(t, *at);
            if (other == nullptr || (other->ex_style & WS_EX_TOPMOST) == 0) break;
            ++at;
        }
    z.insert(at, n.id);
    // The serial is part of the state sent to the presenter, which makes a raise visible there
    // even when nothing else changed.
    ++n.raise_serial;
}

void reorder(tree_state& t, node& n, handle insert_after) {
    // These two values switch the topmost style and then place the window at the top of its new
    // band. Children have no bands, so for them nothing happens.
    if (insert_after == HWND_TOPMOST || insert_after == HWND_NOTOPMOST) {
        if (is_toplevel(n)) {
            if (insert_after == HWND_TOPMOST)
                n.ex_style |= WS_EX_TOPMOST;
            else
                n.ex_style &= ~WS_EX_TOPMOST;
            raise_in_band(t, n);
        }
        return;
    }
    // A top-level window asked to the top still stays below the topmost ones unless it is topmost
    // itself.
    if (insert_after == HWND_TOP && is_toplevel(n)) {
        raise_in_band(t, n);
        return;
    }
    std::vector<handle>* z = siblings(t, n);
    if (z == nullptr) return;
    z->erase(std::remove(z->begin(), z->end(), n.id), z->end());
    if (insert_after == HWND_TOP) {
        z->insert(z->begin(), n.id);
    } else if (insert_after == HWND_BOTTOM) {
        z->push_back(n.id);
    } else {
        // The window goes directly below insert_after: moving C after A in A, B, C gives A, C, B.
        // If insert_after is not in this list, the window goes last.
        auto at = std::find(z->begin(), z->end(), insert_after);
        z->insert(at == z->end() ? z->end() : at + 1, n.id);
    }
}

// Marks what a change of a child's place uncovers and covers for repainting (in its parent).
void invalidate_place(tree_state& t, node& n, const screen_rect& old_rect) {
    // Expects n.rect to hold the new place already, with the old one passed in. Both are in the
    // parent's coordinates, so they can be invalidated there directly.
    if (is_toplevel(n) || !detail::shown(t, n)) return;
    node* parent = find(t, n.parent);
    if (parent == nullptr) return;
    detail::invalidate_locked(t, *parent, old_rect, true);
    detail::invalidate_locked(t, *parent, n.rect, true);
}

// Removes the messages still waiting for a window that is gone; those for other windows on the
// same queue keep their order.
void drop_queued(target* queue, handle h) {
    if (queue == nullptr) return;
    std::lock_guard<std::mutex> hold(queue_access::lock(*queue));
    auto& q = queue_access::posted(*queue);
    q.erase(std::remove_if(q.begin(), q.end(), [h](const queued_message& m) { return m.window == h; }), q.end());
}

// Lists a window before its children. destroy_window relies on this order and walks the list
// backwards to reach children before parents.
void collect_subtree(tree_state& t, handle h, std::vector<handle>& out) {
    node* n = find(t, h);
    if (n == nullptr) return;
    out.push_back(h);
    for (handle c : n->children) collect_subtree(t, c, out);
}

// Removes one node whose messages have been sent.
void remove_node(handle h) {
    // Does nothing for a handle that is already gone, so a handler that destroyed part of the
    // subtree early causes no second removal.
    tree_state& t = tree();
    target* queue = nullptr;
    bool was_presented = false;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        node* n = find(t, h);
        if (n == nullptr) return;
        // Copied out because the node is erased before the lock is released, while the queue and
        // the presenter are dealt with afterwards.
        queue = n->queue;
        was_presented = n->presented;
        if (std::vector<handle>* z = siblings(t, *n)) z->erase(std::remove(z->begin(), z->end(), h), z->end());
        if (t.main_window == h) t.main_window = no_window;
        objects().erase(h);
        std::lock_guard<std::mutex> pixels(detail::pixels_lock());  // a drawing thread may hold them
        t.nodes.erase(h);
    }
    detail::unregister_window(h);
    drop_queued(queue, h);
    detail::thread_state& ts = detail::this_thread();
    detail::forget_timers_of(ts, h);
    detail::forget_input_state_of(ts, h);
    // A modal entry still open on this window is ended with -1; one that has already ended keeps
    // its result.
    for (auto& m : ts.modals)
        if (m.window == h && !m.ended) {
            m.ended = true;
            m.result = -1;
        }
    // Only a window the presenter was told about is reported as destroyed.
    if (was_presented) current_presenter().toplevel_destroyed(h);
}

template <typename F>
auto with_node(handle h, F&& f, decltype(f(std::declval<node&>())) fallback) {
    // Runs f under the tree lock, so f must not send messages or call functions that take the
    // lock. The fallback is returned for an unknown handle and must have f's result type.
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    return n == nullptr ? fallback : f(*n);
}

bool owned_by_caller(handle h) {
    // Also false for an unknown handle, so callers need no separate existence check.
    detail::thread_state* me = &detail::this_thread();
    return with_node(h, [me](node& n) { return n.thread == me; }, false);
}

}  // namespace

namespace detail {

thread_state::thread_state() : queue(std::make_unique<target>()) {}

thread_state::~thread_state() {
    // A thread's windows end with it.
    std::vector<handle> mine;
    // Hidden windows get no destroy messages and have their own removal function, so they are
    // gathered separately.
    std::vector<handle> hidden;
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        // Handles are collected first because destroying a window takes the lock and erases from
        // this map. Children are left out, as they go with their top-level window.
        for (const auto& [h, n] : t.nodes) {
            if (n->thread != this) continue;
            if (n->hidden_device_window)
                hidden.push_back(h);
            else if (n->parent == no_window)
                mine.push_back(h);
        }
    }
    // An owned window may already have gone with its owner by the time its turn comes;
    // destroy_window then just returns false.
    for (handle h : mine) destroy_window(h);
    for (handle h : hidden) destroy_hidden_window(h);
}

void tell_presenter(handle h) {
    tree_state& t = tree();
    toplevel_state state;
    bool created = false;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        node* n = find(t, h);
        // Children and hidden windows never reach the presenter.
        if (n == nullptr || n->parent != no_window || n->hidden_device_window) return;
        state = toplevel_state_of(*n);
        // The flag is read and set under one hold of the lock, so just one call reports the window
        // as created and later ones report changes.
        created = !n->presented;
        n->presented = true;
    }
    if (created)
        current_presenter().toplevel_created(h, state);
    else
        current_presenter().toplevel_changed(h, state);
}

}  // namespace detail

bool register_class(const window_class& c) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    const auto found = t.classes.find(c.name);
    // A built-in class may be replaced once. The stored copy is no longer marked system, so a
    // second registration under that name is refused.
    if (found != t.classes.end() && !found->second.system) return false;
    window_class copy = c;
    copy.system = false;
    // Windows that already exist keep their procedure, since create_window copied it into the
    // node.
    t.classes[c.name] = copy;
    return true;
}

std::optional<window_class> get_class_info(std::string_view name) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    const auto found = t.classes.find(std::string(name));
    if (found == t.classes.end()) return std::nullopt;
    return found->second;
}

handle create_window(const create_params& p) {
    tree_state& t = tree();
    detail::thread_state& ts = detail::this_thread();
    const handle h = detail::next_handle();
    // The style decides what parent means: with WS_CHILD it is the containing window and must
    // exist, otherwise it only leads to an owner.
    const bool child = (p.style & WS_CHILD) != 0;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        const auto cls = t.classes.find(p.class_name);
        if (cls == t.classes.end()) return no_window;
        node* parent = p.parent == no_window ? nullptr : find(t, p.parent);
        if (child && parent == nullptr) return no_window;
        auto made = std::make_unique<node>();
        node& n = *made;
        n.id = h;
        n.thread = &ts;
        n.queue = ts.queue.get();
        n.class_name = p.class_name;
        n.proc = cls->second.proc;
        // Visibility is held back until the creation messages are done; show_window then sets it
        // with its usual messages.
        n.style = p.style & ~WS_VISIBLE;
        n.ex_style = p.ex_style;
        n.text = p.text;
        // A negative size counts as 0, so right and bottom never lie before left and top.
        n.rect = {p.x, p.y, p.x + std::max(0, p.width), p.y + std::max(0, p.height)};
        if (child) {
            n.parent = p.parent;
            n.control_id = p.control_id;
            parent->children.push_back(h);  // below the earlier siblings: creation order is tab order
        } else {
            // The owner is the top-level window around the given parent, so passing a button
            // inside a dialog makes the dialog the owner.
            n.owner = parent == nullptr ? no_window : detail::toplevel_of(t, p.parent);
            int x = n.rect.left;
            int y = n.rect.top;
            keep_on_screen(x, y, n.rect.width(), n.rect.height());
            n.rect = {x, y, x + n.rect.width(), y + n.rect.height()};
            detail::resize_framebuffer_locked(n);
            queue_access::set_presented(*ts.queue);
        }
        t.nodes.emplace(h, std::move(made));
        if (!child) raise_in_band(t, *t.nodes[h]);
    }
    detail::register_window(h, ts.queue.get());
    if (!child) detail::tell_presenter(h);

    // Handlers receive a pointer to this local copy through lparam, which is valid only until
    // create_window returns.
    create_params params = p;
    const auto refused = [h] {
        destroy_window(h);
        return no_window;
    };
    // The two messages refuse in different ways: WM_NCCREATE with 0, WM_CREATE with -1. In both
    // cases the half-made window is destroyed and the caller gets no_window.
    if (detail::call_proc(h, WM_NCCREATE, 0, lparam_t(&params)) == 0) return refused();
    if (detail::call_proc(h, WM_CREATE, 0, lparam_t(&params)) == -1) return refused();
    const screen_rect r = get_window_rect(h);
    detail::call_proc(h, WM_SIZE, SIZE_RESTORED, make_lparam(r.width(), r.height()));
    // Read again because the WM_SIZE handler may have moved the window. WM_MOVE carries the place
    // relative to the parent, while the screen rectangle above served only for its size.
    const screen_rect placed = with_node(h, [](node& n) { return n.rect; }, screen_rect{});
    detail::call_proc(h, WM_MOVE, 0, make_lparam(placed.left, placed.top));
    if ((p.style & WS_VISIBLE) != 0 && is_window(h)) show_window(h, SW_SHOW);
    // Any handler above may have destroyed the window, and the caller must not get a dead handle.
    return is_window(h) ? h : no_window;
}

bool destroy_window(handle h) {
    // Only the thread that made a window may destroy it; other threads get false.
    if (!owned_by_caller(h)) return false;
    // Marks the window under the lock, so a handler that calls destroy_window again during
    // WM_DESTROY gets false and does not start a second round.
    const bool first = with_node(h, [](node& n) {
        if (n.destroying) return false;
        n.destroying = true;
        return true;
    }, false);
    if (!first) return false;

    // Owned top-level windows go first.
    std::vector<handle> owned;
    std::vector<handle> subtree;
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        for (const auto& [other, n] : t.nodes)
            if (n->owner == h && n->parent == no_window) owned.push_back(other);
        collect_subtree(t, h, subtree);
        node* n = find(t, h);
        // The parent's area is invalidated before the visible bit is cleared, because shown would
        // report false afterwards.
        if (n != nullptr && n->parent != no_window && detail::shown(t, *n))
            if (node* parent = find(t, n->parent)) detail::invalidate_locked(t, *parent, n->rect, true);
        if (n != nullptr) n->style &= ~WS_VISIBLE;
    }
    // Run without the lock, since each owned window goes through this whole function with its own
    // messages.
    for (handle o : owned) destroy_window(o);
    {
        detail::thread_state& ts = detail::this_thread();
        // Focus anywhere in the subtree is dropped by direct assignment, before the destroy
        // messages go out.
        if (std::find(subtree.begin(), subtree.end(), ts.focus) != subtree.end()) ts.focus = no_window;
    }
    // WM_DESTROY goes from parent to children, WM_NCDESTROY from children to parent. Nodes are
    // removed only after both rounds, so handlers can still look up the other windows of the
    // subtree.
    for (handle w : subtree) detail::call_proc(w, WM_DESTROY, 0, 0);
    for (auto w = subtree.rbegin(); w != subtree.rend(); ++w) detail::call_proc(*w, WM_NCDESTROY, 0, 0);
    for (auto w = subtree.rbegin(); w != subtree.rend(); ++w) remove_node(*w);
    return true;
}

handle get_parent(handle h) {
    // Gives a top-level window's owner when there is no parent, so a result other than no_window
    // does not prove that h is a child.
    return with_node(h, [](node& n) { return n.parent != no_window ? n.parent : n.owner; }, no_window);
}

handle get_toplevel(handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    return detail::toplevel_of(t, h);
}

bool is_child(handle parent, handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    // Finds descendants at any depth, but a window is not its own child.
    for (node* n = find(t, h); n != nullptr && n->parent != no_window; n = find(t, n->parent))
        if (n->parent == parent) return true;
    return false;
}

std::vector<handle> get_children(handle h) {
    // Returns a copy in z-order, so the caller may walk it while windows are added or removed.
    return with_node(h, [](node& n) { return n.children; }, std::vector<handle>{});
}

handle get_dlg_item(handle parent, int control_id) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, parent);
    if (n == nullptr) return no_window;
    // Searches direct children only, from the top of the z-order, so the uppermost one wins when
    // an id is used twice.
    for (handle c : n->children)
        if (node* cn = find(t, c); cn != nullptr && cn->control_id == control_id) return c;
    return no_window;
}

int get_dlg_ctrl_id(handle h) { return with_node(h, [](node& n) { return n.control_id; }, 0); }

thread_id window_thread(handle h) {
    return with_node(h, [](node& n) { return n.queue->id(); }, no_window);
}

std::string get_class_name(handle h) {
    return with_node(h, [](node& n) { return n.class_name; }, std::string());
}

std::uint32_t get_style(handle h) { return with_node(h, [](node& n) { return n.style; }, 0u); }
std::uint32_t get_ex_style(handle h) { return with_node(h, [](node& n) { return n.ex_style; }, 0u); }

void set_style(handle h, std::uint32_t style) {
    const bool top = with_node(h, [style](node& n) {
        // The visible bit passed in is ignored and the current one kept, because showing and
        // hiding need the messages and repainting done by set_shown.
        n.style = (style & ~WS_VISIBLE) | (n.style & WS_VISIBLE);
        return n.parent == no_window;
    }, false);
    if (top) detail::tell_presenter(h);
}

void set_ex_style(handle h, std::uint32_t ex_style) {
    const bool top = with_node(h, [ex_style](node& n) {
        // The exclusive or leaves the topmost bit set only if it differs between old and new. Only
        // then does the window move, to the top of its new band.
        const bool band = ((n.ex_style ^ ex_style) & WS_EX_TOPMOST) != 0;
        n.ex_style = ex_style;
        if (band && n.parent == no_window) raise_in_band(tree(), n);
        return n.parent == no_window;
    }, false);
    if (top) detail::tell_presenter(h);
}

window_proc get_window_proc(handle h) { return detail::proc_of(h); }

window_proc set_window_proc(handle h, window_proc proc) {
    // Returns the previous procedure, for chaining through call_window_proc, or null for an
    // unknown window. Storing null brings def_window_proc back.
    return with_node(h, [proc](node& n) {
        const window_proc old = n.proc != nullptr ? n.proc : def_window_proc;
        n.proc = proc;
        return old;
    }, window_proc(nullptr));
}

lresult_t call_window_proc(window_proc proc, handle h, unsigned id, wparam_t wparam, lparam_t lparam) {
    return proc == nullptr ? 0 : proc(h, id, wparam, lparam);
}

std::intptr_t get_user_data(handle h) { return with_node(h, [](node& n) { return n.user_data; }, std::intptr_t(0)); }
void set_user_data(handle h, std::intptr_t value) {
    with_node(h, [value](node& n) { return n.user_data = value; }, std::intptr_t(0));
}

void* get_window_object(handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    const auto found = objects().find(h);
    return found == objects().end() || find(t, h) == nullptr ? nullptr : found->second;
}

void set_window_object(handle h, void* object) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    // Null removes the entry, and an object for an unknown window is ignored. The map holds only
    // the pointer: removing the window drops the entry without deleting the object.
    if (object == nullptr)
        objects().erase(h);
    else if (find(t, h) != nullptr)
        objects()[h] = object;
}

namespace {

void activate(handle h) {
    detail::thread_state& ts = detail::this_thread();
    if (ts.active == h) return;
    const handle old = ts.active;
    // Set before the messages, so a handler that activates the same window again returns at once.
    // The old window is told first, and each message names the other window in lparam.
    ts.active = h;
    if (old != no_window) detail::call_proc(old, WM_ACTIVATE, WA_INACTIVE, lparam_t(h));
    if (h != no_window) detail::call_proc(h, WM_ACTIVATE, WA_ACTIVE, lparam_t(old));
}

bool set_shown(handle h, bool show) {
    bool was = false;
    bool top = false;
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        node* n = find(t, h);
        if (n == nullptr) return false;
        was = (n->style & WS_VISIBLE) != 0;
        top = n->parent == no_window;
        // No message and no repaint when the window's own bit already has the wanted value.
        if (was == show) return was;
    }
    // Sent while the style still has its old value, and without the lock; the node is then looked
    // up again.
    detail::call_proc(h, WM_SHOWWINDOW, show ? 1 : 0, 0);
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        node* n = find(t, h);
        if (n == nullptr) return was;
        if (show) {
            n->style |= WS_VISIBLE;
            if (top) {
                int x = n->rect.left;
                int y = n->rect.top;
                keep_on_screen(x, y, n->rect.width(), n->rect.height());
                n->rect = {x, y, x + n->rect.width(), y + n->rect.height()};
            }
            detail::invalidate_locked(t, *n, {0, 0, n->rect.width(), n->rect.height()}, true);
        } else {
            // The parent must be invalidated while the window still counts as shown, so this comes
            // before the bit is cleared.
            if (!top && detail::shown(t, *n))
                if (node* parent = find(t, n->parent)) detail::invalidate_locked(t, *parent, n->rect, true);
            n->style &= ~WS_VISIBLE;
        }
    }
    if (!show) {
        detail::thread_state& ts = detail::this_thread();
        // A hidden window keeps neither focus nor activation, and focus inside one of its
        // descendants is dropped too.
        if (ts.focus == h || is_child(h, ts.focus)) set_focus(no_window);
        if (ts.active == h) activate(no_window);
    }
    if (top) detail::tell_presenter(h);
    return was;
}

void set_minimized(handle h, bool minimized) {
    const bool changed = with_node(h, [minimized](node& n) {
        // Only top-level windows can be minimized, and a repeated request sends nothing.
        if (n.parent != no_window || n.minimized == minimized) return false;
        n.minimized = minimized;
        if (minimized)
            n.style |= WS_MINIMIZE;
        else
            n.style &= ~WS_MINIMIZE;
        return true;
    }, false);
    if (!changed) return;
    const screen_rect r = get_client_rect(h);
    // The rectangle is not changed by minimizing, so restoring reports the earlier size again,
    // while the minimized message carries 0.
    detail::call_proc(h, WM_SIZE, minimized ? SIZE_MINIMIZED : SIZE_RESTORED,
                      minimized ? 0 : make_lparam(r.width(), r.height()));
    detail::tell_presenter(h);
}

}  // namespace

bool show_window(handle h, int command) {
    if (!owned_by_caller(h)) return false;
    // Taken before the command runs, because the return value tells whether the window was visible
    // beforehand.
    const bool was = is_window(h) && (get_style(h) & WS_VISIBLE) != 0;
    switch (command) {
    case SW_HIDE:
        set_shown(h, false);
        break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
        set_shown(h, true);
        set_minimized(h, true);
        break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
        // Restored before being shown, so that the window is no longer minimized when it becomes
        // visible and active.
        set_minimized(h, false);
        set_shown(h, true);
        if (get_parent(h) == no_window || (get_style(h) & WS_CHILD) == 0) activate(h);
        break;
    default:
        set_shown(h, true);
        // The default covers the remaining commands: the window is shown, and activated unless it
        // is a child or the command asks for no activation.
        if ((get_style(h) & WS_CHILD) == 0 && command != SW_SHOWNA && command != SW_SHOWNOACTIVATE) activate(h);
        break;
    }
    return was;
}

bool is_window_visible(handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    return n != nullptr && detail::shown(t, *n);
}

bool is_iconic(handle h) { return with_node(h, [](node& n) { return n.minimized; }, false); }

bool enable_window(handle h, bool enable) {
    bool was_disabled = false;
    const bool changed = with_node(h, [&](node& n) {
        was_disabled = (n.style & WS_DISABLED) != 0;
        // With enable true and the window not disabled both sides are false, so nothing changes
        // and no message is sent.
        if (was_disabled == !enable) return false;
        if (enable)
            n.style &= ~WS_DISABLED;
        else
            n.style |= WS_DISABLED;
        return true;
    }, false);
    if (changed) {
        if (!enable) {
            detail::thread_state& ts = detail::this_thread();
            // Focus and capture are given up before WM_ENABLE, so the handler runs with the window
            // already free of both.
            if (ts.focus == h) set_focus(no_window);
            if (ts.capture == h) release_capture();
        }
        detail::call_proc(h, WM_ENABLE, enable ? 1 : 0, 0);
        invalidate_rect(h, nullptr, true);
    }
    // The result is the state before the call: true means the window was disabled.
    return was_disabled;
}

bool is_window_enabled(handle h) { return with_node(h, [](node& n) { return (n.style & WS_DISABLED) == 0; }, false); }

bool set_window_pos(handle h, handle insert_after, int x, int y, int cx, int cy, unsigned flags) {
    if (!owned_by_caller(h)) return false;
    window_pos pos;
    screen_rect old;
    bool top = false;
    bool device = false;
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        node* n = find(t, h);
        if (n == nullptr) return false;
        old = n->rect;
        top = n->parent == no_window;
        device = n->hidden_device_window;
    }
    pos.window = h;
    pos.insert_after = insert_after;
    // SWP_NOMOVE and SWP_NOSIZE are resolved here into the current values, so the handler sees a
    // complete rectangle.
    pos.x = (flags & SWP_NOMOVE) != 0 ? old.left : x;
    pos.y = (flags & SWP_NOMOVE) != 0 ? old.top : y;
    pos.cx = (flags & SWP_NOSIZE) != 0 ? old.width() : std::max(0, cx);
    pos.cy = (flags & SWP_NOSIZE) != 0 ? old.height() : std::max(0, cy);
    pos.flags = flags;
    // The handler gets a pointer to pos and may change it; the code below uses place, size, order
    // and flags from pos, not from the arguments.
    detail::call_proc(h, WM_WINDOWPOSCHANGING, 0, lparam_t(&pos));
    // Done after the handler, so its changes to a top-level window are kept on the screen too.
    if (top && !device) keep_on_screen(pos.x, pos.y, pos.cx, pos.cy);

    bool moved = false;
    bool sized = false;
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        node* n = find(t, h);
        if (n == nullptr) return false;
        n->rect = {pos.x, pos.y, pos.x + std::max(0, pos.cx), pos.y + std::max(0, pos.cy)};
        // Compared with the rectangle from before the message. Going from (10, 10) to (30, 10) at
        // the same size sets only moved, so WM_MOVE is sent and WM_SIZE is not.
        moved = n->rect.left != old.left || n->rect.top != old.top;
        sized = n->rect.width() != old.width() || n->rect.height() != old.height();
        if ((pos.flags & SWP_NOZORDER) == 0) reorder(t, *n, pos.insert_after);
        // A top-level window needs a new framebuffer only when its size changes; a plain move
        // keeps its pixels. A child also dirties its old and new place in the parent, unless
        // SWP_NOREDRAW is set.
        if (top && sized) {
            detail::resize_framebuffer_locked(*n);
            detail::invalidate_locked(t, *n, {0, 0, n->rect.width(), n->rect.height()}, true);
        } else if (!top && (moved || sized) && (pos.flags & SWP_NOREDRAW) == 0) {
            invalidate_place(t, *n, old);
            detail::invalidate_locked(t, *n, {0, 0, n->rect.width(), n->rect.height()}, true);
        }
    }
    // Showing and hiding come after the new place is stored, and WM_WINDOWPOSCHANGED follows both.
    if ((pos.flags & SWP_SHOWWINDOW) != 0) set_shown(h, true);
    if ((pos.flags & SWP_HIDEWINDOW) != 0) set_shown(h, false);
    detail::call_proc(h, WM_WINDOWPOSCHANGED, 0, lparam_t(&pos));
    if (moved) detail::call_proc(h, WM_MOVE, 0, make_lparam(pos.x, pos.y));
    if (sized) detail::call_proc(h, WM_SIZE, SIZE_RESTORED, make_lparam(pos.cx, pos.cy));
    if (top) detail::tell_presenter(h);
    return true;
}

bool move_window(handle h, int x, int y, int width, int height, bool repaint) {
    // HWND_TOP is only a filler here, since SWP_NOZORDER keeps the order from being touched.
    return set_window_pos(h, HWND_TOP, x, y, width, height,
                          SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0u : SWP_NOREDRAW));
}

screen_rect get_window_rect(handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    if (n == nullptr) return {};
    // In screen coordinates for children as well; the size comes from the window's own rectangle.
    const point o = detail::screen_origin(t, *n);
    return {o.x, o.y, o.x + n->rect.width(), o.y + n->rect.height()};
}

screen_rect get_client_rect(handle h) {
    // The client area is as large as the whole window, so client coordinates start at the window's
    // left-top corner.
    return with_node(h, [](node& n) { return screen_rect{0, 0, n.rect.width(), n.rect.height()}; }, screen_rect{});
}

point client_to_screen(handle h, point p) {
    // A client point (5, 5) in a window at (110, 70) becomes (115, 75). For an unknown window the
    // rectangle is empty and the point comes back unchanged.
    const screen_rect r = get_window_rect(h);
    return {p.x + r.left, p.y + r.top};
}

point screen_to_client(handle h, point p) {
    const screen_rect r = get_window_rect(h);
    return {p.x - r.left, p.y - r.top};
}

bool set_window_text(handle h, std::string_view text) {
    if (!is_window(h)) return false;
    // The view need not end in a zero byte, but the message passes a C string, so a copy is made
    // that lives until the send returns.
    const std::string copy(text);
    send_message(h, WM_SETTEXT, 0, lparam_t(copy.c_str()));
    return true;
}

std::string get_window_text(handle h) { return with_node(h, [](node& n) { return n.text; }, std::string()); }

bool set_layered_attributes(handle h, std::uint32_t key, std::uint8_t alpha, unsigned flags) {
    const bool ok = with_node(h, [&](node& n) {
        // Refused for children and for windows without WS_EX_LAYERED.
        if (n.parent != no_window || (n.ex_style & WS_EX_LAYERED) == 0) return false;
        n.color_keyed = (flags & LWA_COLORKEY) != 0;
        // Keeps the low 24 bits, so 0xFF102030 is stored as 0x102030 and can match the colour
        // window_from_point builds from a pixel.
        n.color_key = key & 0xFFFFFF;
        // Each call replaces both settings: leaving out LWA_ALPHA makes the window opaque again,
        // and leaving out LWA_COLORKEY ends the keying.
        n.opacity = (flags & LWA_ALPHA) != 0 ? alpha : 255;
        return true;
    }, false);
    if (ok) detail::tell_presenter(h);
    return ok;
}

bool set_window_icon(handle h, window_icon icon) {
    // An icon without pixels removes the current one. The pixels are shared as constant data, so
    // the presenter's state and other readers hold them without copying.
    auto shared = icon.pixels.empty() ? nullptr : std::make_shared<const window_icon>(std::move(icon));
    const bool ok = with_node(h, [&](node& n) {
        if (n.parent != no_window) return false;
        n.icon = std::move(shared);
        return true;
    }, false);
    if (ok) detail::tell_presenter(h);
    return ok;
}

std::shared_ptr<const window_icon> get_window_icon(handle h) {
    return with_node(h, [](node& n) { return n.icon; }, std::shared_ptr<const window_icon>());
}

namespace {

handle child_at(tree_state& t, node& n, point p) {
    // Children are tried from the top of the z-order. Hidden and disabled ones are passed over, so
    // the point falls to a sibling below or to the parent.
    for (handle c : n.children) {
        node* cn = find(t, c);
        if (cn == nullptr || (cn->style & WS_VISIBLE) == 0 || (cn->style & WS_DISABLED) != 0) continue;
        // Left and top belong to the child, right and bottom do not. For a child at (10, 10) to
        // (50, 30), the point (15, 12) becomes (5, 2) inside it, and x = 50 misses.
        if (p.x >= cn->rect.left && p.x < cn->rect.right && p.y >= cn->rect.top && p.y < cn->rect.bottom)
            return child_at(t, *cn, {p.x - cn->rect.left, p.y - cn->rect.top});
    }
    return n.id;
}

}  // namespace

handle child_window_from_point(handle parent, point client) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, parent);
    // A point outside the parent gives no_window, while one inside that hits no child gives the
    // parent itself.
    if (n == nullptr || client.x < 0 || client.y < 0 || client.x >= n->rect.width() || client.y >= n->rect.height())
        return no_window;
    return child_at(t, *n, client);
}

handle window_from_point(point screen) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    for (handle h : t.toplevels) {
        node* n = find(t, h);
        if (n == nullptr || n->hidden_device_window || (n->style & WS_VISIBLE) == 0 || n->minimized) continue;
        const int x = screen.x - n->rect.left;
        const int y = screen.y - n->rect.top;
        // Tested against the framebuffer's size, which also keeps the pixel index below within the
        // buffer.
        if (x < 0 || y < 0 || x >= n->fb_width || y >= n->fb_height) continue;
        if ((n->ex_style & WS_EX_LAYERED) != 0 && n->color_keyed) {
            std::lock_guard<std::mutex> pixels(detail::pixels_lock());
            // Rows follow each other at four bytes per pixel: x = 3, y = 2 in a 100 wide buffer
            // starts at byte 812.
            const std::uint8_t* px = &n->framebuffer[(std::size_t(y) * std::size_t(n->fb_width) + std::size_t(x)) * 4];
            // The bytes lie blue, green, red, so 0x30, 0x20, 0x10 gives 0x102030. A pixel in the
            // key colour lets the point through to the next window below.
            const std::uint32_t rgb = std::uint32_t(px[2]) << 16 | std::uint32_t(px[1]) << 8 | px[0];
            if (rgb == n->color_key) continue;
        }
        return h;
    }
    return no_window;
}

void set_main_window(handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    // Stored without checking the handle; remove_node resets it when that window goes.
    t.main_window = h;
}

handle main_window() {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    return t.main_window;
}

// Posted rather than done here, because show_window acts only for the thread that owns the window,
// while a raise may be asked for from another one.
bool raise_window(handle h) { return post_message(h, WM_RAISE_REQUEST, 0, 0); }
bool raise_main_window() { return raise_window(main_window()); }

namespace detail {

void raise_now(handle h) {
    // show_window ignores other threads, so this has to run on the window's own thread. SW_RESTORE
    // is used only for a minimized window.
    if (is_iconic(h)) show_window(h, SW_RESTORE);
    show_window(h, SW_SHOW);
    {
        tree_state& t = tree();
        std::lock_guard<std::mutex> hold(t.lock);
        if (node* n = find(t, h); n != nullptr && n->parent == no_window) raise_in_band(t, *n);
    }
    activate(h);
    // Needed even when the window was already visible and active, to pass on the raise serial that
    // raise_in_band has just increased.
    tell_presenter(h);
}

void activate_window(handle h) { activate(h); }

}  // namespace detail

// Hidden windows: nodes of the tree with a name, never shown nor presented, owned by the thread
// that made them; destroyable from any thread (the devices end them where they end).
handle create_hidden_window(std::string_view name) {
    tree_state& t = tree();
    detail::thread_state& ts = detail::this_thread();
    const handle h = detail::next_handle();
    {
        std::lock_guard<std::mutex> hold(t.lock);
        auto made = std::make_unique<node>();
        made->id = h;
        made->thread = &ts;
        made->queue = ts.queue.get();
        // The name is kept in the class name field without looking up a class. The node is not put
        // in the top-level list either, so z-order and window_from_point do not meet it.
        made->class_name = std::string(name);
        made->style = WS_POPUP;
        made->hidden_device_window = true;
        t.nodes.emplace(h, std::move(made));
    }
    detail::register_window(h, ts.queue.get());
    return h;
}

bool destroy_hidden_window(handle h) {
    tree_state& t = tree();
    target* queue = nullptr;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        node* n = find(t, h);
        // Refuses ordinary windows, which need the messages and cleanup of destroy_window. There
        // is no thread check here, and no message is sent.
        if (n == nullptr || !n->hidden_device_window) return false;
        queue = n->queue;
        t.nodes.erase(h);
    }
    detail::unregister_window(h);
    // Done after the node is gone and the tree lock released, using the queue pointer saved above.
    drop_queued(queue, h);
    return true;
}

std::optional<std::string> hidden_window_name(handle h) {
    return with_node(h, [](node& n) {
        // An ordinary window and an unknown handle both give an empty result.
        return n.hidden_device_window ? std::optional<std::string>(n.class_name) : std::nullopt;
    }, std::optional<std::string>());
}

std::optional<posted_message> take_message(handle h) {
    tree_state& t = tree();
    std::lock_guard<std::mutex> hold(t.lock);
    node* n = find(t, h);
    if (n == nullptr || !n->hidden_device_window) return std::nullopt;
    // Taken while the tree lock is still held, so the node and its queue pointer cannot be removed
    // by another thread in between.
    std::lock_guard<std::mutex> q(queue_access::lock(*n->queue));
    auto& posted = queue_access::posted(*n->queue);
    // Takes the first message in queue order for this window and leaves those for other windows in
    // place. An empty result means none is waiting; the call does not block for one.
    const auto at = std::find_if(posted.begin(), posted.end(), [h](const queued_message& m) { return m.window == h; });
    if (at == posted.end()) return std::nullopt;
    const posted_message m = at->posted;
    posted.erase(at);
    return m;
}

}  // namespace platform::window
