// The window half of the GTK presenter: a GtkWindow per top-level window, its picture, its input
// and its input-method context, and the pump.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/window_gtk/gtk_presenter_impl.h"

namespace platform::window_gtk {

using window::framebuffer_view;
using window::handle;
using window::key_input;
using window::mouse_action;
using window::mouse_button;
using window::mouse_input;
using window::screen_rect;
using window::toplevel_state;

namespace {

// Smooth scrolling is not asked for, so the wheel arrives as the discrete up and down steps that
// on_scroll reads.
constexpr int event_mask = GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                           GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                           GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK;

// Rounds towards minus infinity: -0.5 becomes -1, where a plain cast would give 0 and put a point
// just outside the left or top edge inside the window.
int floor_int(double v) { return static_cast<int>(std::floor(v)); }

// Buttons beyond the first three map to none, and the press and release handlers drop those.
mouse_button button_of(unsigned gdk_button) {
    switch (gdk_button) {
        case 1: return mouse_button::left;
        case 2: return mouse_button::middle;
        case 3: return mouse_button::right;
        default: return mouse_button::none;
    }
}

mouse_input mouse_at(mouse_action action, double x, double y, unsigned state) {
    mouse_input in;
    in.action = action;
    in.x = floor_int(x);
    in.y = floor_int(y);
    in.shift = (state & GDK_SHIFT_MASK) != 0;
    in.control = (state & GDK_CONTROL_MASK) != 0;
    return in;
}

// Captures the handle and not the pointer, because the window may be destroyed before the delivery
// runs. The other handlers here do the same.
void deliver_mouse_later(shown_window* w, const mouse_input& in) {
    const handle id = w->id;
    w->presenter->queue([id, in] { window::deliver_mouse(id, in); });
}

// GDK reports a double click as press, release, press, 2BUTTON_PRESS, release. The second plain
// press is dropped when the 2BUTTON_PRESS is already next in line, so the model gets press,
// release, double_click, release. The extra event GDK makes for a triple click is ignored, while
// its plain press goes through.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, shown_window* w) {
    mouse_action action = mouse_action::press;
    if (event->type == GDK_2BUTTON_PRESS) {
        action = mouse_action::double_click;
    } else if (event->type != GDK_BUTTON_PRESS || double_click_follows(w->presenter->display)) {
        return TRUE;
    }
    mouse_input in = mouse_at(action, event->x, event->y, event->state);
    in.button = button_of(event->button);
    if (in.button != mouse_button::none) {
        deliver_mouse_later(w, in);
    }
    return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, shown_window* w) {
    mouse_input in = mouse_at(mouse_action::release, event->x, event->y, event->state);
    in.button = button_of(event->button);
    if (in.button != mouse_button::none) {
        deliver_mouse_later(w, in);
    }
    return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, shown_window* w) {
    deliver_mouse_later(w, mouse_at(mouse_action::move, event->x, event->y, event->state));
    return TRUE;
}

gboolean on_leave(GtkWidget*, GdkEventCrossing* event, shown_window* w) {
    // Crossings caused by a grab, or by the pointer entering a child GDK window, are not real
    // departures from the window.
    if (event->mode == GDK_CROSSING_NORMAL && event->detail != GDK_NOTIFY_INFERIOR) {
        deliver_mouse_later(w, mouse_at(mouse_action::leave, event->x, event->y, event->state));
    }
    return FALSE;
}

// One wheel step is 120, positive for up. Horizontal scrolling leaves delta at 0 and is swallowed.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, shown_window* w) {
    int delta = 0;
    if (event->direction == GDK_SCROLL_UP) {
        delta = 120;
    } else if (event->direction == GDK_SCROLL_DOWN) {
        delta = -120;
    }
    if (delta != 0) {
        mouse_input in = mouse_at(mouse_action::wheel, event->x, event->y, event->state);
        in.wheel_delta = delta;
        deliver_mouse_later(w, in);
    }
    return TRUE;
}

