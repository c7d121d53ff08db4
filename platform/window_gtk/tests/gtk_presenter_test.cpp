// The GTK presenter on a virtual X server of each test's own, driven with xdotool the way a user
// drives it; the model side is the recording stand-in of recording_model.cpp.
#include "platform/window_gtk/gtk_presenter.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "tests/support/background_process.h"
#include "tests/support/peer_programs.h"
#include "platform/window_gtk/tests/recording_model.h"
#include "platform/window_gtk/tests/x_server.h"

namespace {

using platform::window::color_chooser_request;
using platform::window::cursor_shape;
using platform::window::file_chooser_request;
using platform::window::framebuffer_view;
using platform::window::handle;
using platform::window::mouse_action;
using platform::window::mouse_button;
using platform::window::screen_rect;
using platform::window::toplevel_state;
using platform::window::tray_icon_state;
using platform::window_gtk::gtk_presenter;
using zorv::testing::delivery;
using zorv::testing::delivery_kind;
using zorv::testing::take_deliveries;
using zorv::testing::xdotool;

// A BGRA picture whose every pixel differs from its neighbours: a fault of one row or column, of
// channel order or of position shows in a comparison.
struct picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;

    picture(int w, int h) : width(w), height(h), bytes(static_cast<std::size_t>(w) * h * 4) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                set(x, y, (static_cast<uint32_t>(x * 3 % 256) << 16) | (static_cast<uint32_t>(y * 5 % 256) << 8) |
                              static_cast<uint32_t>((x + y) * 7 % 256));
            }
        }
    }
    void set(int x, int y, uint32_t rgb) {
        uint8_t* p = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = rgb & 0xFF;
        p[1] = (rgb >> 8) & 0xFF;
        p[2] = (rgb >> 16) & 0xFF;
        p[3] = 0xFF;
    }
    void fill(int left, int top, int w, int h, uint32_t rgb) {
        for (int y = top; y < top + h; ++y) {
            for (int x = left; x < left + w; ++x) {
                set(x, y, rgb);
            }
        }
    }
    uint32_t rgb(int x, int y) const {
        const uint8_t* p = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
        return (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0];
    }
    std::vector<uint32_t> all_rgb() const {
        std::vector<uint32_t> out;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                out.push_back(rgb(x, y));
            }
        }
        return out;
    }
    framebuffer_view view() const { return {bytes.data(), width, height, width * 4}; }
};

toplevel_state shown_at(const screen_rect& rect, const std::string& title = "Main") {
    toplevel_state s;
    s.title = title;
    s.wm_class = "OstravelClass";
    s.rect = rect;
    s.visible = true;
    return s;
}

// How many pixels of two pictures differ.
std::size_t differences(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size()) {
        return std::max(a.size(), b.size());
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        n += a[i] != b[i];
    }
    return n;
}

class GtkPresenter : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.started()) {
            GTEST_SKIP() << "Xvfb could not start";
        }
        setenv("DISPLAY", server.name().c_str(), 1);
        zorv::testing::quiet_gtk_environment();
        presenter = gtk_presenter::open(server.name());
        ASSERT_NE(presenter, nullptr);
        take_deliveries();
    }

    // Pumps until done() holds; false when it does not within the limit.
    bool pump_until(const std::function<bool()>& done, int limit_ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            presenter->pump(10);
        }
        return true;
    }

    // Pumps until the deliveries of a kind satisfy `enough`; everything delivered meanwhile.
    std::vector<delivery> pump_deliveries(const std::function<bool(const std::vector<delivery>&)>& enough,
                                          int limit_ms = 10000) {
        std::vector<delivery> all;
        pump_until([&] {
            for (delivery& d : take_deliveries()) {
                all.push_back(d);
            }
            return enough(all);
        }, limit_ms);
        return all;
    }

    // Shows a window with its picture and waits until the screen shows it.
    Window show(handle id, const toplevel_state& state, const picture& pic) {
        presenter->toplevel_created(id, state);
        presenter->present(id, pic.view(), {0, 0, pic.width, pic.height});
        const Window x = presenter->x_window(id);
        EXPECT_NE(x, 0u);
        EXPECT_TRUE(pump_until([&] {
            return server.viewable(x) && on_screen(state.rect) == pic.all_rgb();
        })) << "the window never showed its picture";
        take_deliveries();
        return x;
    }

    std::vector<uint32_t> on_screen(const screen_rect& r) const {
        return server.pixels(r.left, r.top, r.width(), r.height());
    }

    // Waits until the pointer reached (x, y) and GTK has seen the motion. The pointer must be
    // elsewhere before: xdotool's --sync waits for a motion that does not come.
    void pointer_to(int x, int y) {
        xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
        presenter->pump(20);
    }

    zorv::testing::x_server server;
    std::unique_ptr<gtk_presenter> presenter;
};

