/*
 * Reads an X11 root window's pixels and the mouse cursor over a connection of its own, and turns
 * protocol errors and a lost server into failed calls. open_x11_screen hands the Display to an
 * x11_screen_impl, which talks to the server under its lock_. To learn how a request went, a
 * method clears the thread's g_last_error, makes the request, then looks at that value and at
 * broken_, which the Xlib handlers fill in. Pixels come through a shared image kept between reads
 * of the same size, or through XGetImage when that fails, and convert_image brings either into the
 * caller's rows.
 */
#include "platform/gdi/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace platform::gdi {

namespace {

// Protocol errors on our own connections are results, not the end of the process: one handler,
// installed once, records them for the thread that made the call and hands every other
// connection's errors to the handler that was there before.
std::mutex g_displays_lock;
// Guarded by g_displays_lock. A display has to be in the set before its first request, or its
// errors go to the previous handler.
std::set<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
// Per thread, because Xlib runs the handler on the thread that is reading the server's answers.
// The handler never clears it, so a caller sets it to 0 before a request and reads it after the
// round trip.
thread_local int g_last_error = 0;

bool is_ours(Display* display) {
    std::lock_guard<std::mutex> hold(g_displays_lock);
    return g_displays.count(display) != 0;
}

int on_x_error(Display* display, XErrorEvent* event) {
    if (is_ours(display)) {
        // A later error overwrites an earlier one, which is enough because the callers only ask
        // whether the value is zero.
        g_last_error = event->error_code;
        return 0;
    }
    return g_previous_handler != nullptr ? g_previous_handler(display, event) : 0;
}

// A lost connection of ours goes on to the connection's exit handler, which marks the source
// broken; the default handler would end the process.
int on_x_io_error(Display* display) {
    if (is_ours(display)) {
        return 0;
    }
    return g_previous_io_handler != nullptr ? g_previous_io_handler(display) : 0;
}

void register_display(Display* display) {
    // Xlib has one pair of handlers for the whole process. Installing them twice would save
    // on_x_error as its own previous handler, and an error on a foreign display would then recurse
    // without end.
    static std::once_flag installed;
    std::call_once(installed, [] {
        g_previous_handler = XSetErrorHandler(on_x_error);
        g_previous_io_handler = XSetIOErrorHandler(on_x_io_error);
    });
    std::lock_guard<std::mutex> hold(g_displays_lock);
    g_displays.insert(display);
}

void unregister_display(Display* display) {
    std::lock_guard<std::mutex> hold(g_displays_lock);
    g_displays.erase(display);
}

// Connections whose server went away. Xlib cannot close them without running its I/O error path
// again (which unlocks the display's lock twice), so their records stay here, unused, and only
// their sockets are closed.
void bury_display(Display* display) {
    static std::mutex lock;
    static std::vector<Display*> lost;
    close(ConnectionNumber(display));
    std::lock_guard<std::mutex> hold(lock);
    lost.push_back(display);
}

// One colour channel of a pixel, widened or narrowed to 8 bits.
struct channel {
    // The mask's set bits are taken as one unbroken run: 0xF800 gives a shift of 11 and 5 bits. A
    // zero mask must return early, since the search for its lowest bit would never end; the
    // channel then reads as 0.
    explicit channel(unsigned long mask) : mask_(mask) {
        if (mask == 0) return;
        while (((mask >> shift_) & 1u) == 0) ++shift_;
        while (((mask >> (shift_ + bits_)) & 1u) != 0) ++bits_;
    }
    uint8_t operator()(unsigned long pixel) const {
        if (bits_ == 0) return 0;
        const unsigned long value = (pixel & mask_) >> shift_;
        // Wider channels lose their low bits: 1023 in 10 bits becomes 255.
        if (bits_ >= 8) return static_cast<uint8_t>(value >> (bits_ - 8));
        // Narrower channels are stretched so that the highest value becomes 255: in 5 bits, 31
        // gives 255 and 16 gives 16 * 255 / 31 = 131.
        return static_cast<uint8_t>(value * 255u / ((1u << bits_) - 1u));
    }

private:
    unsigned long mask_;
    int shift_ = 0;
    int bits_ = 0;
};

// True when the image's memory already holds blue, green, red and a spare byte in that order, so
// convert_image can copy bytes without decoding pixels.
bool is_bgrx(const XImage* image) {
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
           image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
}

// The image's pixels into B, G, R (and a zero byte for 4 bytes a pixel) rows.
void convert_image(XImage* image, int width, int height, uint8_t* top_row, ptrdiff_t row_step, int bytes_per_pixel) {
    if (is_bgrx(image)) {
        for (int y = 0; y < height; ++y) {
            const uint8_t* in = reinterpret_cast<const uint8_t*>(image->data) + static_cast<ptrdiff_t>(y) * image->bytes_per_line;
            // row_step is signed, so a bottom-up bitmap can be filled with a negative step: at -8,
            // the third row is written 16 bytes before top_row.
            uint8_t* out = top_row + y * row_step;
            if (bytes_per_pixel == 4) {
                for (int x = 0; x < width; ++x, in += 4, out += 4) {
                    out[0] = in[0];
                    out[1] = in[1];
                    out[2] = in[2];
                    // The source's fourth byte carries no colour, so it is zeroed rather than
                    // copied.
                    out[3] = 0;
                }
            } else {
                for (int x = 0; x < width; ++x, in += 4, out += 3) {
                    out[0] = in[0];
                    out[1] = in[1];
                    out[2] = in[2];
                }
            }
        }
        return;
    }
    // Other layouts go pixel by pixel: XGetPixel deals with byte order and pixel size, and the
    // channels pick the colours out by mask.
    const channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
    for (int y = 0; y < height; ++y) {
        uint8_t* out = top_row + y * row_step;
        for (int x = 0; x < width; ++x, out += bytes_per_pixel) {
            const unsigned long pixel = XGetPixel(image, x, y);
            out[0] = blue(pixel);
            out[1] = green(pixel);
            out[2] = red(pixel);
            if (bytes_per_pixel == 4) out[3] = 0;
        }
    }
}

class x11_screen_impl final : public x11_screen {
public:
    x11_screen_impl(Display* display, bool allow_shm) : display_(display) {
        // This has to come before the first request, so that an error on this connection is
        // recorded here and not passed to the previous handler.
        register_display(display_);
        // A lost connection leaves an empty screen instead of ending the process.
        XSetIOErrorExitHandler(display_, [](Display*, void* self) { static_cast<x11_screen_impl*>(self)->broken_ = true; },
                               this);
        root_ = DefaultRootWindow(display_);
        screen_ = DefaultScreen(display_);
        // This says only that the server knows the extension. Whether it can attach our memory
        // shows at the first read, when make_shm_image may set shm_ back to false.
        shm_ = allow_shm && XShmQueryExtension(display_) == True;
        int event_base = 0, error_base = 0;
        if (XFixesQueryExtension(display_, &event_base, &error_base) == True) {
            int major = 5, minor = 0;
            // major now holds the version answered; cursor images exist from version 1 on.
            xfixes_ = XFixesQueryVersion(display_, &major, &minor) != 0 && major >= 1;
        }
    }

