// The window tree: windows of registered classes with a window procedure, styles, a rectangle,
// a text, a parent (children) or an owner (top-level windows), and children in z-order. Handles
// are never reused. Each window belongs to the thread that created it: that thread's queue receives
// its posted messages, and only that thread calls its procedure (other threads send through the
// queue). Windows have no frame: the client area is the whole window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"
#include "presenter.h"
#include "window.h"

namespace platform::window {

struct window_class {
    std::string name;
    window_proc proc = nullptr;         // nullptr: def_window_proc
    std::uint32_t style = 0;            // CS_DBLCLKS
    cursor_shape cursor = cursor_shape::arrow;
    std::optional<std::uint32_t> background;  // 0x00RRGGBB filled on WM_ERASEBKGND
    bool system = false;                // predefined; an application class of its name replaces it
};

// Registers a class; false when an application class of that name exists. The predefined classes
// "#32768" (menus), "#32770" (dialogs), "Button", "Static", "Edit" and "ListBox" run
// def_window_proc (def_dialog_proc for "#32770") and may be replaced once.
bool register_class(const window_class& c);
std::optional<window_class> get_class_info(std::string_view name);

struct create_params {
    std::string class_name;
    std::string text;                   // UTF-8
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    handle parent = no_window;          // WS_CHILD: the parent; otherwise the owner
    int control_id = 0;                 // children only
    void* create_param = nullptr;       // handed to WM_CREATE (lParam points at these params)
};

// Sends WM_NCCREATE, WM_CREATE (-1 refuses the window), WM_SIZE and WM_MOVE, then shows the window
// when WS_VISIBLE is set. no_window when the class is unknown, the parent is gone or WM_CREATE
// refused. The owner of a top-level window is the top-level window of `parent`.
handle create_window(const create_params& p);
// Sends WM_DESTROY to the window, then to its children, and WM_NCDESTROY to the children, then the
// window; its owned top-level windows go first. Posts to it are refused from then on. Only its
// thread may destroy it.
bool destroy_window(handle h);

// GetParent: a child's parent, a top-level window's owner.
handle get_parent(handle h);
handle get_toplevel(handle h);
bool is_child(handle parent, handle h);
std::vector<handle> get_children(handle h);  // z-order, top first
handle get_dlg_item(handle parent, int control_id);
int get_dlg_ctrl_id(handle h);
thread_id window_thread(handle h);
std::string get_class_name(handle h);

std::uint32_t get_style(handle h);
std::uint32_t get_ex_style(handle h);
// Replace the style words; set_ex_style with WS_EX_TOPMOST changes the z-order band.
void set_style(handle h, std::uint32_t style);
void set_ex_style(handle h, std::uint32_t ex_style);

window_proc get_window_proc(handle h);
// Subclasses the window; the previous procedure, for call_window_proc.
window_proc set_window_proc(handle h, window_proc proc);
lresult_t call_window_proc(window_proc proc, handle h, unsigned id, wparam_t wparam, lparam_t lparam);
lresult_t def_window_proc(handle h, unsigned id, wparam_t wparam, lparam_t lparam);
// The per-window word free to the application, and the object a class library attaches.
std::intptr_t get_user_data(handle h);
void set_user_data(handle h, std::intptr_t value);
void* get_window_object(handle h);
void set_window_object(handle h, void* object);

// ShowWindow: the previous visibility. SW_MINIMIZE and SW_SHOWMINIMIZED iconify a top-level
// window, SW_RESTORE restores it.
bool show_window(handle h, int command);
bool is_window_visible(handle h);  // it and its ancestors visible
bool is_iconic(handle h);
// EnableWindow: true when the window was disabled before. Sends WM_ENABLE.
bool enable_window(handle h, bool enable);
bool is_window_enabled(handle h);

// SetWindowPos: every call sends WM_WINDOWPOSCHANGING (its handler may change the place and size),
// then applies it, sending WM_MOVE and WM_SIZE on change and WM_WINDOWPOSCHANGED. Top-level windows
// are kept whole on the screen where they fit. Coordinates: the parent's client area for
// children, the screen for top-level windows.
bool set_window_pos(handle h, handle insert_after, int x, int y, int cx, int cy, unsigned flags);
bool move_window(handle h, int x, int y, int width, int height, bool repaint = true);
screen_rect get_window_rect(handle h);  // screen coordinates
screen_rect get_client_rect(handle h);  // 0, 0, width, height
point client_to_screen(handle h, point p);
point screen_to_client(handle h, point p);

// Sends WM_SETTEXT; def_window_proc keeps the text (UTF-8).
bool set_window_text(handle h, std::string_view text);
std::string get_window_text(handle h);

// SetLayeredWindowAttributes of a top-level WS_EX_LAYERED window: LWA_COLORKEY makes pixels of
// `key` (0x00RRGGBB) holes, LWA_ALPHA sets the constant opacity.
bool set_layered_attributes(handle h, std::uint32_t key, std::uint8_t alpha, unsigned flags);

// The icon of a top-level window (the window manager's and the task bar's); an empty picture
// removes it. False for a child or a gone window.
bool set_window_icon(handle h, window_icon icon);
std::shared_ptr<const window_icon> get_window_icon(handle h);

// The deepest shown, enabled child of `parent` at a point of its client area; `parent` itself when
// no child is there; no_window when the point is outside it.
handle child_window_from_point(handle parent, point client);
// The top-level window at a screen point (z-order, colour-keyed pixels let the point through).
handle window_from_point(point screen);

// The application's main window (AfxGetApp()->m_pMainWnd).
void set_main_window(handle h);
handle main_window();
// Restores (from iconified or hidden), shows and raises the window; callable from any thread (it
// posts a request the window's thread carries out). raise_main_window serves the single-instance
// raise request.
bool raise_window(handle h);
bool raise_main_window();

}  // namespace platform::window