std::vector<delivery> of_kind(const std::vector<delivery>& all, delivery_kind kind) {
    std::vector<delivery> out;
    for (const delivery& d : all) {
        if (d.kind == kind) {
            out.push_back(d);
        }
    }
    return out;
}

std::string joined_text(const std::vector<delivery>& all) {
    std::string text;
    for (const delivery& d : of_kind(all, delivery_kind::text)) {
        text += d.text;
    }
    return text;
}

TEST_F(GtkPresenter, WindowSitsAtItsRectangleAndShowsItsFramebuffer) {
    const screen_rect rect{100, 80, 400, 280};
    picture pic(300, 200);
    toplevel_state state = shown_at(rect, "直播 Main");
    const Window x = show(1, state, pic);

    int left = 0, top = 0, width = 0, height = 0;
    ASSERT_TRUE(server.geometry(x, &left, &top, &width, &height));
    EXPECT_EQ(left, 100);
    EXPECT_EQ(top, 80);
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 200);
    EXPECT_EQ(server.property_text(x, "_NET_WM_NAME"), "直播 Main");
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(server.connection(), x, &hint));
    EXPECT_STREQ(hint.res_class, "OstravelClass");
    XFree(hint.res_name);
    XFree(hint.res_class);

    // Only the dirty rectangle is taken: the change outside it stays off the screen.
    pic.fill(10, 20, 30, 40, 0x123456);
    pic.fill(200, 100, 5, 5, 0xABCDEF);
    presenter->present(1, pic.view(), {10, 20, 40, 60});
    picture expected(300, 200);
    expected.fill(10, 20, 30, 40, 0x123456);
    EXPECT_TRUE(pump_until([&] { return on_screen(rect) == expected.all_rgb(); }))
        << differences(on_screen(rect), expected.all_rgb()) << " pixels differ";

    // Moved and resized by the model, with a picture of the new size.
    const screen_rect moved{500, 300, 740, 420};
    state.rect = moved;
    presenter->toplevel_changed(1, state);
    picture smaller(240, 120);
    presenter->present(1, smaller.view(), {0, 0, 240, 120});
    EXPECT_TRUE(pump_until([&] { return on_screen(moved) == smaller.all_rgb(); }))
        << differences(on_screen(moved), smaller.all_rgb()) << " pixels differ";
    for (const delivery& d : of_kind(take_deliveries(), delivery_kind::moved)) {
        ADD_FAILURE() << "the model's own move came back: " << d.rect.left << "," << d.rect.top << " "
                      << d.rect.width() << "x" << d.rect.height();
    }

    state.visible = false;
    presenter->toplevel_changed(1, state);
    EXPECT_TRUE(pump_until([&] { return !server.viewable(x); }));
}

TEST_F(GtkPresenter, OwnerOpacityAndTopmostReachTheWindowProperties) {
    const Window main = show(1, shown_at({0, 0, 200, 100}), picture(200, 100));
    toplevel_state dialog = shown_at({50, 50, 150, 150}, "Dialog");
    dialog.owner = 1;
    dialog.opacity = 200;
    dialog.topmost = true;
    const Window x = show(2, dialog, picture(100, 100));

    Window owner = None;
    ASSERT_TRUE(XGetTransientForHint(server.connection(), x, &owner));
    EXPECT_EQ(owner, main);
    const std::vector<unsigned long> opacity = server.property_items(x, "_NET_WM_WINDOW_OPACITY");
    ASSERT_EQ(opacity.size(), 1u);
    EXPECT_EQ(opacity[0], static_cast<unsigned long>(200.0 / 255.0 * 0xFFFFFFFFu));
    const std::vector<unsigned long> states = server.property_items(x, "_NET_WM_STATE");
    EXPECT_NE(std::find(states.begin(), states.end(), server.atom("_NET_WM_STATE_ABOVE")), states.end());
}

TEST_F(GtkPresenter, AnOwnerShownAfterItsOwnedWindowStaysUnderIt) {
    // No window manager runs here: nothing but the presenter keeps the owned window on top.
    toplevel_state owner = shown_at({100, 100, 400, 300});
    owner.visible = false;
    presenter->toplevel_created(1, owner);
    picture strip(40, 60);
    strip.fill(0, 0, 40, 60, 0x3366CC);
    toplevel_state owned = shown_at({300, 150, 340, 210}, "Strip");
    owned.owner = 1;
    show(2, owned, strip);

    picture main(300, 200);
    main.fill(0, 0, 300, 200, 0xF7921C);
    owner.visible = true;
    presenter->toplevel_changed(1, owner);
    presenter->present(1, main.view(), {0, 0, 300, 200});
    EXPECT_TRUE(pump_until([&] { return on_screen({110, 110, 140, 140}) == std::vector<uint32_t>(900, 0xF7921C); }))
        << "the owner never showed";
    EXPECT_EQ(on_screen(owned.rect), strip.all_rgb()) << "the owner covers its owned window";
}

