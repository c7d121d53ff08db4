// The window model shown through the GTK presenter on a virtual X server: what the model paints
// reaches the screen, and xdotool's clicks and typing reach window procedures as messages.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/window/input.h"
#include "platform/window/messages.h"
#include "platform/window/queue.h"
#include "platform/window/tree.h"
#include "platform/window_gtk/gtk_presenter.h"
#include "platform/window_gtk/tests/x_server.h"

namespace {

namespace w = platform::window;
using zorv::testing::xdotool;

struct received {
    w::handle window;
    unsigned id;
    w::wparam_t wparam;
    w::lparam_t lparam;
};

std::vector<received>& inbox() {
    static std::vector<received> messages;
    return messages;
}

w::lresult_t recording_proc(w::handle h, unsigned id, w::wparam_t wparam, w::lparam_t lparam) {
    if (id == w::WM_LBUTTONDOWN || id == w::WM_CHAR) {
        inbox().push_back({h, id, wparam, lparam});
    }
    return w::def_window_proc(h, id, wparam, lparam);
}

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
        setenv("DISPLAY", server.name().c_str(), 1);
        zorv::testing::quiet_gtk_environment();
        presenter = platform::window_gtk::gtk_presenter::open(server.name());
        ASSERT_NE(presenter, nullptr);
        w::install_presenter(presenter.get());
        for (const auto& [name, colour] : {std::pair{"GtkTestFrame", 0x3366CCu}, std::pair{"GtkTestPanel", 0xCC2200u}}) {
            w::window_class c;
            c.name = name;
            c.proc = recording_proc;
            c.background = colour;
            w::register_class(c);
        }
        inbox().clear();
    }
    void TearDown() override {
        for (w::handle h : {panel, frame}) {
            if (h != w::no_window) {
                w::destroy_window(h);
            }
        }
        run_messages_until([] { return false; }, 100);
        w::install_presenter(nullptr);
    }

    // Runs the thread's message loop until done() holds.
    bool run_messages_until(const std::function<bool()>& done, int limit_ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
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

    std::vector<uint32_t> expected_picture() const {
        std::vector<uint32_t> pixels(400 * 300, 0x3366CC);
        for (int y = 40; y < 120; ++y) {
            for (int x = 50; x < 150; ++x) {
                pixels[y * 400 + x] = 0xCC2200;
            }
        }
        return pixels;
    }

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
    ASSERT_TRUE(run_messages_until([&] { return server.pixels(200, 150, 400, 300) == expected_picture(); }))
        << "the painted framebuffer never reached the screen";

    // A click on the panel reaches the panel in its own coordinates, one beside it the frame.
    struct click_case {
        int screen_x, screen_y;
        w::handle* window;
        int x, y;
    };
    const click_case clicks[] = {{260, 200, &panel, 10, 10}, {420, 300, &frame, 220, 150}};
    for (const click_case& c : clicks) {
        SCOPED_TRACE(std::to_string(c.screen_x) + "," + std::to_string(c.screen_y));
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
    w::set_focus(panel);
    w::set_text_input(panel, true);
    xdotool({"windowfocus", "--sync", std::to_string(presenter->x_window(frame))});
    run_messages_until([] { return false; }, 200);
    inbox().clear();
    xdotool({"type", "--delay", "30", "ok 你好"});
    const std::vector<w::wparam_t> expected = {'o', 'k', ' ', 0x4F60, 0x597D};
    std::vector<w::wparam_t> chars;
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

}  // namespace
