/*
 * Runs an Xvfb process and holds one Xlib connection to it, through which it paints the root
 * window, moves the pointer and extends the keyboard. The constructor polls the process's log for
 * the display number and then tries to connect, setting display_ only on success. Each operation
 * calls connect() first and ends with XSync, which waits until the server has handled the
 * requests. The destructor closes the connection before it stops the server.
 */
#include "tests/support/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <chrono>
#include <sstream>
#include <thread>

namespace zorv::testing {

namespace {

// The display number Xvfb wrote to its standard output (-displayfd 1): a line of digits only.
std::string display_number(const std::string& log) {
    // Lines with other text are skipped, so "some message", then "99" gives "99". The result is
    // empty while no such line exists, and the caller tries again.
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        bool digits = !line.empty();
        for (char c : line) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (digits) return line;
    }
    return {};
}

}  // namespace

xvfb_server::xvfb_server(int width, int height, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<background_process>(argv);
    if (!process_->started()) {
        return;
    }
    // The number is written once the server listens; the display counts as up once a client of
    // ours has connected (a loaded machine can take longer than the number suggests).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A server that has already ended also stops the loop, since wait then gives something other
    // than -1.
    while (std::chrono::steady_clock::now() < deadline && process_->wait(std::chrono::milliseconds(0)) == -1) {
        const std::string number = display_number(process_->log());
        if (!number.empty()) {
            const std::string display = ":" + number;
            connection_ = XOpenDisplay(display.c_str());
            if (connection_ != nullptr) {
                display_ = display;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

xvfb_server::~xvfb_server() {
    if (connection_ != nullptr) {
        // The server must still run here: Xlib's default handler ends the whole process when a
        // connection breaks.
        XCloseDisplay(static_cast<Display*>(connection_));
    }
    if (process_ != nullptr) {
        process_->stop(std::chrono::seconds(5));
    }
}

bool xvfb_server::connect() {
    // When the server never came up display_ is empty, so nothing is tried and the callers return
    // false.
    if (connection_ == nullptr && !display_.empty()) {
        connection_ = XOpenDisplay(display_.c_str());
    }
    return connection_ != nullptr;
}

bool xvfb_server::paint_root(const std::vector<uint8_t>& bgr, int width, int height) {
    // The cast makes the product a size_t. A 640 x 480 picture needs 921600 bytes; a longer buffer
    // is accepted and its tail ignored.
    if (!connect() || width <= 0 || height <= 0 || bgr.size() < static_cast<size_t>(width) * height * 3) {
        return false;
    }
    auto* display = static_cast<Display*>(connection_);
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int depth = DefaultDepth(display, screen);
    // The last 0 lets Xlib work out the bytes per line from the width and the 32-bit padding, so
    // the pixel buffer can be sized only afterwards.
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(depth), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (image == nullptr) {
        return false;
    }
    std::vector<char> pixels(static_cast<size_t>(image->bytes_per_line) * height);
    image->data = pixels.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = &bgr[(static_cast<size_t>(y) * width + x) * 3];
            // Blue 0x10, green 0x20 and red 0x30 become 0x302010; XPutPixel then deals with the
            // image's byte order.
            XPutPixel(image, x, y, (unsigned long)p[2] << 16 | (unsigned long)p[1] << 8 | p[0]);
        }
    }
    const Pixmap pixmap = XCreatePixmap(display, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        static_cast<unsigned>(depth));
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSetWindowBackgroundPixmap(display, root, pixmap);
    // Setting a background changes nothing on screen until the window is cleared.
    XClearWindow(display, root);
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);  // the background keeps it
    XSync(display, False);
    // XDestroyImage would free the data, but the vector owns it, so the pointer is taken out
    // first.
    image->data = nullptr;
    XDestroyImage(image);
    return true;
}

bool xvfb_server::move_pointer(int x, int y) {
    if (!connect()) {
        return false;
    }
    auto* display = static_cast<Display*>(connection_);
    // With no source window and the root as destination, x and y are absolute positions.
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
    XSync(display, False);
    return true;
}

bool xvfb_server::add_to_keyboard(const std::vector<char32_t>& characters) {
    if (!connect()) {
        return false;
    }
    auto* display = static_cast<Display*>(connection_);
    int first = 0;
    int last = 0;
    XDisplayKeycodes(display, &first, &last);
    int perKeycode = 0;
    // The map is one flat array of perKeycode symbols for each keycode; for codes 8 to 255 that is
    // 248 groups.
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perKeycode);
    std::size_t next = 0;
    for (int code = first; map != nullptr && code <= last && next < characters.size(); ++code) {
        const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - first) * perKeycode;
        if (std::all_of(syms, syms + perKeycode, [](KeySym s) { return s == NoSymbol; })) {
            // U+4F60 becomes 0x01004F60. next moves on only when a free keycode was found, so
            // characters are placed in the order given.
            KeySym sym = 0x01000000 | characters[next++];  // the keysym of a Unicode character
            XChangeKeyboardMapping(display, code, 1, &sym, 1);
        }
    }
    if (map != nullptr) {
        XFree(map);
    }
    XSync(display, False);
    // With too few free keycodes this is false, yet the characters already placed stay on the
    // keyboard.
    return next == characters.size();
}

}  // namespace zorv::testing
