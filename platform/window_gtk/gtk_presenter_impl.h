// The GTK presenter's state, shared by its window half (gtk_presenter.cpp) and its services half
// (gtk_services.cpp). Included by those two files only.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "platform/window_gtk/gtk_presenter.h"

namespace platform::window_gtk {

// One top-level window on the display. Signal handlers get a pointer to it; they are disconnected
// before it goes.
struct shown_window {
    gtk_presenter::impl* presenter = nullptr;
    window::handle id = window::no_window;
    GtkWidget* widget = nullptr;
    GtkIMContext* input_method = nullptr;
    window::toplevel_state state;
    cairo_surface_t* picture = nullptr;  // our copy of the framebuffer (RGB24: B, G, R, unused)
    bool text_input = false;
    bool focused = false;
    bool shaped = false;
    // After the model moves or sizes the window, its configure events are steps towards that
    // rectangle until one reaches it or the settling time ends.
    bool settling = false;
    guint settle_timer = 0;
    window::screen_rect last_configured;

    ~shown_window();
};

struct tray_entry {
    GdkDisplay* display = nullptr;
    GtkStatusIcon* icon = nullptr;
    window::handle notify_window = window::no_window;
    unsigned callback_message = 0;
    unsigned id = 0;
};

struct gtk_presenter::impl {
    GdkDisplay* display = nullptr;
    std::map<window::handle, std::unique_ptr<shown_window>> windows;
    std::map<unsigned, std::unique_ptr<tray_entry>> trays;
    std::map<window::cursor_shape, GdkCursor*> cursors;
    // Model calls wait here until pump() runs them, so the model never sees a call from inside a
    // GTK handler, a nested chooser loop or a clipboard wait.
    std::deque<std::function<void()>> deliveries;

    ~impl();
    shown_window* find(window::handle id) const;
    GdkScreen* screen() const { return gdk_display_get_default_screen(display); }
    void queue(std::function<void()> delivery) { deliveries.push_back(std::move(delivery)); }
    void run_deliveries();
    void remove_tray(unsigned id);
};

// True when GDK's queue holds the double click that the press being handled starts: GDK puts it
// right after the second press, which is then dropped so the model sees a double click in its place.
bool double_click_follows(GdkDisplay* display);

}  // namespace platform::window_gtk