TEST_F(GtkPresenter, AWindowTheModelRaisesComesAboveTheOneCoveringIt) {
    picture lower(200, 150);
    lower.fill(0, 0, 200, 150, 0x11AA33);
    toplevel_state first = shown_at({100, 100, 300, 250});
    show(1, first, lower);
    picture upper(200, 150);
    upper.fill(0, 0, 200, 150, 0x8822DD);
    show(2, shown_at({150, 150, 350, 300}, "Cover"), upper);
    const screen_rect overlap{150, 150, 300, 250};
    ASSERT_EQ(on_screen(overlap), std::vector<uint32_t>(150 * 100, 0x8822DD));

    first.raise_serial += 1;
    presenter->toplevel_changed(1, first);
    EXPECT_TRUE(pump_until([&] { return on_screen(overlap) == std::vector<uint32_t>(150 * 100, 0x11AA33); }))
        << "the raised window stayed under the other";
}

TEST_F(GtkPresenter, TheWindowIconReachesTheWindowManagersProperty) {
    toplevel_state state = shown_at({40, 40, 140, 100});
    auto icon = std::make_shared<platform::window::window_icon>();
    icon->width = 3;
    icon->height = 2;
    icon->pixels = {0x10, 0x20, 0x30, 0xFF, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    state.icon = icon;
    const Window x = show(1, state, picture(100, 60));
    std::vector<unsigned long> property;
    EXPECT_TRUE(pump_until([&] {
        property = server.property_items(x, "_NET_WM_ICON");
        return !property.empty();
    })) << "no icon property";
    ASSERT_GE(property.size(), 8u);
    EXPECT_EQ(property[0], 3u);
    EXPECT_EQ(property[1], 2u);
    EXPECT_EQ(property[2], 0xFF302010u);  // A, R, G, B of the first pixel
    EXPECT_EQ(property[4], 0x04030201u);

    state.icon = nullptr;
    presenter->toplevel_changed(1, state);
    EXPECT_TRUE(pump_until([&] { return server.property_items(x, "_NET_WM_ICON").empty(); })) << "the icon stays";
}

TEST_F(GtkPresenter, KeyColouredPixelsAreHolesInTheWindowShape) {
    const screen_rect rect{200, 200, 400, 300};
    picture pic(200, 100);
    pic.fill(0, 0, 200, 100, 0xC00000);
    pic.fill(50, 25, 40, 30, 0xFF00FF);
    toplevel_state state = shown_at(rect);
    state.color_keyed = true;
    state.color_key = 0xFF00FF;
    show(1, state, [&] {
        picture seen = pic;
        seen.fill(50, 25, 40, 30, 0x000000);  // the black root shows through the hole
        return seen;
    }());

    // The hole follows the keyed pixels as the picture changes.
    pic.fill(50, 25, 40, 30, 0xC00000);
    pic.fill(120, 60, 10, 10, 0xFF00FF);
    presenter->present(1, pic.view(), {0, 0, 200, 100});
    picture seen = pic;
    seen.fill(120, 60, 10, 10, 0x000000);
    EXPECT_TRUE(pump_until([&] { return on_screen(rect) == seen.all_rgb(); }))
        << differences(on_screen(rect), seen.all_rgb()) << " pixels differ";

    state.color_keyed = false;
    presenter->toplevel_changed(1, state);
    EXPECT_TRUE(pump_until([&] { return on_screen(rect) == pic.all_rgb(); }))
        << differences(on_screen(rect), pic.all_rgb()) << " pixels differ";
}

TEST_F(GtkPresenter, ClicksReachDeliverMouseInWindowCoordinates) {
    show(7, shown_at({300, 150, 700, 450}), picture(400, 300));
    struct click_case {
        int screen_x, screen_y;
        const char* button;
        mouse_button expected;
    };
    const click_case cases[] = {
        {300, 150, "1", mouse_button::left},    // the first pixel
        {699, 449, "1", mouse_button::left},    // the last
        {512, 333, "3", mouse_button::right},
        {401, 222, "2", mouse_button::middle},
    };
    for (const click_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.screen_x) + "," + std::to_string(c.screen_y) + " button " + c.button);
        pointer_to(c.screen_x, c.screen_y);
        take_deliveries();
        xdotool({"click", c.button});
        const auto buttons = [](const std::vector<delivery>& all) {
            std::vector<delivery> out;
            for (const delivery& d : of_kind(all, delivery_kind::mouse)) {
                if (d.mouse.action == mouse_action::press || d.mouse.action == mouse_action::release) {
                    out.push_back(d);
                }
            }
            return out;
        };
        const auto got = buttons(pump_deliveries([&](const auto& all) { return buttons(all).size() >= 2; }));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].mouse.action, mouse_action::press);
        EXPECT_EQ(got[1].mouse.action, mouse_action::release);
        for (const delivery& d : got) {
            EXPECT_EQ(d.window, 7u);
            EXPECT_EQ(d.mouse.button, c.expected);
            EXPECT_EQ(d.mouse.x, c.screen_x - 300);
            EXPECT_EQ(d.mouse.y, c.screen_y - 150);
        }
    }

    // A double click reads as press, release, double click, release; the wheel in steps of 120.
    pointer_to(350, 200);
    take_deliveries();
    xdotool({"click", "--repeat", "2", "--delay", "40", "1"});
    xdotool({"click", "4"});
    xdotool({"click", "5"});
    std::vector<mouse_action> actions;
    std::vector<int> wheel;
    pump_deliveries([&](const auto& all) {
        actions.clear();
        wheel.clear();
        for (const delivery& d : of_kind(all, delivery_kind::mouse)) {
            if (d.mouse.action == mouse_action::wheel) {
                wheel.push_back(d.mouse.wheel_delta);
            } else if (d.mouse.action != mouse_action::move) {
                actions.push_back(d.mouse.action);
            }
        }
        return wheel.size() >= 2;
    });
    EXPECT_EQ(actions, (std::vector<mouse_action>{mouse_action::press, mouse_action::release,
                                                  mouse_action::double_click, mouse_action::release}));
    EXPECT_EQ(wheel, (std::vector<int>{120, -120}));
}