// The key without Shift or Caps Lock, so that Shift+1 is still VK '1'.
unsigned unshifted_keyval(GdkDisplay* display, const GdkEventKey* event) {
    guint keyval = 0;
    // Translates the hardware key again with no modifiers but in the event's own layout group, so
    // the active keyboard layout still counts. When the translation fails, the keyval of the event
    // is used as it is.
    if (gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(display), event->hardware_keycode,
                                            GdkModifierType(0), event->group, &keyval, nullptr, nullptr,
                                            nullptr)) {
        return keyval;
    }
    return event->keyval;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, shown_window* w) {
    // The input method sees presses and releases first. What it consumes comes back through
    // on_commit or the preedit handlers and must not be delivered as a key as well.
    if (w->text_input && gtk_im_context_filter_keypress(w->input_method, event)) {
        return TRUE;
    }
    key_input in;
    in.down = event->type == GDK_KEY_PRESS;
    in.virtual_key = virtual_key_of_keyval(unshifted_keyval(w->presenter->display, event));
    // The state holds the modifiers from just before the event, so the press of Shift itself
    // reports shift as false and its release reports true.
    in.shift = (event->state & GDK_SHIFT_MASK) != 0;
    in.control = (event->state & GDK_CONTROL_MASK) != 0;
    in.alt = (event->state & GDK_MOD1_MASK) != 0;
    // A key with no virtual key code is dropped here; text it produces can still arrive through
    // the input method.
    if (in.virtual_key != 0) {
        const handle id = w->id;
        w->presenter->queue([id, in] { window::deliver_key(id, in); });
    }
    return TRUE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, shown_window* w) {
    const bool focused = event->in != 0;
    w->focused = focused;
    // The input method follows the window's focus only while text input is on; set_text_input
    // handles the switch itself.
    if (w->text_input) {
        if (focused) {
            gtk_im_context_focus_in(w->input_method);
        } else {
            gtk_im_context_focus_out(w->input_method);
        }
    }
    const handle id = w->id;
    w->presenter->queue([id, focused] { window::deliver_focus(id, focused); });
    // Returning FALSE lets GTK's own focus handling run too.
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, shown_window* w) {
    const handle id = w->id;
    w->presenter->queue([id] { window::deliver_close(id); });
    // TRUE keeps GTK from destroying the window: closing is only a request, and the widget goes
    // when the model calls toplevel_destroyed.
    return TRUE;
}

// Tells the model about a place it does not know yet. The stored state is updated first, so a
// repeated configure event with the same rectangle reports nothing, and a later apply_state
// compares against the real place.
void report_rect(shown_window* w, const screen_rect& rect) {
    if (rect == w->state.rect || rect.width() <= 0) {
        return;
    }
    w->state.rect = rect;
    const handle id = w->id;
    w->presenter->queue([id, rect] { window::deliver_moved(id, rect); });
}

// Configure events of a top-level window carry root coordinates. Only a move or size the model did
// not ask for is reported: a move and a resize reach the server as two steps.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, shown_window* w) {
    const screen_rect rect{event->x, event->y, event->x + event->width, event->y + event->height};
    w->last_configured = rect;
    // While settling, places that differ from the request are only remembered in last_configured.
    // Going from 0,0,100,100 to 50,50,250,150 may first show 50,50,150,150, the move without the
    // resize; that is held back, and the next event, which matches the request, ends the settling.
    if (!w->settling) {
        report_rect(w, rect);
    } else if (rect == w->state.rect) {
        w->settling = false;
        g_source_remove(w->settle_timer);
        w->settle_timer = 0;
    }
    return FALSE;
}

// How long a requested rectangle may take to arrive before the last configured one is taken as the
// answer.
constexpr guint settle_ms = 500;

// The window manager placed the window elsewhere than asked: that place is reported.
gboolean on_settled(gpointer data) {
    auto* w = static_cast<shown_window*>(data);
    w->settling = false;
    // Returning G_SOURCE_REMOVE ends this source, so its id is cleared; otherwise the destructor
    // or the next request would remove a source that no longer exists.
    w->settle_timer = 0;
    report_rect(w, w->last_configured);
    return G_SOURCE_REMOVE;
}

// Starts the wait for a rectangle the model asked for. A running timer is replaced, so the full
// time counts from the latest request.
void settle_towards_model(shown_window* w) {
    if (w->settle_timer != 0) {
        g_source_remove(w->settle_timer);
    }
    w->settling = true;
    w->settle_timer = g_timeout_add(settle_ms, on_settled, w);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, shown_window* w) {
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) {
        return FALSE;
    }
    const bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // An iconify or restore that came from apply_state is already in the stored state, so its echo
    // is not sent back; only a change made from outside is delivered.
    if (minimized != w->state.minimized) {
        w->state.minimized = minimized;
        const handle id = w->id;
        w->presenter->queue([id, minimized] { window::deliver_minimized(id, minimized); });
    }
    return FALSE;
}

