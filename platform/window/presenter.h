// The seam between the window model and what shows its top-level windows. The model keeps the
// window tree, the queues and each top-level window's BGRA framebuffer; a presenter shows those
// framebuffers and feeds input back. Two presenters exist: the headless one (tests inject input
// and read framebuffers) and the GTK one (a GtkWindow per top-level window, X11 only).
//
// Every presenter call is made on the thread that owns the top-level window (the UI thread), and
// the presenter calls the model's deliver_* functions on that same thread, from inside pump().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window.h"

namespace platform::window {

struct screen_rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    friend bool operator==(const screen_rect&, const screen_rect&) = default;
};

// A window's icon: rows top-down, 4 bytes a pixel in B, G, R, A order.
struct window_icon {
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
};

// What a presenter needs to know of one top-level window; sent whole on every change.
struct toplevel_state {
    std::string title;          // UTF-8
    std::string wm_class;       // the window class name
    screen_rect rect;           // screen coordinates of the whole window (no frame is added)
    handle owner = no_window;   // transient for this top-level window, when set
    bool visible = false;
    bool minimized = false;
    bool topmost = false;
    uint8_t opacity = 255;      // layered windows: constant alpha
    bool color_keyed = false;   // layered windows: pixels equal to key are holes (X shape)
    uint32_t color_key = 0;     // 0x00RRGGBB
    uint32_t raise_serial = 0;  // grows each time the model raises the window above the others
    std::shared_ptr<const window_icon> icon;  // null: none; a new one for each change
};

// A top-level window's picture: rows top-down, 4 bytes a pixel in B, G, R, A order.
struct framebuffer_view {
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

enum class cursor_shape { arrow, hand, ibeam, wait, size_all, size_we, size_ns, size_nwse, size_nesw };

struct tray_icon_state {
    std::string tooltip;            // UTF-8
    framebuffer_view icon;          // BGRA, any size
    handle notify_window = no_window;
    unsigned callback_message = 0;  // posted as (id, mouse message) to notify_window
    unsigned id = 0;
};

// File and folder choosers: the answer is the chosen paths (UTF-8), empty when cancelled.
struct file_chooser_request {
    handle owner = no_window;
    bool save = false;
    bool folder = false;            // choose a folder instead of files
    std::string title;
    std::string initial_path;       // a folder, or a file to preselect
    // Filters as (label, patterns separated by ';', e.g. "*.png;*.jpg"); patterns match any case.
    std::vector<std::pair<std::string, std::string>> filters;
};

// The colour chooser: the answer is the chosen colour, none when cancelled.
struct color_chooser_request {
    handle owner = no_window;   // a top-level window
    std::string title;          // UTF-8
    uint32_t initial = 0;       // 0x00RRGGBB
};

class presenter {
public:
    virtual ~presenter() = default;

    virtual void toplevel_created(handle window, const toplevel_state& state) = 0;
    virtual void toplevel_changed(handle window, const toplevel_state& state) = 0;
    virtual void toplevel_destroyed(handle window) = 0;
    // The framebuffer changed inside `dirty` (client of the top-level window, its own coordinates).
    virtual void present(handle window, const framebuffer_view& picture, const screen_rect& dirty) = 0;
    virtual void set_cursor(handle window, cursor_shape shape) = 0;
    // Places the input method's candidate window near this caret rectangle (window coordinates).
    virtual void set_caret(handle window, const screen_rect& caret) = 0;
    virtual void set_text_input(handle window, bool enabled) = 0;

    virtual void set_clipboard_text(const std::string& utf8) = 0;
    virtual std::string clipboard_text() = 0;

    // Modal: returns when the user has answered.
    virtual std::vector<std::string> choose_files(const file_chooser_request& request) = 0;
    // Modal: the chosen colour (0x00RRGGBB), none when cancelled.
    virtual std::optional<uint32_t> choose_color(const color_chooser_request& request) = 0;

    // False when no tray can show it (no host): the caller falls back to iconifying.
    virtual bool tray_icon_set(const tray_icon_state& state) = 0;
    virtual void tray_icon_remove(unsigned id) = 0;

    // The screen's size in pixels (0 x 0 when there is none).
    virtual screen_rect screen() const = 0;

    // Runs pending presenter events (calling the model's deliver_* functions); waits up to
    // max_wait_ms for one when there are none. wake() makes a waiting pump() return at once and is
    // the only call that any thread may make.
    virtual void pump(int max_wait_ms) = 0;
    virtual void wake() = 0;
};

// Input into the model, in top-level window coordinates; called by presenters (and by headless
// tests) on the UI thread.
enum class mouse_button { none, left, right, middle };
enum class mouse_action { move, press, release, double_click, leave, wheel };

struct mouse_input {
    mouse_action action = mouse_action::move;
    mouse_button button = mouse_button::none;
    int x = 0;
    int y = 0;
    bool shift = false;
    bool control = false;
    int wheel_delta = 0;  // multiples of 120, positive away from the user
};

struct key_input {
    bool down = true;
    unsigned virtual_key = 0;  // VK_ numbers (VK_RETURN 0x0D, VK_ESCAPE 0x1B, VK_TAB 0x09, ...)
    bool shift = false;
    bool control = false;
    bool alt = false;
};

void deliver_mouse(handle toplevel, const mouse_input& input);
void deliver_key(handle toplevel, const key_input& input);
// Committed input-method or typed text (UTF-8): WM_CHAR per character to the focused window.
void deliver_text(handle toplevel, const std::string& utf8);
// The preedit string being composed (empty when composition ends). It waits in the queue behind
// the input delivered before it; at the front it becomes preedit_text(toplevel) and
// WM_IME_COMPOSITION goes to the focus window.
void deliver_preedit(handle toplevel, const std::string& utf8, int cursor);
// The window manager's close button: WM_SYSCOMMAND SC_CLOSE, leading to WM_CLOSE.
void deliver_close(handle toplevel);
// The window manager moved or resized the window (screen coordinates).
void deliver_moved(handle toplevel, const screen_rect& rect);
// The window was iconified or restored by the window manager or the tray.
void deliver_minimized(handle toplevel, bool minimized);
void deliver_focus(handle toplevel, bool focused);

// The presenter of the calling process; the headless one until another is installed. Installed
// once at start-up (before the first window), never replaced while windows exist.
presenter& current_presenter();
void install_presenter(presenter* p);

}  // namespace platform::window