TEST_F(GtkPresenter, KeysReachDeliverKeyAsVirtualKeys) {
    const Window x = show(3, shown_at({0, 0, 300, 200}), picture(300, 200));
    xdotool({"windowfocus", "--sync", std::to_string(x)});
    struct key_case {
        const char* name;
        unsigned vk;
        bool shift;
        bool control;
    };
    const key_case cases[] = {
        {"Return", 0x0D, false, false}, {"Escape", 0x1B, false, false},  {"Tab", 0x09, false, false},
        {"BackSpace", 0x08, false, false}, {"Delete", 0x2E, false, false}, {"Home", 0x24, false, false},
        {"End", 0x23, false, false},    {"Left", 0x25, false, false},    {"Up", 0x26, false, false},
        {"Right", 0x27, false, false},  {"Down", 0x28, false, false},    {"F1", 0x70, false, false},
        {"F12", 0x7B, false, false},    {"q", 'Q', false, false},        {"7", '7', false, false},
        {"shift+a", 'A', true, false},  {"shift+1", '1', true, false},   {"ctrl+v", 'V', false, true},
        {"shift+Tab", 0x09, true, false},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        take_deliveries();
        xdotool({"key", c.name});
        const auto downs = [&](const std::vector<delivery>& all) {
            std::vector<delivery> out;
            for (const delivery& d : of_kind(all, delivery_kind::key)) {
                if (d.key.down && d.key.virtual_key != 0x10 && d.key.virtual_key != 0x11) {
                    out.push_back(d);
                }
            }
            return out;
        };
        const auto got = downs(pump_deliveries([&](const auto& all) { return !downs(all).empty(); }));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].key.virtual_key, c.vk);
        EXPECT_EQ(got[0].key.shift, c.shift);
        EXPECT_EQ(got[0].key.control, c.control);
        EXPECT_EQ(got[0].window, 3u);
    }
    // The modifiers themselves arrive as VK_SHIFT and VK_CONTROL, down and up.
    take_deliveries();
    xdotool({"key", "shift+ctrl+b"});
    std::vector<std::pair<bool, unsigned>> sequence;
    pump_deliveries([&](const auto& all) {
        sequence.clear();
        for (const delivery& d : of_kind(all, delivery_kind::key)) {
            sequence.emplace_back(d.key.down, d.key.virtual_key);
        }
        return sequence.size() >= 6;
    });
    // xdotool lets go of the keys in the order it pressed them.
    EXPECT_EQ(sequence, (std::vector<std::pair<bool, unsigned>>{
                            {true, 0x10}, {true, 0x11}, {true, 'B'}, {false, 0x10}, {false, 0x11}, {false, 'B'}}));
}