// Paints black until the first picture arrives. The SOURCE operator replaces what is below instead
// of blending with it, and TRUE stops GTK from drawing its own background on top.
gboolean on_draw(GtkWidget*, cairo_t* cr, shown_window* w) {
    if (w->picture != nullptr) {
        cairo_set_source_surface(cr, w->picture, 0, 0);
    } else {
        cairo_set_source_rgb(cr, 0, 0, 0);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return TRUE;
}

void on_commit(GtkIMContext*, const gchar* text, shown_window* w) {
    const handle id = w->id;
    // The text belongs to the input method and is valid only during the signal, so the delivery
    // carries its own copy.
    std::string utf8(text);
    w->presenter->queue([id, utf8] { window::deliver_text(id, utf8); });
}

void on_preedit_changed(GtkIMContext* context, shown_window* w) {
    gchar* text = nullptr;
    gint cursor = 0;
    // The returned string is ours to free. The cursor counts characters, not UTF-8 bytes.
    gtk_im_context_get_preedit_string(context, &text, nullptr, &cursor);
    std::string utf8(text != nullptr ? text : "");
    g_free(text);
    const handle id = w->id;
    w->presenter->queue([id, utf8, cursor] { window::deliver_preedit(id, utf8, cursor); });
}

// An empty string with the cursor at 0 tells the model that the composition is over.
void on_preedit_end(GtkIMContext*, shown_window* w) {
    const handle id = w->id;
    w->presenter->queue([id] { window::deliver_preedit(id, std::string(), 0); });
}

// Every handler gets the raw window pointer, so the handlers must be disconnected before the
// shown_window is freed; its destructor does that by matching this same pointer. The input method
// must exist before this is called.
void connect_window_signals(shown_window* w) {
    GtkWidget* widget = w->widget;
    g_signal_connect(widget, "button-press-event", G_CALLBACK(on_button_press), w);
    g_signal_connect(widget, "button-release-event", G_CALLBACK(on_button_release), w);
    g_signal_connect(widget, "motion-notify-event", G_CALLBACK(on_motion), w);
    g_signal_connect(widget, "leave-notify-event", G_CALLBACK(on_leave), w);
    g_signal_connect(widget, "scroll-event", G_CALLBACK(on_scroll), w);
    g_signal_connect(widget, "key-press-event", G_CALLBACK(on_key), w);
    g_signal_connect(widget, "key-release-event", G_CALLBACK(on_key), w);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus), w);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus), w);
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), w);
    g_signal_connect(widget, "draw", G_CALLBACK(on_draw), w);
    g_signal_connect(w->input_method, "commit", G_CALLBACK(on_commit), w);
    g_signal_connect(w->input_method, "preedit-changed", G_CALLBACK(on_preedit_changed), w);
    g_signal_connect(w->input_method, "preedit-end", G_CALLBACK(on_preedit_end), w);
}

// The pixels that are not the key colour, as a region (rows of runs, in the banded order
// cairo_region_create_rectangles takes quickly).
cairo_region_t* unkeyed_region(cairo_surface_t* picture, uint32_t key) {
    const int width = cairo_image_surface_get_width(picture);
    const int height = cairo_image_surface_get_height(picture);
    // Rows are stepped by the surface's stride in bytes, which need not equal width * 4.
    const int stride = cairo_image_surface_get_stride(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    std::vector<cairo_rectangle_int_t> runs;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        int x = 0;
        while (x < width) {
            // Only the low 24 bits are compared, as the top byte of an RGB24 pixel is undefined;
            // the key must come with its top byte clear. A row K A A K B, with K the key, gives
            // the runs x=1 width 2 and x=4 width 1, and a row of nothing but K gives none.
            while (x < width && (row[x] & 0xFFFFFF) == key) {
                ++x;
            }
            const int start = x;
            while (x < width && (row[x] & 0xFFFFFF) != key) {
                ++x;
            }
            if (x > start) {
                runs.push_back({start, y, x - start, 1});
            }
        }
    }
    return cairo_region_create_rectangles(runs.data(), static_cast<int>(runs.size()));
}