    ~x11_screen_impl() override {
        std::lock_guard<std::mutex> hold(lock_);
        if (lost()) {
            // With the server gone, only our own mapping and the image record are released;
            // XShmDetach would be a request to that server.
            if (shm_image_ != nullptr) {
                shmdt(shm_info_.shmaddr);
                shm_image_->data = nullptr;
                XDestroyImage(shm_image_);
            }
            unregister_display(display_);
            bury_display(display_);
            return;
        }
        drop_shm_image();
        XCloseDisplay(display_);
        unregister_display(display_);
    }

    bool uses_shm() override {
        // Locked because a failed attach during a read can clear shm_. xfixes_ is fixed once the
        // constructor ends, so has_cursor_images needs no lock.
        std::lock_guard<std::mutex> hold(lock_);
        return shm_;
    }

    bool has_cursor_images() override { return xfixes_; }

    SIZE size() override {
        std::lock_guard<std::mutex> hold(lock_);
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        g_last_error = 0;
        // lost() is asked first, so that no request goes out on a connection already known to be
        // dead. A failure gives a size of 0 by 0.
        if (lost() || XGetGeometry(display_, root_, &root, &x, &y, &width, &height, &border, &depth) == 0 || g_last_error != 0) {
            return {0, 0};
        }
        return {static_cast<int32_t>(width), static_cast<int32_t>(height)};
    }

