// The window model shown through the GTK presenter on a virtual X server: what the model paints
// reaches the screen, and xdotool's clicks and typing reach window procedures as messages.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/ddraw/ddraw.h"
#include "platform/window/client_target.h"
#include "platform/window/input.h"
#include "platform/window/messages.h"
#include "platform/window/queue.h"
#include "platform/window/tree.h"
#include "platform/window_gtk/gtk_presenter.h"
#include "platform/window_gtk/tests/x_server.h"

namespace {

namespace w = platform::window;
using zorv::testing::xdotool;

// One message as a window procedure got it. The window is kept because the frame and the panel
// share one procedure, so the handle alone tells which of them was reached.
struct received {
    w::handle window;
    unsigned id;
    w::wparam_t wparam;
    w::lparam_t lparam;
};

// Shared by recording_proc, a plain function with no place for a context pointer, and the tests.
// It has no lock, and messages stay until a clear(), so a test clears it before the input it wants
// to observe.
std::vector<received>& inbox() {
    static std::vector<received> messages;
    return messages;
}

// Keeps left presses and characters only, then passes every message on, recorded or not, so that
// default handling still takes place.
w::lresult_t recording_proc(w::handle h, unsigned id, w::wparam_t wparam, w::lparam_t lparam) {
    if (id == w::WM_LBUTTONDOWN || id == w::WM_CHAR) {
        inbox().push_back({h, id, wparam, lparam});
    }
    return w::def_window_proc(h, id, wparam, lparam);
}

// Turns edges into a position and a size: {200, 150, 600, 450} becomes x 200, y 150, width 400,
// height 300. A child's rectangle is relative to its parent, which the caller sets afterwards.
w::create_params window_params(const char* class_name, std::uint32_t style, const w::screen_rect& r) {
    w::create_params p;
    p.class_name = class_name;
    p.style = style;
    p.x = r.left;
    p.y = r.top;
    p.width = r.width();
    p.height = r.height();
    return p;
}

class ModelOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.started()) {
            GTEST_SKIP() << "Xvfb could not start";
        }
        // xdotool finds its server through this variable, so it must name this fixture's Xvfb
        // before a test sends input.
        setenv("DISPLAY", server.name().c_str(), 1);
        zorv::testing::quiet_gtk_environment();
        presenter = platform::window_gtk::gtk_presenter::open(server.name());
        ASSERT_NE(presenter, nullptr);
        w::install_presenter(presenter.get());
        // The colours are the 0x00RRGGBB values that expected_picture() compares with the screen;
        // change them in both places.
        for (const auto& [name, colour] : {std::pair{"GtkTestFrame", 0x3366CCu}, std::pair{"GtkTestPanel", 0xCC2200u}}) {
            w::window_class c;
            c.name = name;
            c.proc = recording_proc;
            c.background = colour;
            w::register_class(c);
        }
        inbox().clear();
    }
    // Runs after a skipped or failed SetUp() too, hence the handle checks. The child goes before
    // its parent, and the presenter is uninstalled before the fixture's members are destroyed.
    void TearDown() override {
        for (w::handle h : {panel, frame}) {
            if (h != w::no_window) {
                w::destroy_window(h);
            }
        }
        // A condition that never holds makes this a fixed 100 ms of message handling, here for
        // what the destruction left queued.
        run_messages_until([] { return false; }, 100);
        w::install_presenter(nullptr);
    }

    // Runs the thread's message loop until done() holds.
    bool run_messages_until(const std::function<bool()>& done, int limit_ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        // done() is tested before the deadline, so a condition that already holds succeeds
        // whatever the limit. It is asked again after each round because some conditions, such as
        // pixels on the screen, arrive with no message to this thread.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            w::message m;
            while (w::peek_message(m)) {
                w::translate_message(m);
                w::dispatch_message(m);
            }
            w::wait_message(10);
        }
        return true;
    }

    // The frame's 400x300 pixels, row by row from the top as x_server::pixels() returns them. The
    // panel covers x 50 to 149 and y 40 to 119, so its first pixel is at index 40 * 400 + 50 =
    // 16050.
    std::vector<uint32_t> expected_picture() const {
        std::vector<uint32_t> pixels(400 * 300, 0x3366CC);
        for (int y = 40; y < 120; ++y) {
            for (int x = 50; x < 150; ++x) {
                pixels[y * 400 + x] = 0xCC2200;
            }
        }
        return pixels;
    }

    // Declared before the presenter, so it is destroyed after it: the presenter still has a
    // running server while it closes.
    zorv::testing::x_server server;
    std::unique_ptr<platform::window_gtk::gtk_presenter> presenter;
    w::handle frame = w::no_window;
    w::handle panel = w::no_window;
};

