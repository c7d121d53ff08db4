// A virtual X server of a test's own (Xvfb on a display it picks), and what the tests read back
// from it through Xlib: window places, properties and the screen's pixels.
#pragma once

#include <sys/types.h>

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::testing {

class x_server {
public:
    // Starts Xvfb with one 1280x800x24 screen and a black root; started() is false when it cannot.
    x_server();
    ~x_server();
    x_server(const x_server&) = delete;
    x_server& operator=(const x_server&) = delete;

    bool started() const { return connection_ != nullptr; }
    const std::string& name() const { return name_; }  // ":N"
    Display* connection() const { return connection_; }

    // The screen's pixels in a rectangle as 0x00RRGGBB, rows top-down.
    std::vector<uint32_t> pixels(int left, int top, int width, int height) const;
    // A window's rectangle in root coordinates (x, y, width, height), and whether it is viewable.
    bool geometry(Window w, int* x, int* y, int* width, int* height) const;
    bool viewable(Window w) const;
    // A property's value as 32-bit items (atoms, cardinals, windows) or as text.
    std::vector<unsigned long> property_items(Window w, const char* name) const;
    std::string property_text(Window w, const char* name) const;
    Atom atom(const char* name) const;
    // Puts each character (a Unicode code point) on a keycode of its own that had no symbols, as a
    // keyboard layout with those characters would; false when there are not enough free keycodes.
    bool add_to_keyboard(const std::vector<char32_t>& characters) const;
    // The pointer's cursor as the server shows it: its size, hot spot and pixels.
    std::vector<unsigned long> cursor_image() const;
    // The owner of a selection (None when nobody holds it).
    Window selection_owner(const char* selection) const;

private:
    pid_t pid_ = -1;
    std::string name_;
    Display* connection_ = nullptr;
};

// Before GTK starts: no OpenGL probe (it loads and unloads a driver, which the leak check cannot
// name), no accessibility bus, settings kept in memory.
void quiet_gtk_environment();

// Runs xdotool with these arguments on the display in DISPLAY; its output.
std::string xdotool(const std::vector<std::string>& arguments);

}  // namespace zorv::testing