// Needs the current picture, so a colour-keyed window stays unshaped until present() has copied
// one. It has to run again after each change of the picture or the key, since the region is
// computed from the pixels.
void update_shape(shown_window* w) {
    GdkWindow* gdk_window = gtk_widget_get_window(w->widget);
    if (gdk_window == nullptr) {
        return;
    }
    if (w->state.color_keyed && w->picture != nullptr) {
        cairo_region_t* region = unkeyed_region(w->picture, w->state.color_key & 0xFFFFFF);
        gdk_window_shape_combine_region(gdk_window, region, 0, 0);
        cairo_region_destroy(region);
        w->shaped = true;
    } else if (w->shaped) {
        // A null region removes the shape and makes the window a full rectangle again, whereas an
        // empty region would hide all of it.
        gdk_window_shape_combine_region(gdk_window, nullptr, 0, 0);
        w->shaped = false;
    }
}

void set_owner(gtk_presenter::impl& p, shown_window* w, handle owner) {
    // The owner may be none or have no window here; then the transient link is cleared.
    shown_window* parent = p.find(owner);
    gtk_window_set_transient_for(GTK_WINDOW(w->widget), parent != nullptr ? GTK_WINDOW(parent->widget) : nullptr);
}

// Owned windows stay above their owner, also where no window manager keeps transient windows up:
// a window shown after its owned ones goes under them again.
void raise_owned_windows(gtk_presenter::impl& p, window::handle owner, int depth = 0) {
    // Bounds the recursion, so owners that form a ring cannot recurse forever.
    if (depth > 8) return;
    for (const auto& [id, other] : p.windows) {
        if (other->state.owner != owner || !other->state.visible) continue;
        if (GdkWindow* gdk_window = gtk_widget_get_window(other->widget)) gdk_window_raise(gdk_window);
        // An owned window is raised before the windows it owns, so the deepest ones end up on top.
        raise_owned_windows(p, id, depth + 1);
    }
}

// The window's icon from its BGRA picture (GdkPixbuf wants R, G, B, A).
void set_icon(GtkWindow* gtk_window, const window::window_icon* icon) {
    // The product is computed in size_t, so large dimensions do not overflow int before the size
    // check. An icon with too few pixels counts as no icon.
    if (icon == nullptr || icon->width <= 0 || icon->height <= 0 ||
        icon->pixels.size() < std::size_t(icon->width) * std::size_t(icon->height) * 4) {
        gtk_window_set_icon(gtk_window, nullptr);
        return;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height);
    if (pixbuf == nullptr) return;
    guchar* to = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < icon->height; ++y) {
        const uint8_t* from = &icon->pixels[std::size_t(y) * std::size_t(icon->width) * 4];
        guchar* row = to + std::ptrdiff_t(y) * stride;
        for (int x = 0; x < icon->width; ++x) {
            // Swaps blue and red: the bytes 10, 20, 30, 255 become 30, 20, 10, 255. The source
            // rows are packed, while the pixbuf's rows follow its own stride.
            row[x * 4 + 0] = from[x * 4 + 2];
            row[x * 4 + 1] = from[x * 4 + 1];
            row[x * 4 + 2] = from[x * 4 + 0];
            row[x * 4 + 3] = from[x * 4 + 3];
        }
    }
    gtk_window_set_icon(gtk_window, pixbuf);
    // The GTK window holds its own reference to the pixbuf.
    g_object_unref(pixbuf);
}

