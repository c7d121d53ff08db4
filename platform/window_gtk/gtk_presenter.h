// The window model's top-level windows shown on an X11 display through GTK 3: one undecorated
// GtkWindow per top-level window drawing its framebuffer, GDK input and input-method text fed to
// the model's deliver_* functions, the clipboard, file and colour choosers and the tray. No GTK
// type appears here: only this folder's library links GTK.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/window/presenter.h"

namespace platform::window_gtk {

class gtk_presenter final : public platform::window::presenter {
public:
    // Opens the X display `display_name` (":5"; empty: $DISPLAY) through GDK's X11 backend. Nothing
    // when it cannot be opened. Call on the UI thread; every later call but wake() is made there.
    static std::unique_ptr<gtk_presenter> open(const std::string& display_name);
    ~gtk_presenter() override;
    gtk_presenter(const gtk_presenter&) = delete;
    gtk_presenter& operator=(const gtk_presenter&) = delete;

    void toplevel_created(window::handle window, const window::toplevel_state& state) override;
    void toplevel_changed(window::handle window, const window::toplevel_state& state) override;
    void toplevel_destroyed(window::handle window) override;
    void present(window::handle window, const window::framebuffer_view& picture,
                 const window::screen_rect& dirty) override;
    void set_cursor(window::handle window, window::cursor_shape shape) override;
    void set_caret(window::handle window, const window::screen_rect& caret) override;
    void set_text_input(window::handle window, bool enabled) override;

    void set_clipboard_text(const std::string& utf8) override;
    std::string clipboard_text() override;

    std::vector<std::string> choose_files(const window::file_chooser_request& request) override;
    std::optional<uint32_t> choose_color(const window::color_chooser_request& request) override;

    bool tray_icon_set(const window::tray_icon_state& state) override;
    void tray_icon_remove(unsigned id) override;

    window::screen_rect screen() const override;

    void pump(int max_wait_ms) override;
    void wake() override;

    // The X window showing a top-level window (0 when none), for tools that address it.
    unsigned long x_window(window::handle window) const;
    // The input method GTK chose for a top-level window ("gtk-im-context-simple", "xim", ...).
    std::string input_method(window::handle window) const;
    // The screen rectangle of a tray icon; empty when it is not embedded.
    window::screen_rect tray_icon_area(unsigned id) const;

    struct impl;

private:
    explicit gtk_presenter(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

// The VK_ number of a key, from its GDK key value without modifiers; 0 for keys that have none.
unsigned virtual_key_of_keyval(unsigned keyval);

// Whether a file name matches one of the patterns ("*.png;*.jpg") in any letter case.
bool matches_file_patterns(const std::string& patterns, const std::string& file_name);

}  // namespace platform::window_gtk
