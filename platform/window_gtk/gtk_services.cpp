// The services half of the GTK presenter: cursors, the clipboard, file and colour choosers, tray
// icons and the screen.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "platform/window_gtk/gtk_presenter_impl.h"

namespace platform::window_gtk {

using window::color_chooser_request;
using window::cursor_shape;
using window::file_chooser_request;
using window::handle;
using window::screen_rect;
using window::tray_icon_state;

namespace {

GdkCursorType cursor_type_of(cursor_shape shape) {
    switch (shape) {
        case cursor_shape::arrow: return GDK_LEFT_PTR;
        case cursor_shape::hand: return GDK_HAND2;
        case cursor_shape::ibeam: return GDK_XTERM;
        case cursor_shape::wait: return GDK_WATCH;
        case cursor_shape::size_all: return GDK_FLEUR;
        case cursor_shape::size_we: return GDK_SB_H_DOUBLE_ARROW;
        case cursor_shape::size_ns: return GDK_SB_V_DOUBLE_ARROW;
        case cursor_shape::size_nwse: return GDK_BOTTOM_RIGHT_CORNER;
        case cursor_shape::size_nesw: return GDK_BOTTOM_LEFT_CORNER;
    }
    return GDK_LEFT_PTR;
}

// A pixbuf (R, G, B, A, straight) of a BGRA picture.
GdkPixbuf* pixbuf_of(const window::framebuffer_view& picture) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, picture.width, picture.height);
    if (pixbuf == nullptr) {
        return nullptr;
    }
    guchar* out = gdk_pixbuf_get_pixels(pixbuf);
    const int out_stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < picture.height; ++y) {
        const uint8_t* in = picture.pixels + static_cast<std::ptrdiff_t>(y) * picture.stride;
        guchar* row = out + static_cast<std::ptrdiff_t>(y) * out_stride;
        for (int x = 0; x < picture.width; ++x) {
            row[x * 4 + 0] = in[x * 4 + 2];
            row[x * 4 + 1] = in[x * 4 + 1];
            row[x * 4 + 2] = in[x * 4 + 0];
            row[x * 4 + 3] = in[x * 4 + 3];
        }
    }
    return pixbuf;
}

gboolean filter_matches(const GtkFileFilterInfo* info, gpointer patterns) {
    return info->display_name != nullptr &&
           matches_file_patterns(*static_cast<const std::string*>(patterns), info->display_name);
}

void add_filters(GtkFileChooser* chooser, const file_chooser_request& request) {
    for (const auto& [label, patterns] : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, label.c_str());
        gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_DISPLAY_NAME, filter_matches, new std::string(patterns),
                                   [](gpointer p) { delete static_cast<std::string*>(p); });
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

void start_at(GtkFileChooser* chooser, const file_chooser_request& request) {
    const std::string& path = request.initial_path;
    if (path.empty()) {
        return;
    }
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (request.save) {
        gchar* folder = g_path_get_dirname(path.c_str());
        gchar* name = g_path_get_basename(path.c_str());
        gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
        g_free(folder);
        g_free(name);
    } else {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
}

GtkFileChooserAction action_of(const file_chooser_request& request) {
    if (request.folder) {
        return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    }
    return request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) {
        paths.emplace_back(static_cast<const char*>(n->data));
    }
    g_slist_free_full(names, g_free);
    return paths;
}

GdkRGBA rgba_of(uint32_t rgb) {
    return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
}

uint32_t channel_of(double value) {
    return static_cast<uint32_t>(std::lround(CLAMP(value, 0.0, 1.0) * 255.0));
}

uint32_t rgb_of(const GdkRGBA& color) {
    return channel_of(color.red) << 16 | channel_of(color.green) << 8 | channel_of(color.blue);
}

// The mouse messages a notification icon posts as its lParam.
constexpr unsigned left_button_down = 0x0201;
constexpr unsigned left_button_double_click = 0x0203;
constexpr unsigned right_button_down = 0x0204;

gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* event, tray_entry* tray) {
    unsigned message = 0;
    if (event->button == 1 && event->type == GDK_2BUTTON_PRESS) {
        message = left_button_double_click;
    } else if (event->button == 1 && event->type == GDK_BUTTON_PRESS && !double_click_follows(tray->display)) {
        message = left_button_down;
    } else if (event->button == 3 && event->type == GDK_BUTTON_PRESS) {
        message = right_button_down;
    }
    if (message != 0) {
        window::post_message(tray->notify_window, tray->callback_message, static_cast<std::intptr_t>(tray->id),
                             static_cast<std::intptr_t>(message));
    }
    return TRUE;
}