TEST_F(GtkPresenter, TypedTextReachesDeliverTextThroughTheInputMethod) {
    const Window x = show(4, shown_at({0, 0, 300, 200}), picture(300, 200));
    xdotool({"windowfocus", "--sync", std::to_string(x)});
    presenter->set_text_input(4, true);
    presenter->set_caret(4, {20, 30, 22, 50});
    std::cout << "input method: " << presenter->input_method(4) << "\n";
    // xdotool types a character missing from the keyboard on a keycode it maps for a moment and
    // maps back at once; GDK reads the map after that and sees no symbol. A keyboard that has the
    // characters, as a Chinese layout would, is typed from directly.
    ASSERT_TRUE(server.add_to_keyboard({U'你', U'好', U'，', U'世', U'界'}));
    presenter->pump(200);

    struct typing_case {
        const char* text;
    };
    const typing_case cases[] = {{"Hello, World 42!"}, {"你好，世界"}};
    for (const typing_case& c : cases) {
        SCOPED_TRACE(c.text);
        take_deliveries();
        xdotool({"type", "--delay", "30", c.text});
        const auto all = pump_deliveries([&](const auto& got) { return joined_text(got).size() >= strlen(c.text); });
        EXPECT_EQ(joined_text(all), c.text);
        for (const delivery& d : of_kind(all, delivery_kind::text)) {
            EXPECT_EQ(d.window, 4u);
        }
    }

    // Composition: Ctrl+Shift+U opens a code point in the preedit, space commits it.
    take_deliveries();
    xdotool({"key", "ctrl+shift+u"});
    xdotool({"type", "4f60"});
    xdotool({"key", "space"});
    const auto composed = pump_deliveries([](const auto& got) { return !joined_text(got).empty(); });
    const auto preedits = of_kind(composed, delivery_kind::preedit);
    ASSERT_FALSE(preedits.empty());
    bool showed_code = false;
    for (const delivery& d : preedits) {
        showed_code = showed_code || d.text.find("4f60") != std::string::npos;
    }
    EXPECT_TRUE(showed_code);
    EXPECT_EQ(preedits.back().text, "") << "composition did not end";
    EXPECT_EQ(joined_text(composed), "你");

    // Without text input the letters are keys only.
    presenter->set_text_input(4, false);
    take_deliveries();
    xdotool({"type", "ab"});
    const auto keys = pump_deliveries([](const auto& got) {
        return of_kind(got, delivery_kind::key).size() >= 4;
    });
    EXPECT_EQ(joined_text(keys), "");
}

TEST_F(GtkPresenter, WindowManagersCloseMoveIconifyAndFocusReachTheModel) {
    zorv::testing::background_process openbox({"openbox", "--sm-disable"});
    ASSERT_TRUE(openbox.started());
    // Ready once it holds the manager selection, has said which window manager runs and has set
    // the work area, near the end of its start-up: a window mapped before then can stay unmanaged.
    ASSERT_TRUE(pump_until([&] {
        return server.selection_owner("WM_S0") != None &&
               !server.property_items(DefaultRootWindow(server.connection()), "_NET_SUPPORTING_WM_CHECK").empty() &&
               !server.property_items(DefaultRootWindow(server.connection()), "_NET_WORKAREA").empty();
    })) << openbox.log();

    const screen_rect rect{120, 90, 520, 390};
    toplevel_state state = shown_at(rect);
    state.topmost = true;
    picture pic(400, 300);
    const Window x = show(5, state, pic);
    int left = 0, top = 0, width = 0, height = 0;
    ASSERT_TRUE(server.geometry(x, &left, &top, &width, &height));
    EXPECT_EQ(left, 120);
    EXPECT_EQ(top, 90);
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 300);
    EXPECT_TRUE(pump_until([&] {
        const auto states = server.property_items(x, "_NET_WM_STATE");
        return std::find(states.begin(), states.end(), server.atom("_NET_WM_STATE_ABOVE")) != states.end();
    }));

    // Focus moves to another window and back.
    const Window other = show(6, shown_at({700, 500, 900, 600}, "Other"), picture(200, 100));
    const auto focus_changes = [](const std::vector<delivery>& all) {
        std::vector<std::pair<handle, bool>> changes;
        for (const delivery& d : of_kind(all, delivery_kind::focus)) {
            changes.emplace_back(d.window, d.flag);
        }
        return changes;
    };
    using changes = std::vector<std::pair<handle, bool>>;
    xdotool({"windowactivate", "--sync", std::to_string(other)});
    xdotool({"windowactivate", "--sync", std::to_string(x)});
    auto got = pump_deliveries([&](const auto& all) {
        const auto c = focus_changes(all);
        return !c.empty() && c.back() == std::pair<handle, bool>{5, true};
    });
    const changes seen = focus_changes(got);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ((changes(seen.end() - 2, seen.end())), (changes{{6, false}, {5, true}}));

    // The window manager's close, as a pager or a task bar asks for it.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = x;
    close.xclient.message_type = server.atom("_NET_CLOSE_WINDOW");
    close.xclient.format = 32;
    close.xclient.data.l[0] = CurrentTime;
    close.xclient.data.l[1] = 2;
    XSendEvent(server.connection(), DefaultRootWindow(server.connection()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &close);
    XFlush(server.connection());
    got = pump_deliveries([](const auto& all) { return !of_kind(all, delivery_kind::close).empty(); });
    ASSERT_EQ(of_kind(got, delivery_kind::close).size(), 1u);
    EXPECT_EQ(of_kind(got, delivery_kind::close)[0].window, 5u);
    EXPECT_TRUE(server.viewable(x)) << "the close must be the model's to act on";

    xdotool({"windowmove", "--sync", std::to_string(x), "333", "222"});
    got = pump_deliveries([](const auto& all) { return !of_kind(all, delivery_kind::moved).empty(); });
    ASSERT_FALSE(of_kind(got, delivery_kind::moved).empty());
    EXPECT_EQ(of_kind(got, delivery_kind::moved).back().rect, (screen_rect{333, 222, 733, 522}));

    xdotool({"windowminimize", "--sync", std::to_string(x)});
    got = pump_deliveries([](const auto& all) { return !of_kind(all, delivery_kind::minimized).empty(); });
    ASSERT_EQ(of_kind(got, delivery_kind::minimized).size(), 1u);
    EXPECT_TRUE(of_kind(got, delivery_kind::minimized)[0].flag);

    // Restored by the model: no echo comes back, and the picture is on the screen again.
    state.rect = {333, 222, 733, 522};
    state.minimized = false;
    presenter->toplevel_changed(5, state);
    EXPECT_TRUE(pump_until([&] { return server.viewable(x) && on_screen(state.rect) == pic.all_rgb(); }));
    EXPECT_TRUE(of_kind(take_deliveries(), delivery_kind::minimized).empty());
    openbox.stop(std::chrono::milliseconds(2000));
}

