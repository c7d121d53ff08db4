/*
 * Runs a private Xvfb process and inspects it over an Xlib connection of its own, separate from
 * that of the code under test. The constructor spawns the server, learns its display number
 * through a pipe and connects; the query methods use that connection and need started() to be
 * true. The destructor disconnects and then ends the process. xdotool() works apart from the class
 * and finds its display through the environment.
 */
#include "platform/window_gtk/tests/x_server.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/peer_programs.h"

extern char** environ;

namespace zorv::testing {

namespace {

// Reads the display number Xvfb writes on -displayfd once it listens.
std::string read_display_number(int fd, int timeout_ms) {
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        // End of file means the writer is gone, for instance because Xvfb exited. Digits without
        // the closing newline are not accepted as a number.
        if (n <= 0) {
            break;
        }
        if (c == '\n') {
            return number;
        }
        number.push_back(c);
    }
    return {};
}

}  // namespace

x_server::x_server() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return;
    }
    // The child inherits the pipe's write end under the same descriptor number, since pipe() does
    // not mark it close-on-exec.
    const std::string fd_text = std::to_string(pipe_fds[1]);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-br", "-noreset"};
    // These pointers refer to the strings in argv, which must stay unchanged until the spawn.
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, Xvfb holds the write end, so its exit ends the read instead
    // of leaving it to time out.
    close(pipe_fds[1]);
    if (spawned != 0) {
        // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling
        // some other process.
        pid_ = -1;
        close(pipe_fds[0]);
        return;
    }
    const std::string number = read_display_number(pipe_fds[0], 20000);
    close(pipe_fds[0]);
    // pid_ stays set here, so the destructor still stops a server that never reported its number.
    if (number.empty()) {
        return;
    }
    name_ = ":" + number;
    connection_ = XOpenDisplay(name_.c_str());
}

// Disconnects first, because Xlib's default reaction to a lost server is to exit the process.
// waitpid() then reaps the child so that no zombie remains.
x_server::~x_server() {
    if (connection_ != nullptr) {
        XCloseDisplay(connection_);
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::vector<uint32_t> x_server::pixels(int left, int top, int width, int height) const {
    std::vector<uint32_t> out;
    // An image of the root window includes the visible parts of the windows on it. The rectangle
    // must lie within the screen, or the server answers with an error.
    XImage* image = XGetImage(connection_, DefaultRootWindow(connection_), left, top, width, height, AllPlanes,
                              ZPixmap);
    if (image == nullptr) {
        return out;
    }
    out.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
        }
    }
    XDestroyImage(image);
    return out;
}

bool x_server::geometry(Window w, int* x, int* y, int* width, int* height) const {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(connection_, w, &attributes)) {
        return false;
    }
    Window child = None;
    // The position in the attributes is relative to the parent window, so the window's own origin
    // is translated to the root instead.
    XTranslateCoordinates(connection_, w, DefaultRootWindow(connection_), 0, 0, x, y, &child);
    *width = attributes.width;
    *height = attributes.height;
    return true;
}

bool x_server::viewable(Window w) const {
    XWindowAttributes attributes;
    return XGetWindowAttributes(connection_, w, &attributes) && attributes.map_state == IsViewable;
}

// Gives an empty list for an absent property or one whose items are not 32 bits wide. At most 1024
// items are read.
std::vector<unsigned long> x_server::property_items(Window w, const char* name) const {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(connection_, w, atom(name), 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &left, &data) == Success &&
        data != nullptr) {
        if (format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                items.push_back(values[i] & 0xFFFFFFFFul);  // Xlib widens 32-bit items to long
            }
        }
        XFree(data);
    }
    return items;
}

std::string x_server::property_text(Window w, const char* name) const {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length counts 32-bit units, so up to 16384 bytes are read.
    if (XGetWindowProperty(connection_, w, atom(name), 0, 4096, False, AnyPropertyType, &type, &format, &count,
                           &left, &data) == Success &&
        data != nullptr) {
        if (format == 8) {
            text.assign(reinterpret_cast<const char*>(data), count);
        }
        XFree(data);
    }
    return text;
}

bool x_server::add_to_keyboard(const std::vector<char32_t>& characters) const {
    int first = 0;
    int last = 0;
    XDisplayKeycodes(connection_, &first, &last);
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(connection_, static_cast<KeyCode>(first), last - first + 1, &per_keycode);
    if (map == nullptr) {
        return false;
    }
    std::size_t next = 0;
    for (int code = first; code <= last && next < characters.size(); ++code) {
        // The mapping is one flat array with per_keycode entries for each keycode, starting at the
        // first keycode.
        const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - first) * per_keycode;
        if (std::all_of(syms, syms + per_keycode, [](KeySym s) { return s == NoSymbol; })) {
            // For example, U+4F60 becomes keysym 0x01004F60. next advances only when a free
            // keycode is found, so at the end it tells how many characters were placed.
            KeySym sym = 0x01000000 | characters[next++];  // the keysym of a Unicode character
            XChangeKeyboardMapping(connection_, code, 1, &sym, 1);
        }
    }
    XFree(map);
    // Waits until the server has processed the changes, so that another client such as xdotool
    // finds the new keys.
    XSync(connection_, False);
    return next == characters.size();
}

std::vector<unsigned long> x_server::cursor_image() const {
    std::vector<unsigned long> image;
    XFixesCursorImage* cursor = XFixesGetCursorImage(connection_);
    if (cursor == nullptr) {
        return image;
    }
    // Four numbers come first, width, height and the hot spot's x and y, followed by width *
    // height pixels.
    image = {cursor->width, cursor->height, cursor->xhot, cursor->yhot};
    image.insert(image.end(), cursor->pixels, cursor->pixels + static_cast<std::size_t>(cursor->width) * cursor->height);
    XFree(cursor);
    return image;
}

// False makes the server create an unknown name, so asking for a property nobody has set still
// gives a valid atom.
Atom x_server::atom(const char* name) const { return XInternAtom(connection_, name, False); }

Window x_server::selection_owner(const char* selection) const {
    return XGetSelectionOwner(connection_, atom(selection));
}

void quiet_gtk_environment() {
    setenv("GDK_GL", "disable", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);  // no session bus to keep the chooser's settings
}

std::string xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    // The outcome of the run is not passed on; a caller notices a failed command by its missing
    // effect or output.
    run_program(argv, &output);
    return output;
}

}  // namespace zorv::testing