// Brings the GTK window from the stored state to the next one, touching only what differs; with
// `first` set, the properties are applied without comparing, as the stored state means nothing
// yet.
void apply_state(gtk_presenter::impl& p, shown_window* w, const toplevel_state& next, bool first) {
    GtkWindow* gtk_window = GTK_WINDOW(w->widget);
    const toplevel_state before = w->state;
    // Stored before any GTK call, so that handlers and helpers called below, such as update_shape
    // and on_configure, already work with the new state.
    w->state = next;
    if (first || next.title != before.title) {
        gtk_window_set_title(gtk_window, next.title.c_str());
    }
    if (first || next.owner != before.owner) {
        set_owner(p, w, next.owner);
    }
    if (first || next.icon != before.icon) {
        set_icon(gtk_window, next.icon.get());
    }
    if (first || next.topmost != before.topmost) {
        gtk_window_set_keep_above(gtk_window, next.topmost);
    }
    if (first || next.opacity != before.opacity) {
        // Maps 0 to 255 onto 0.0 to 1.0, so 255 is fully opaque and 128 is about 0.5.
        gtk_widget_set_opacity(w->widget, next.opacity / 255.0);
    }
    if (first || next.rect != before.rect) {
        // Settling starts before the move and the resize, so their intermediate configure events
        // are not taken for moves by the user.
        settle_towards_model(w);
        gtk_window_move(gtk_window, next.rect.left, next.rect.top);
        // GTK takes no size below 1, so an empty rectangle still gets a one-pixel window.
        gtk_window_resize(gtk_window, std::max(1, next.rect.width()), std::max(1, next.rect.height()));
    }
    if (first || next.color_keyed != before.color_keyed || next.color_key != before.color_key) {
        update_shape(w);
    }
    if (first || next.visible != before.visible) {
        if (next.visible) {
            gtk_widget_show(w->widget);
            raise_owned_windows(p, w->id);
        } else {
            gtk_widget_hide(w->widget);
        }
    }
    // Any change of the serial is a request to raise, even when nothing else in the state differs.
    // Owned windows are raised afterwards to stay above.
    if (!first && next.raise_serial != before.raise_serial && next.visible) {
        if (GdkWindow* gdk_window = gtk_widget_get_window(w->widget)) gdk_window_raise(gdk_window);
        raise_owned_windows(p, w->id);
    }
    // A new window is iconified only if it starts minimized; there is no restore call for one that
    // does not.
    if (first ? next.minimized : next.minimized != before.minimized) {
        if (next.minimized) {
            gtk_window_iconify(gtk_window);
        } else {
            gtk_window_deiconify(gtk_window);
        }
    }
}

// Copies the dirty rectangle of the model's picture; a picture of another size is copied whole.
screen_rect copy_picture(shown_window* w, const framebuffer_view& picture, screen_rect dirty) {
    if (w->picture == nullptr || cairo_image_surface_get_width(w->picture) != picture.width ||
        cairo_image_surface_get_height(w->picture) != picture.height) {
        if (w->picture != nullptr) {
            cairo_surface_destroy(w->picture);
        }
        w->picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
        dirty = {0, 0, picture.width, picture.height};
    }
    // Clips to the picture; right and bottom are clamped from the already clipped left and top, so
    // the size never goes negative. For a 100 x 50 picture, -10,20,120,60 becomes 0,20,100,50, and
    // a rectangle wholly outside becomes empty.
    dirty.left = std::clamp(dirty.left, 0, picture.width);
    dirty.right = std::clamp(dirty.right, dirty.left, picture.width);
    dirty.top = std::clamp(dirty.top, 0, picture.height);
    dirty.bottom = std::clamp(dirty.bottom, dirty.top, picture.height);
    if (dirty.width() == 0 || dirty.height() == 0) {
        return dirty;
    }
    // Cairo needs a flush before its pixels are written directly and mark_dirty afterwards, or it
    // may go on using stale contents.
    cairo_surface_flush(w->picture);
    unsigned char* data = cairo_image_surface_get_data(w->picture);
    const int stride = cairo_image_surface_get_stride(w->picture);
    const std::size_t row_bytes = static_cast<std::size_t>(dirty.width()) * 4;
    for (int y = dirty.top; y < dirty.bottom; ++y) {
        std::memcpy(data + static_cast<std::ptrdiff_t>(y) * stride + dirty.left * 4,
                    picture.pixels + static_cast<std::ptrdiff_t>(y) * picture.stride + dirty.left * 4, row_bytes);
    }
    cairo_surface_mark_dirty_rectangle(w->picture, dirty.left, dirty.top, dirty.width(), dirty.height());
    return dirty;
}