TEST_F(GtkPresenter, ClipboardTextCrossesTheXServerBothWays) {
    // A second connection to the same server stands for another program.
    std::unique_ptr<gtk_presenter> other = gtk_presenter::open(server.name());
    ASSERT_NE(other, nullptr);
    other->set_clipboard_text("粘贴 paste ✓");
    EXPECT_EQ(presenter->clipboard_text(), "粘贴 paste ✓");
    presenter->set_clipboard_text("copied back");
    EXPECT_EQ(other->clipboard_text(), "copied back");
    EXPECT_NE(server.selection_owner("CLIPBOARD"), None);
}

class chooser_driver {
public:
    // Waits for the chooser titled `title`, then types each line and Enter into it; Escape after
    // them when `cancel`.
    chooser_driver(const std::string& title, std::vector<std::string> lines, bool cancel = false)
        : thread_([title, lines, cancel] {
              const std::string found = xdotool({"search", "--sync", "--name", title});
              const std::string window = found.substr(0, found.find('\n'));
              xdotool({"windowfocus", "--sync", window});
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              for (const std::string& line : lines) {
                  xdotool({"key", "--window", window, "ctrl+l"});
                  xdotool({"key", "--window", window, "ctrl+a"});
                  xdotool({"type", "--delay", "10", line});
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  xdotool({"key", "Return"});
              }
              if (cancel) {
                  xdotool({"key", "Escape"});
              }
          }) {}
    ~chooser_driver() { thread_.join(); }

private:
    std::thread thread_;
};

TEST_F(GtkPresenter, FilesAndFoldersAreChosenInTheFileChooser) {
    zorv::testing::temp_folder folder;
    ASSERT_TRUE(zorv::testing::write_file(folder.file("PHOTO.JPG"), {1, 2, 3}));
    ASSERT_TRUE(zorv::testing::write_file(folder.file("notes.txt"), {4}));
    show(1, shown_at({0, 0, 200, 100}), picture(200, 100));

    file_chooser_request open;
    open.owner = 1;
    open.title = "Open a picture";
    open.initial_path = folder.path();
    open.filters = {{"Pictures", "*.jpg;*.png"}};
    {
        chooser_driver driver(open.title, {folder.file("PHOTO.JPG")});
        EXPECT_EQ(presenter->choose_files(open), std::vector<std::string>{folder.file("PHOTO.JPG")});
    }

    file_chooser_request save;
    save.save = true;
    save.title = "Save the recording";
    save.initial_path = folder.file("untitled.flv");
    {
        chooser_driver driver(save.title, {folder.file("show.flv")});
        EXPECT_EQ(presenter->choose_files(save), std::vector<std::string>{folder.file("show.flv")});
    }

    ASSERT_EQ(mkdir(folder.file("recordings").c_str(), 0700), 0);
    file_chooser_request choose_folder;
    choose_folder.folder = true;
    choose_folder.title = "Where recordings go";
    choose_folder.initial_path = folder.path();
    {
        chooser_driver driver(choose_folder.title, {folder.file("recordings")});
        EXPECT_EQ(presenter->choose_files(choose_folder), std::vector<std::string>{folder.file("recordings")});
    }

    // Cancelled: nothing chosen.
    open.title = "Open and cancel";
    {
        chooser_driver driver(open.title, {}, true);
        EXPECT_TRUE(presenter->choose_files(open).empty());
    }
}