// Whether a system tray holds the manager selection of the display's first screen.
bool tray_host_present(GdkDisplay* display) {
    Display* x_display = GDK_DISPLAY_XDISPLAY(display);
    const Atom selection = XInternAtom(x_display, "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(x_display, selection) != None;
}

// Runs the main context until the icon is embedded or the time is up.
bool wait_for_embedding(GtkStatusIcon* icon, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    while (!gtk_status_icon_is_embedded(icon) && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(5000);
        }
    }
    return gtk_status_icon_is_embedded(icon) != FALSE;
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

void gtk_presenter::set_cursor(handle window, cursor_shape shape) {
    shown_window* w = impl_->find(window);
    if (w == nullptr) {
        return;
    }
    GdkCursor*& cursor = impl_->cursors[shape];
    if (cursor == nullptr) {
        cursor = gdk_cursor_new_for_display(impl_->display, cursor_type_of(shape));
    }
    gdk_window_set_cursor(gtk_widget_get_window(w->widget), cursor);
}

void gtk_presenter::set_clipboard_text(const std::string& utf8) {
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(impl_->display, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, utf8.data(), static_cast<gint>(utf8.size()));
}

std::string gtk_presenter::clipboard_text() {
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(impl_->display, GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    std::string utf8(text != nullptr ? text : "");
    g_free(text);
    return utf8;
}

std::vector<std::string> gtk_presenter::choose_files(const file_chooser_request& request) {
    shown_window* owner = impl_->find(request.owner);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        request.title.c_str(), owner != nullptr ? GTK_WINDOW(owner->widget) : nullptr, action_of(request),
        "_Cancel", GTK_RESPONSE_CANCEL, request.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_screen(GTK_WINDOW(dialog), impl_->screen());
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, !request.save && !request.folder);
    add_filters(chooser, request);
    start_at(chooser, request);
    std::vector<std::string> paths;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        paths = chosen_paths(chooser);
    }
    gtk_widget_destroy(dialog);
    return paths;
}

std::optional<uint32_t> gtk_presenter::choose_color(const color_chooser_request& request) {
    shown_window* owner = impl_->find(request.owner);
    GtkWidget* dialog =
        gtk_color_chooser_dialog_new(request.title.c_str(), owner != nullptr ? GTK_WINDOW(owner->widget) : nullptr);
    gtk_window_set_screen(GTK_WINDOW(dialog), impl_->screen());
    GtkColorChooser* chooser = GTK_COLOR_CHOOSER(dialog);
    gtk_color_chooser_set_use_alpha(chooser, FALSE);
    const GdkRGBA initial = rgba_of(request.initial);
    gtk_color_chooser_set_rgba(chooser, &initial);
    std::optional<uint32_t> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
        GdkRGBA color{};
        gtk_color_chooser_get_rgba(chooser, &color);
        chosen = rgb_of(color);
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

bool gtk_presenter::tray_icon_set(const tray_icon_state& state) {
    std::unique_ptr<tray_entry>& tray = impl_->trays[state.id];
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (tray == nullptr) {
        tray = std::make_unique<tray_entry>();
        tray->display = impl_->display;
        tray->icon = gtk_status_icon_new();
        gtk_status_icon_set_screen(tray->icon, impl_->screen());
        g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(on_tray_button), tray.get());
    }
    tray->notify_window = state.notify_window;
    tray->callback_message = state.callback_message;
    tray->id = state.id;
    gtk_status_icon_set_tooltip_text(tray->icon, state.tooltip.c_str());
    if (state.icon.pixels != nullptr && state.icon.width > 0 && state.icon.height > 0) {
        if (GdkPixbuf* pixbuf = pixbuf_of(state.icon)) {
            gtk_status_icon_set_from_pixbuf(tray->icon, pixbuf);
            g_object_unref(pixbuf);
        }
    }
    gtk_status_icon_set_visible(tray->icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // A host that is there takes the icon within a few round trips; without one a short look.
    const auto limit = std::chrono::milliseconds(tray_host_present(impl_->display) ? 3000 : 100);
    return wait_for_embedding(tray->icon, limit);
}

void gtk_presenter::impl::remove_tray(unsigned id) {
    auto it = trays.find(id);
    if (it == trays.end()) {
        return;
    }
    GtkStatusIcon* icon = it->second->icon;
    g_signal_handlers_disconnect_by_data(icon, it->second.get());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon);
    trays.erase(it);
}

void gtk_presenter::tray_icon_remove(unsigned id) { impl_->remove_tray(id); }

screen_rect gtk_presenter::tray_icon_area(unsigned id) const {
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) {
        return {};
    }
    GdkRectangle area{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!gtk_status_icon_is_embedded(it->second->icon) ||
        !gtk_status_icon_get_geometry(it->second->icon, nullptr, &area, nullptr)) {
        return {};
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return {area.x, area.y, area.x + area.width, area.y + area.height};
}

screen_rect gtk_presenter::screen() const {
    Display* x_display = GDK_DISPLAY_XDISPLAY(impl_->display);
    const int number = DefaultScreen(x_display);
    return {0, 0, DisplayWidth(x_display, number), DisplayHeight(x_display, number)};
}

}  // namespace platform::window_gtk