// GTK is set up once per process; each presenter opens its own display connection.
bool gtk_ready() {
    static const bool ready = [] {
        // The backend has to be chosen before GTK is initialized and a display is opened.
        // gtk_parse_args sets GTK up without connecting to a display.
        gdk_set_allowed_backends("x11");
        return gtk_parse_args(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

}  // namespace

bool double_click_follows(GdkDisplay* display) {
    // Peeking returns a copy of the first queued event, which is freed here; the queue itself is
    // unchanged.
    GdkEvent* next = gdk_display_peek_event(display);
    const bool follows = next != nullptr && next->type == GDK_2BUTTON_PRESS;
    if (next != nullptr) {
        gdk_event_free(next);
    }
    return follows;
}

shown_window::~shown_window() {
    // The timer and the signal handlers hold a raw pointer to this object, so they go first. The
    // input method lets go of the GDK window before the widget that owns it is destroyed.
    if (settle_timer != 0) {
        g_source_remove(settle_timer);
    }
    if (input_method != nullptr) {
        g_signal_handlers_disconnect_by_data(input_method, this);
        gtk_im_context_set_client_window(input_method, nullptr);
        g_object_unref(input_method);
    }
    if (widget != nullptr) {
        g_signal_handlers_disconnect_by_data(widget, this);
        gtk_widget_destroy(widget);
    }
    if (picture != nullptr) {
        cairo_surface_destroy(picture);
    }
}

// The pointer stays owned by the map and is valid until the window is erased; null for an unknown
// handle.
shown_window* gtk_presenter::impl::find(handle id) const {
    auto it = windows.find(id);
    return it != windows.end() ? it->second.get() : nullptr;
}

void gtk_presenter::impl::run_deliveries() {
    while (!deliveries.empty()) {
        // The entry is moved out and popped before it runs, since a delivery may queue more or
        // pump again. Deliveries added meanwhile run in this same loop.
        std::function<void()> next = std::move(deliveries.front());
        deliveries.pop_front();
        next();
    }
}

gtk_presenter::impl::~impl() {
    // Undelivered input is dropped, not run. Trays, windows and cursors all depend on the display
    // connection, so they are released before it closes.
    deliveries.clear();
    while (!trays.empty()) {
        remove_tray(trays.begin()->first);
    }
    windows.clear();
    for (auto& [shape, cursor] : cursors) {
        g_object_unref(cursor);
    }
    cursors.clear();
    if (display != nullptr) {
        // Let GTK finish with the windows before the connection goes.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        gdk_display_close(display);
    }
}

std::unique_ptr<gtk_presenter> gtk_presenter::open(const std::string& display_name) {
    if (!gtk_ready()) {
        return nullptr;
    }
    // A null name makes GDK use the default display of the environment, normally DISPLAY.
    GdkDisplay* display = gdk_display_open(display_name.empty() ? nullptr : display_name.c_str());
    // The rest relies on X11 calls such as GDK_WINDOW_XID, so another kind of display is closed
    // and refused.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        if (display != nullptr) {
            gdk_display_close(display);
        }
        return nullptr;
    }
    gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
    auto state = std::make_unique<impl>();
    state->display = display;
    return std::unique_ptr<gtk_presenter>(new gtk_presenter(std::move(state)));
}