// Works a colour chooser the way a user does, from its own thread while the test's thread waits in
// choose_color(), and notes the dialog's hints as the X server holds them.
class color_chooser_driver {
public:
    enum class answer { select_as_shown, type_colour, escape };
    struct seen_hints {
        Window transient_for = None;
        bool modal = false;
    };

    color_chooser_driver(const zorv::testing::x_server& server, const std::string& title, answer how,
                         const std::string& typed = {})
        : thread_([this, &server, title, how, typed] {
              const std::string found = xdotool({"search", "--sync", "--name", title});
              const std::string window = found.substr(0, found.find('\n'));
              note_hints(server, std::stoul(window));
              xdotool({"windowfocus", "--sync", window});
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              if (how == answer::type_colour) {
                  // Focus starts on the palette's first swatch; five rows down is the custom row's
                  // "+", which opens the editor; Tab goes to its entry.
                  for (int row = 0; row < 5; ++row) {
                      xdotool({"key", "--window", window, "Down"});
                  }
                  xdotool({"key", "--window", window, "Return"});
                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  xdotool({"key", "--window", window, "Tab"});
                  xdotool({"key", "--window", window, "ctrl+a"});
                  xdotool({"type", "--delay", "10", typed});
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  xdotool({"key", "Return"});
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
              xdotool({"key", how == answer::escape ? "Escape" : "alt+s"});
          }) {}
    ~color_chooser_driver() { finish(); }

    seen_hints finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return hints_;
    }

private:
    void note_hints(const zorv::testing::x_server& server, Window dialog) {
        Window owner = None;
        if (XGetTransientForHint(server.connection(), dialog, &owner)) {
            hints_.transient_for = owner;
        }
        for (unsigned long state : server.property_items(dialog, "_NET_WM_STATE")) {
            hints_.modal = hints_.modal || state == server.atom("_NET_WM_STATE_MODAL");
        }
    }

    seen_hints hints_;
    std::thread thread_;
};

TEST_F(GtkPresenter, AColourIsChosenInTheColourChooserModalAndTransientForItsOwner) {
    const Window main = show(1, shown_at({0, 0, 200, 100}), picture(200, 100));
    color_chooser_request request;
    request.owner = 1;
    request.initial = 0x123456;
    struct chooser_case {
        const char* title;
        color_chooser_driver::answer how;
        const char* typed;
        std::optional<uint32_t> chosen;
    };
    const chooser_case cases[] = {
        {"Selected as it opened", color_chooser_driver::answer::select_as_shown, "", 0x123456},
        {"Typed into the editor", color_chooser_driver::answer::type_colour, "#3366CC", 0x3366CC},
        {"Closed with Escape", color_chooser_driver::answer::escape, "", std::nullopt},
    };
    for (const chooser_case& c : cases) {
        SCOPED_TRACE(c.title);
        request.title = c.title;
        color_chooser_driver driver(server, c.title, c.how, c.typed);
        EXPECT_EQ(presenter->choose_color(request), c.chosen);
        const color_chooser_driver::seen_hints hints = driver.finish();
        EXPECT_EQ(hints.transient_for, main);
        EXPECT_TRUE(hints.modal);
    }
}

TEST(GtkPresenterPatterns, FilterPatternsMatchInAnyLetterCase) {
    struct pattern_case {
        const char* patterns;
        const char* name;
        bool matches;
    };
    const pattern_case cases[] = {
        {"*.jpg", "PHOTO.JPG", true},    {"*.jpg", "photo.jpg", true},       {"*.png;*.jpg", "a.Jpg", true},
        {"*.png;*.jpg", "a.gif", false}, {"*.png;*.jpg", "jpg", false},      {"*.*", "x.y", true},
        {"*.flv;;*.mp4", "V.MP4", true}, {"", "anything", false},            {"show.*", "SHOW.FLV", true},
    };
    for (const pattern_case& c : cases) {
        EXPECT_EQ(platform::window_gtk::matches_file_patterns(c.patterns, c.name), c.matches)
            << c.patterns << " / " << c.name;
    }
}

std::vector<uint8_t> tray_picture() {
    picture pic(22, 22);
    pic.fill(0, 0, 22, 22, 0x2080FF);
    return pic.bytes;
}