TEST_F(ModelOnDisplay, PaintedWindowsShowAndInputReachesTheirProcedures) {
    frame = w::create_window(window_params("GtkTestFrame", w::WS_POPUP | w::WS_VISIBLE, {200, 150, 600, 450}));
    ASSERT_NE(frame, w::no_window);
    w::create_params child = window_params("GtkTestPanel", w::WS_CHILD | w::WS_VISIBLE, {50, 40, 150, 120});
    child.parent = frame;
    panel = w::create_window(child);
    ASSERT_NE(panel, w::no_window);
    // Painting needs dispatched messages and then time in the X server, so the screen is captured
    // repeatedly until it matches exactly.
    ASSERT_TRUE(run_messages_until([&] { return server.pixels(200, 150, 400, 300) == expected_picture(); }))
        << "the painted framebuffer never reached the screen";

    // A click on the panel reaches the panel in its own coordinates, one beside it the frame.
    struct click_case {
        int screen_x, screen_y;
        // A pointer to the fixture's handle, so that the table can name the window expected to get
        // the press.
        w::handle* window;
        int x, y;
    };
    // Screen (260, 200) less the frame's origin (200, 150) and the panel's offset (50, 40) is (10,
    // 10) in the panel. (420, 300) is (220, 150) in the frame, right of the panel's last column
    // 149.
    const click_case clicks[] = {{260, 200, &panel, 10, 10}, {420, 300, &frame, 220, 150}};
    for (const click_case& c : clicks) {
        SCOPED_TRACE(std::to_string(c.screen_x) + "," + std::to_string(c.screen_y));
        // Drops the previous click, so that entry 0 below is this one's press.
        inbox().clear();
        xdotool({"mousemove", "--sync", std::to_string(c.screen_x), std::to_string(c.screen_y), "click", "1"});
        ASSERT_TRUE(run_messages_until([] { return !inbox().empty(); }));
        EXPECT_EQ(inbox()[0].window, *c.window);
        EXPECT_EQ(inbox()[0].id, w::WM_LBUTTONDOWN);
        EXPECT_EQ(w::x_of(inbox()[0].lparam), c.x);
        EXPECT_EQ(w::y_of(inbox()[0].lparam), c.y);
    }

    // Typed text, Chinese too, reaches the focused panel as WM_CHAR.
    ASSERT_TRUE(server.add_to_keyboard({U'你', U'好'}));
    // Two focuses are needed: the model's selects the panel within the frame, and the X server's,
    // set by windowfocus below, sends keystrokes to the frame's X window.
    w::set_focus(panel);
    w::set_text_input(panel, true);
    xdotool({"windowfocus", "--sync", std::to_string(presenter->x_window(frame))});
    // Handles messages for 200 ms so that the focus change is dealt with before typing starts; the
    // false result is expected.
    run_messages_until([] { return false; }, 200);
    inbox().clear();
    xdotool({"type", "--delay", "30", "ok 你好"});
    const std::vector<w::wparam_t> expected = {'o', 'k', ' ', 0x4F60, 0x597D};
    std::vector<w::wparam_t> chars;
    // Rebuilds the list from the whole inbox on each poll. The result is ignored because the
    // comparison below fails on missing characters and shows which ones came.
    run_messages_until([&] {
        chars.clear();
        for (const received& r : inbox()) {
            if (r.id == w::WM_CHAR && r.window == panel) {
                chars.push_back(r.wparam);
            }
        }
        return chars.size() >= expected.size();
    });
    EXPECT_EQ(chars, expected);
}