gtk_presenter::gtk_presenter(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

gtk_presenter::~gtk_presenter() = default;

void gtk_presenter::toplevel_created(handle window, const toplevel_state& state) {
    // Created and changed stand in for each other, depending on whether the window is known. Each
    // hands over only in the case the other handles itself, so they cannot call each other
    // endlessly.
    if (impl_->find(window) != nullptr) {
        toplevel_changed(window, state);
        return;
    }
    auto w = std::make_unique<shown_window>();
    w->presenter = impl_.get();
    w->id = window;
    w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(w->widget);
    gtk_window_set_screen(gtk_window, impl_->screen());
    gtk_window_set_decorated(gtk_window, FALSE);
    // The picture covers the whole window, so GTK is kept from painting its theme background.
    gtk_widget_set_app_paintable(w->widget, TRUE);
    gtk_widget_add_events(w->widget, event_mask);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(gtk_window, state.wm_class.c_str(), state.wm_class.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    // The X window is made at its place and size, so a window manager sees no other first.
    gtk_window_set_default_size(gtk_window, std::max(1, state.rect.width()), std::max(1, state.rect.height()));
    gtk_window_move(gtk_window, state.rect.left, state.rect.top);
    // Realizing creates the GDK window without showing it; the input method needs it as its client
    // window just below.
    gtk_widget_realize(w->widget);
    w->input_method = gtk_im_multicontext_new();
    gtk_im_context_set_client_window(w->input_method, gtk_widget_get_window(w->widget));
    gtk_im_context_set_use_preedit(w->input_method, TRUE);
    connect_window_signals(w.get());
    // The raw pointer is taken before ownership moves into the map. The window is in the map
    // before apply_state runs, so lookups by handle find it.
    shown_window* shown = w.get();
    impl_->windows.emplace(window, std::move(w));
    apply_state(*impl_, shown, state, true);
}

void gtk_presenter::toplevel_changed(handle window, const toplevel_state& state) {
    shown_window* w = impl_->find(window);
    if (w == nullptr) {
        toplevel_created(window, state);
        return;
    }
    apply_state(*impl_, w, state, false);
}

void gtk_presenter::toplevel_destroyed(handle window) {
    auto it = impl_->windows.find(window);
    if (it == impl_->windows.end()) {
        return;
    }
    // Owned windows lose their transient link while both widgets still exist. Erasing the entry
    // then runs ~shown_window, which destroys the widget.
    for (auto& [id, other] : impl_->windows) {
        if (other->state.owner == window) {
            gtk_window_set_transient_for(GTK_WINDOW(other->widget), nullptr);
        }
    }
    impl_->windows.erase(it);
}

void gtk_presenter::present(handle window, const framebuffer_view& picture, const screen_rect& dirty) {
    shown_window* w = impl_->find(window);
    if (w == nullptr || picture.pixels == nullptr || picture.width <= 0 || picture.height <= 0) {
        return;
    }
    // The pixels are copied at once, so the caller's buffer is not needed after the call; on_draw
    // paints from the copy later, when GTK handles the queued redraw.
    const screen_rect copied = copy_picture(w, picture, dirty);
    if (copied.width() > 0 && copied.height() > 0) {
        gtk_widget_queue_draw_area(w->widget, copied.left, copied.top, copied.width(), copied.height());
        if (w->state.color_keyed) {
            update_shape(w);
        }
    }
}

void gtk_presenter::set_caret(handle window, const screen_rect& caret) {
    if (shown_window* w = impl_->find(window)) {
        // Tells the input method where to put its candidate window. A caret without width or
        // height is widened to one pixel so that the area is never empty.
        const GdkRectangle area{caret.left, caret.top, std::max(1, caret.width()), std::max(1, caret.height())};
        gtk_im_context_set_cursor_location(w->input_method, &area);
    }
}

void gtk_presenter::set_text_input(handle window, bool enabled) {
    shown_window* w = impl_->find(window);
    if (w == nullptr || w->text_input == enabled) {
        return;
    }
    w->text_input = enabled;
    if (enabled) {
        gtk_im_context_focus_in(w->input_method);
    } else {
        // Reset comes before the focus is taken away, so that an unfinished composition is cleared
        // and not carried into the next text input.
        gtk_im_context_reset(w->input_method);
        gtk_im_context_focus_out(w->input_method);
    }
}

// Handles waiting GTK events, blocks at most once if they produced nothing to deliver, then runs
// the deliveries. These run after the signal handlers have returned, so model code that destroys a
// window does not pull it from under its own handler.
void gtk_presenter::pump(int max_wait_ms) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (impl_->deliveries.empty() && max_wait_ms > 0) {
        // The timer bounds the blocking iteration below. Any other event or wake() can end it
        // earlier, so max_wait_ms is an upper limit and not a fixed delay.
        GSource* timeout = g_timeout_source_new(static_cast<guint>(max_wait_ms));
        g_source_set_callback(timeout, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timeout, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // The timer may not have fired if something else ended the wait; left attached, it would
        // cut a later wait short.
        g_source_destroy(timeout);
        g_source_unref(timeout);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    impl_->run_deliveries();
}

// Ends a blocking iteration in pump(), which runs the same default context. GLib allows this call
// from any thread.
void gtk_presenter::wake() { g_main_context_wakeup(nullptr); }

// The X id of the window, or 0 when the handle is unknown or its widget has no GDK window.
unsigned long gtk_presenter::x_window(handle window) const {
    shown_window* w = impl_->find(window);
    if (w == nullptr || gtk_widget_get_window(w->widget) == nullptr) {
        return 0;
    }
    return GDK_WINDOW_XID(gtk_widget_get_window(w->widget));
}

std::string gtk_presenter::input_method(handle window) const {
    shown_window* w = impl_->find(window);
    if (w == nullptr) {
        return {};
    }
    const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(w->input_method));
    // The id is null when no input method has been chosen, and a std::string must not be built
    // from null.
    return id != nullptr ? id : "";
}

}  // namespace platform::window_gtk