TEST_F(GtkPresenter, TrayIconEmbedsInATrayAndItsClicksPost513) {
    const std::vector<uint8_t> icon = tray_picture();
    tray_icon_state tray;
    tray.tooltip = "直播";
    tray.icon = {icon.data(), 22, 22, 22 * 4};
    platform::window::target notify;
    tray.notify_window = notify.id();
    tray.callback_message = platform::window::user_message_base + 100;
    tray.id = 9;

    EXPECT_FALSE(presenter->tray_icon_set(tray)) << "no tray runs yet";
    presenter->tray_icon_remove(9);

    zorv::testing::background_process trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                              "pixel", "--width", "120", "--height", "32"});
    ASSERT_TRUE(trayer.started());
    ASSERT_TRUE(pump_until([&] { return server.selection_owner("_NET_SYSTEM_TRAY_S0") != None; })) << trayer.log();
    ASSERT_TRUE(presenter->tray_icon_set(tray));
    screen_rect area;
    ASSERT_TRUE(pump_until([&] {
        area = presenter->tray_icon_area(9);
        return area.width() > 0 && server.pixels(area.left + area.width() / 2, area.top + area.height() / 2, 1, 1) ==
                                       std::vector<uint32_t>{0x2080FF};
    })) << "the icon is not on the screen";

    struct click_case {
        const char* button;
        unsigned message;
    };
    pointer_to(area.left + area.width() / 2, area.top + area.height() / 2);
    for (const click_case c : {click_case{"1", 0x201u}, click_case{"3", 0x204u}}) {
        SCOPED_TRACE(c.button);
        xdotool({"click", c.button});
        std::optional<platform::window::posted_message> posted;
        ASSERT_TRUE(pump_until([&] {
            posted = notify.take();
            return posted.has_value();
        }));
        EXPECT_EQ(*posted, (platform::window::posted_message{tray.callback_message, 9, c.message}));
    }
    // A double click posts the press and then the double click in place of the second press.
    xdotool({"click", "--repeat", "2", "--delay", "40", "1"});
    std::vector<std::intptr_t> messages;
    pump_until([&] {
        while (auto m = notify.take()) {
            messages.push_back(m->lparam);
        }
        return messages.size() >= 2;
    });
    presenter->pump(100);
    while (auto m = notify.take()) {
        messages.push_back(m->lparam);
    }
    EXPECT_EQ(messages, (std::vector<std::intptr_t>{0x201, 0x203}));
    presenter->tray_icon_remove(9);
    trayer.stop(std::chrono::milliseconds(2000));
}

TEST_F(GtkPresenter, EachCursorShapeShowsItsOwnCursorOverTheWindow) {
    show(1, shown_at({100, 100, 300, 300}), picture(200, 200));
    pointer_to(150, 150);
    const cursor_shape shapes[] = {cursor_shape::arrow,    cursor_shape::hand,    cursor_shape::ibeam,
                                   cursor_shape::wait,     cursor_shape::size_all, cursor_shape::size_we,
                                   cursor_shape::size_ns,  cursor_shape::size_nwse, cursor_shape::size_nesw};
    std::vector<std::vector<unsigned long>> images;
    for (cursor_shape shape : shapes) {
        presenter->set_cursor(1, shape);
        std::vector<unsigned long> image;
        // The server shows the new cursor once GTK's request has reached it.
        pump_until([&] {
            image = server.cursor_image();
            return images.empty() || image != images.back();
        }, 2000);
        images.push_back(image);
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
        for (std::size_t j = i + 1; j < images.size(); ++j) {
            EXPECT_NE(images[i], images[j]) << "shapes " << i << " and " << j << " look the same";
        }
    }
    presenter->set_cursor(1, cursor_shape::hand);
    EXPECT_TRUE(pump_until([&] { return server.cursor_image() == images[1]; }, 2000));
}

TEST_F(GtkPresenter, ScreenIsTheServersScreen) {
    EXPECT_EQ(presenter->screen(), (screen_rect{0, 0, 1280, 800}));
}

TEST(GtkPresenterKeys, GdkKeyValuesMapToVirtualKeys) {
    struct key_case {
        unsigned keyval;
        unsigned vk;
    };
    // GDK key values (X keysyms) by number, so the table reads without GDK's headers.
    const key_case cases[] = {
        {0x061, 'A'},  {0x07a, 'Z'},  {0x041, 'A'},  {0x030, '0'},  {0x039, '9'},  {0xff0d, 0x0D},
        {0xff8d, 0x0D}, {0xff1b, 0x1B}, {0xff09, 0x09}, {0xfe20, 0x09}, {0xff08, 0x08}, {0xffff, 0x2E},
        {0xff50, 0x24}, {0xff57, 0x23}, {0xff51, 0x25}, {0xff52, 0x26}, {0xff53, 0x27}, {0xff54, 0x28},
        {0xffbe, 0x70}, {0xffc9, 0x7B}, {0xffe1, 0x10}, {0xffe2, 0x10}, {0xffe3, 0x11}, {0xffe4, 0x11},
        {0x020, 0x20},  {0x02c, 0},     {0x1004f60, 0},
    };
    for (const key_case& c : cases) {
        EXPECT_EQ(platform::window_gtk::virtual_key_of_keyval(c.keyval), c.vk) << std::hex << c.keyval;
    }
}

}  // namespace