// Blits a YUY2 picture of one colour, half the panel's size, scaled over the panel's client area
// through DirectDraw; true when every step succeeded.
bool blit_colour_over(w::handle window, int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    // The pointers start null and each step runs only if the ones before it succeeded, so the
    // cleanup at the end can release exactly what was created.
    IDirectDraw7* dd = nullptr;
    if (FAILED(DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&dd), IID_IDirectDraw7, nullptr))) {
        return false;
    }
    ddraw::window_target* target = w::client_target_of(window);
    IDirectDrawSurface7* primary = nullptr;
    IDirectDrawSurface7* picture = nullptr;
    IDirectDrawClipper* clipper = nullptr;
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS;
    d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    bool ok = SUCCEEDED(dd->SetCooperativeLevel(target, DDSCL_NORMAL)) && SUCCEEDED(dd->CreateSurface(&d, &primary, nullptr)) &&
              SUCCEEDED(dd->CreateClipper(0, &clipper, nullptr)) && SUCCEEDED(clipper->SetHWnd(0, target)) &&
              SUCCEEDED(primary->SetClipper(clipper));
    // The descriptor is reused for the offscreen picture: 100x80 gives a 50x40 surface, which
    // makes the final Blt scale by two.
    d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
    d.dwWidth = static_cast<DWORD>(width / 2);
    d.dwHeight = static_cast<DWORD>(height / 2);
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
    d.ddpfPixelFormat.dwFourCC = make_fourcc('Y', 'U', 'Y', '2');
    ok = ok && SUCCEEDED(dd->CreateSurface(&d, &picture, nullptr));
    DDSURFACEDESC2 locked{};
    locked.dwSize = sizeof locked;
    ok = ok && SUCCEEDED(picture->Lock(nullptr, &locked, DDLOCK_WAIT, nullptr));
    if (ok) {
        for (int row = 0; row < height / 2; ++row) {
            // Rows are lPitch bytes apart, which may be more than the bytes of their pixels.
            uint8_t* p = static_cast<uint8_t*>(locked.lpSurface) + row * locked.lPitch;
            // YUY2 stores two pixels in four bytes, Y U Y V. A picture width / 2 pixels wide
            // therefore has width / 4 groups per row: 25 for a width of 100.
            for (int x = 0; x < width / 4; ++x) {
                const uint8_t pair[4] = {y, u, y, v};
                std::copy(pair, pair + 4, p + 4 * x);
            }
        }
        picture->Unlock(nullptr);
    }
    ddraw::client_area area;
    ok = ok && target->client(&area);
    // The primary surface stands for the screen, so the destination is the client area in screen
    // coordinates.
    RECT to{area.screen_x, area.screen_y, area.screen_x + area.width, area.screen_y + area.height};
    ok = ok && SUCCEEDED(primary->Blt(&to, picture, nullptr, DDBLT_WAIT, nullptr));
    // Released in the reverse order of creation, with the DirectDraw object last; after a failed
    // step some are still null.
    for (IUnknown* object : {static_cast<IUnknown*>(picture), static_cast<IUnknown*>(clipper), static_cast<IUnknown*>(primary),
                             static_cast<IUnknown*>(dd)}) {
        if (object != nullptr) {
            object->Release();
        }
    }
    return ok;
}

// Limited-range conversion, where luma 16 is black. For (120, 60, 200), l is 121.056, red 235.97,
// green 89.11 and blue -16.17, which is clamped to 0: the result is 0xEC5900.
uint32_t bt601_rgb(int y, int u, int v) {
    const auto channel = [](double c) { return uint32_t(std::lround(std::min(255.0, std::max(0.0, c)))); };
    const double l = 1.164 * (y - 16);
    return channel(l + 1.596 * (v - 128)) << 16 | channel(l - 0.391 * (u - 128) - 0.813 * (v - 128)) << 8 |
           channel(l + 2.018 * (u - 128));
}

// Compares channel by channel, since a difference of one in red would be 65536 between the packed
// values. Bits above the lower 24 are ignored.
bool near_rgb(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > tolerance) {
            return false;
        }
    }
    return true;
}

TEST_F(ModelOnDisplay, APictureDrawnIntoAChildWindowFromAnotherThreadReachesTheScreen) {
    frame = w::create_window(window_params("GtkTestFrame", w::WS_POPUP | w::WS_VISIBLE, {200, 150, 600, 450}));
    w::create_params child = window_params("GtkTestPanel", w::WS_CHILD | w::WS_VISIBLE, {50, 40, 150, 120});
    child.parent = frame;
    panel = w::create_window(child);
    ASSERT_NE(panel, w::no_window);
    ASSERT_TRUE(run_messages_until([&] { return server.pixels(200, 150, 400, 300) == expected_picture(); }));

    bool drawn = false;
    std::thread scene([&] { drawn = blit_colour_over(panel, 100, 80, 120, 60, 200); });
    // Joined before messages are handled again, so the blit has to finish without this thread's
    // loop running. The join also makes the write to drawn visible here.
    scene.join();
    ASSERT_TRUE(drawn);
    const uint32_t colour = bt601_rgb(120, 60, 200);
    std::vector<uint32_t> expected = expected_picture();
    for (int y = 40; y < 120; ++y) {
        for (int x = 50; x < 150; ++x) {
            expected[y * 400 + x] = colour;
        }
    }
    // Kept outside the lambda so that a timeout can report the last capture.
    std::vector<uint32_t> screen;
    const bool shown = run_messages_until([&] {
        screen = server.pixels(200, 150, 400, 300);
        // pixels() returns an empty vector when the capture fails; without this check the loop
        // would accept it as a match.
        if (screen.size() != expected.size()) {
            return false;
        }
        for (size_t i = 0; i < screen.size(); ++i) {
            // Two steps per channel leave room for rounding in the YUV conversion.
            if (!near_rgb(screen[i], expected[i], 2)) {
                return false;
            }
        }
        return true;
    });
    // Index 16050 is the panel's top left pixel; the size check covers an empty capture.
    ASSERT_TRUE(shown) << "the panel on the screen: " << std::hex << (screen.size() > 16050 ? screen[16050] : 0u)
                       << ", drawn: " << colour;
}

}  // namespace