    bool read(int x, int y, int width, int height, uint8_t* top_row, ptrdiff_t row_step, int bytes_per_pixel) override {
        if (width <= 0 || height <= 0 || top_row == nullptr || (bytes_per_pixel != 3 && bytes_per_pixel != 4)) {
            return false;
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (lost()) {
            return false;
        }
        // A failed shared read falls through to XGetImage within the same call. shm_image_ is kept
        // for the next read, unlike the image fetched below.
        if (shm_ && read_shm(x, y, width, height)) {
            convert_image(shm_image_, width, height, top_row, row_step, bytes_per_pixel);
            return true;
        }
        g_last_error = 0;
        XImage* image = XGetImage(display_, root_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap);
        // broken_ is tested again because the connection can go between lost() and the reply.
        if (image == nullptr || g_last_error != 0 || broken_) {
            if (image != nullptr) XDestroyImage(image);
            return false;
        }
        convert_image(image, width, height, top_row, row_step, bytes_per_pixel);
        XDestroyImage(image);
        return true;
    }

    // The state is cleared before anything is asked, so after a failure the caller holds an empty
    // state and not an old position.
    bool cursor(cursor_state* state) override {
        std::lock_guard<std::mutex> hold(lock_);
        *state = {};
        if (lost()) {
            return false;
        }
        // Without XFixes only the position is filled in, and the rest stays as cleared.
        if (!xfixes_) {
            return query_pointer(state);
        }
        g_last_error = 0;
        XFixesCursorImage* image = XFixesGetCursorImage(display_);
        if (image == nullptr || g_last_error != 0 || broken_) {
            if (image != nullptr) XFree(image);
            return false;
        }
        state->position = {image->x, image->y};
        // The pixels are copied only when the serial has changed; until then calls hand out the
        // same image. A new picture goes into a new object, because a caller may still hold the
        // old one.
        if (last_cursor_ == nullptr || image->cursor_serial != last_serial_) {
            auto made = std::make_shared<cursor_image>();
            made->width = image->width;
            made->height = image->height;
            made->hot_x = image->xhot;
            made->hot_y = image->yhot;
            made->argb.resize(static_cast<size_t>(image->width) * image->height);
            for (size_t i = 0; i < made->argb.size(); ++i) {
                made->argb[i] = static_cast<uint32_t>(image->pixels[i]);  // 32 bits in each long
            }
            last_cursor_ = std::move(made);
            last_serial_ = image->cursor_serial;
        }
        XFree(image);
        // A picture with no width or no height counts as a hidden cursor.
        state->showing = last_cursor_->width > 0 && last_cursor_->height > 0;
        if (state->showing) state->image = last_cursor_;
        return true;
    }

private:
    // Whether the server has gone: told by Xlib's I/O error path during a call, or seen before one
    // as the end of the socket, so that Xlib does not meet it at all.
    bool lost() {
        // The caller must hold lock_. Once broken_ is set it stays set, so a lost connection is
        // never used again.
        if (broken_) {
            return true;
        }
        pollfd socket{ConnectionNumber(display_), POLLIN, 0};
        // The timeout of 0 makes this a look and not a wait. MSG_PEEK leaves the byte for Xlib to
        // read; a recv result of 0 is the end of the stream, while waiting data or a result of -1
        // is not taken as a loss.
        if (poll(&socket, 1, 0) > 0) {
            char byte = 0;
            if ((socket.revents & (POLLHUP | POLLERR)) != 0 ||
                ((socket.revents & POLLIN) != 0 && recv(socket.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)) {
                broken_ = true;
            }
        }
        return broken_;
    }

    bool query_pointer(cursor_state* state) {
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned mask = 0;
        // XQueryPointer also answers False when the pointer is on another screen of the display,
        // and that counts as a failure here.
        if (XQueryPointer(display_, root_, &root, &child, &root_x, &root_y, &x, &y, &mask) == False) {
            return false;
        }
        state->position = {root_x, root_y};
        return true;
    }

    // Reads into the shared image, made for this size; false (and shared memory given up after a
    // failed attach) when the caller must read another way.
    bool read_shm(int x, int y, int width, int height) {
        // The image fits one exact size, so a change in width or height drops it and makes a new
        // segment. If that fails, shm_image_ stays null and a later read tries again as long as
        // shm_ is set.
        if (shm_image_ == nullptr || shm_image_->width != width || shm_image_->height != height) {
            drop_shm_image();
            if (!make_shm_image(width, height)) {
                return false;
            }
        }
        g_last_error = 0;
        return XShmGetImage(display_, root_, shm_image_, x, y, AllPlanes) == True && g_last_error == 0 && !broken_;
    }

    // Each failure undoes the steps before it. Only a failed attach clears shm_; the earlier
    // failures leave it set.
    bool make_shm_image(int width, int height) {
        Visual* visual = DefaultVisual(display_, screen_);
        const int depth = DefaultDepth(display_, screen_);
        XImage* image = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_info_,
                                        static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (image == nullptr) {
            return false;
        }
        // The image is made without data first because the segment's size depends on the row
        // length Xlib works out: 1920 by 1080 at 4 bytes a pixel needs 7680 * 1080 = 8294400
        // bytes.
        const size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(height);
        shm_info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm_info_.shmid < 0) {
            XDestroyImage(image);
            return false;
        }
        void* address = shmat(shm_info_.shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(shm_info_.shmid, IPC_RMID, nullptr);
            XDestroyImage(image);
            return false;
        }
        shm_info_.shmaddr = image->data = static_cast<char*>(address);
        shm_info_.readOnly = False;
        g_last_error = 0;
        // XShmAttach only queues a request, so a refusal shows up once XSync has made the round
        // trip. By then the server has also dealt with the attach, before the segment is marked
        // for removal.
        const bool attached = XShmAttach(display_, &shm_info_) == True && (XSync(display_, False), g_last_error == 0);
        // Marked for removal now: the segment goes once both sides have let it go.
        shmctl(shm_info_.shmid, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(shm_info_.shmaddr);
            image->data = nullptr;
            XDestroyImage(image);
            shm_ = false;  // a server that cannot reach our memory (another host): XGetImage from now on
            return false;
        }
        shm_image_ = image;
        return true;
    }

    void drop_shm_image() {
        if (shm_image_ == nullptr) return;
        XShmDetach(display_, &shm_info_);
        // Waits until the server has handled the detach before the memory is unmapped here.
        XSync(display_, False);
        shmdt(shm_info_.shmaddr);
        shm_image_->data = nullptr;
        XDestroyImage(shm_image_);
        shm_image_ = nullptr;
    }

    // Guards the connection and the shared image, and the private methods expect it to be held
    // already.
    std::mutex lock_;
    Display* display_;
    Window root_ = 0;
    int screen_ = 0;
    bool shm_ = false;
    bool xfixes_ = false;
    std::atomic<bool> broken_{false};  // the connection was lost
    XImage* shm_image_ = nullptr;
    // The shared image keeps a pointer to this record, so it must live as long as shm_image_. It
    // describes one segment, which is why the old image is dropped before another is made.
    XShmSegmentInfo shm_info_{};
    std::shared_ptr<const cursor_image> last_cursor_;
    unsigned long last_serial_ = 0;
};

}  // namespace

std::shared_ptr<x11_screen> open_x11_screen(const char* name, bool allow_shm) {
    Display* display = XOpenDisplay(name);
    if (display == nullptr) {
        return nullptr;
    }
    // The screen takes over the connection here, and its destructor closes it.
    return std::make_shared<x11_screen_impl>(display, allow_shm);
}

}  // namespace platform::gdi
