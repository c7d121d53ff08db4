// The preview and the picture display drawing into windows of the window model from other
// threads: what the headless presenter shows at the child window's place, and windows destroyed
// while the scene thread draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/preview_ddraw.h"
#include "brelvantopc/core/preview_renderer.h"
#include "brelvantopc/tests/picture_difference.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "platform/window/client_target.h"
#include "platform/window/headless.h"
#include "platform/window/messages.h"
#include "platform/window/queue.h"
#include "platform/window/tree.h"
#include "tests/support/eventually.h"
#include "zorv.h"

namespace {

namespace win = platform::window;
using zorv::testing::eventually;

// Members follow the byte order of a 24-bit pixel in memory, so kRed{40, 60, 200} has blue 40 and
// red 200.
struct bgr {
    uint8_t b, g, r;
};
constexpr bgr kRed{40, 60, 200};
constexpr bgr kGreen{50, 180, 60};
// Written as 0xRRGGBB, the reverse of bgr's member order; argb() adds the opaque alpha before a
// comparison with presented pixels.
constexpr uint32_t kFrameBackground = 0x203040;
constexpr uint32_t kPanelBackground = 0x101010;

// Device layers of one colour each: "red" and "green".
struct colour_factory : test_factory {
    // Lets the base make the layer and then paints its picture. A name other than "red" gives
    // green, and a layer without a picture is returned unpainted. The cast relies on the base
    // handing back a test_layer.
    CBaseLayer* MakeLayer(int kind, const std::wstring& name, intptr_t p1, intptr_t p2, uint32_t fourcc) override {
        auto* layer = static_cast<test_layer*>(test_factory::MakeLayer(kind, name, p1, p2, fourcc));
        const bgr c = name == L"red" ? kRed : kGreen;
        av_picture* p = layer->picture;
        for (int y = 0; p != nullptr && y < p->height; ++y) {
            // Rows are found through the stride, which may exceed three bytes a pixel.
            uint8_t* row = p->planes[0] + static_cast<ptrdiff_t>(y) * p->strides[0];
            for (int x = 0; x < p->width; ++x) {
                row[3 * x] = c.b;
                row[3 * x + 1] = c.g;
                row[3 * x + 2] = c.r;
            }
        }
        return layer;
    }
};

void register_classes() {
    // A function-local static runs its initializer once per process, so each rig and test can call
    // this without registering the classes twice.
    static const bool registered = [] {
        win::register_class({"PreviewTestFrame", nullptr, 0, win::cursor_shape::arrow, kFrameBackground, false});
        win::register_class({"PreviewTestPanel", nullptr, 0, win::cursor_shape::arrow, kPanelBackground, false});
        return true;
    }();
    (void)registered;
}

win::handle make_window(const char* class_name, uint32_t style, win::handle parent, int x, int y, int w, int h) {
    win::create_params p;
    p.class_name = class_name;
    p.style = style | win::WS_VISIBLE;
    p.parent = parent;
    p.x = x;
    p.y = y;
    p.width = w;
    p.height = h;
    return win::create_window(p);
}

// Empties the calling thread's queue without waiting, so it has to run on the thread that owns the
// windows.
void pump() {
    win::message m;
    while (win::peek_message(m)) win::dispatch_message(m);
}

// Dispatches this (the user-interface) thread's messages until done() holds or 30 s pass (the
// scene thread composes slowly under the sanitizers).
bool pump_until(const std::function<bool()>& done) {
    // The short wait ends whether or not a message came, so done() is also polled for changes made
    // by other threads that post nothing here.
    return eventually(
        [&] {
            win::wait_message(10);
            pump();
            return done();
        },
        30000);
}

// Widens each channel before shifting; kRed becomes 0xFFC83C28.
uint32_t argb(bgr c) { return 0xFF000000u | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }
uint32_t argb(uint32_t rgb) { return 0xFF000000u | rgb; }

// Compares channel by channel, inclusive of the tolerance, and ignores alpha: kRed with tolerance
// 4 accepts red from 196 to 204.
bool near(uint32_t shown, bgr c, int tolerance) {
    return std::abs(int((shown >> 16) & 255) - c.r) <= tolerance && std::abs(int((shown >> 8) & 255) - c.g) <= tolerance &&
           std::abs(int(shown & 255) - c.b) <= tolerance;
}

// A main window with the preview panel as its child, the panel's renderer over the window model's
// targets, and the scene: a black 1280 x 720 canvas with a red layer over its left half and a green
// one over the top of its right half.
struct preview_rig {
    // The panel is 40 wider and 20 taller than the preview, which leaves margins of 20 and 10 and
    // puts the preview at (80, 50) in the main window. The sample points below depend on these
    // numbers.
    static constexpr int kPanelX = 60, kPanelY = 40, kPanelW = 760, kPanelH = 425;
    // The 720 x 405 preview is centred in the panel.
    static constexpr int kPreviewX = kPanelX + 20, kPreviewY = kPanelY + 10, kPreviewW = 720, kPreviewH = 405;

    // The order matters: classes before windows, the frame before its child, the panel window
    // before the CBGPanel drawing into it, and that before the compositor, which gets a raw
    // pointer to it. The panel is then given the compositor's pointer in return.
    preview_rig() {
        register_classes();
        main = make_window("PreviewTestFrame", win::WS_POPUP, win::no_window, 50, 40, 900, 500);
        panel = make_window("PreviewTestPanel", win::WS_CHILD, main, kPanelX, kPanelY, kPanelW, kPanelH);
        pump();
        preview = std::make_unique<CBGPanel>(DirectDrawPreviewDisplayMaker(win::client_target_of), panel, ui.id());
        compositor = std::make_unique<CSceneCompositor>(win::no_window, preview.get(), &factory);
        preview->compositor.store(compositor.get());
        compositor->Init(1280, 720, 0);
        // Pictures at their canvas size, placed in preview units.
        LayerNode* red = compositor->AddLayer(LAYER_KIND_DEVICE, L"red", 640, 720);
        LayerNode* green = compositor->AddLayer(LAYER_KIND_DEVICE, L"green", 640, 360);
        if (red != nullptr && green != nullptr) {
            // Preview units are canvas pixels times 720 / 1280, or 0.5625: 640 x 720 becomes 360 x
            // 405, and the green layer's 640 x 360 becomes 360 x 202, its half unit dropped.
            red->layer->rect.set({0, 0, 360, 405});
            green->layer->rect.set({360, 0, 720, 202});
        }
    }
    ~preview_rig() {
        compositor.reset();  // the scene thread ends before the panel it draws through
        preview.reset();
        // A test may have destroyed the window already. Destroying the main window takes the child
        // panel with it, and the last pump clears leftover messages before the next rig.
        if (win::is_window(main)) win::destroy_window(main);
        pump();
    }
    // The presented main window, once the preview shows both layers at their places.
    bool wait_for_preview() {
        // Samples near the middle of each layer, away from edges, in a fresh picture each time.
        // Both must match, since an early frame may hold only one layer.
        return pump_until([&] {
            const auto shown = win::headless().shown(main);
            return near(shown.at(kPreviewX + 180, kPreviewY + 200), kRed, 4) &&
                   near(shown.at(kPreviewX + 540, kPreviewY + 100), kGreen, 4);
        });
    }

    win::target ui;
    // Declared before the compositor, which keeps using its address, so it is destroyed later.
    colour_factory factory;
    win::handle main = win::no_window;
    win::handle panel = win::no_window;
    std::unique_ptr<CBGPanel> preview;
    std::unique_ptr<CSceneCompositor> compositor;
};

TEST(PreviewWindow, TheSceneThreadsPreviewIsPresentedAtThePanelsPlaceInTheMainWindow) {
    preview_rig rig;
    ASSERT_NE(rig.panel, win::no_window);
    ASSERT_TRUE(rig.preview->HasRenderer());
    ASSERT_TRUE(rig.wait_for_preview()) << "the scene thread's preview never reached the presented window";
    const auto shown = win::headless().shown(rig.main);

    // The presented preview against the canvas sampled at the preview's pixels (both B, G, R).
    const std::vector<uint8_t> canvas = rig.compositor->CanvasCopy();
    ASSERT_EQ(canvas.size() % 720, 0u);
    // Derived from the size over 720 rows, so any row padding is included; the check above makes
    // sure that the rows divide evenly.
    const size_t canvas_stride = canvas.size() / 720;
    std::vector<uint8_t> expected, presented;
    for (int y = 0; y < preview_rig::kPreviewH; ++y) {
        for (int x = 0; x < preview_rig::kPreviewW; ++x) {
            // Integer division picks the canvas pixel at or before each preview pixel: x 719 reads
            // column 1278 and y 404 reads row 718.
            const uint8_t* c = &canvas[static_cast<size_t>(y * 720 / 405) * canvas_stride + static_cast<size_t>(x * 1280 / 720) * 3];
            expected.insert(expected.end(), c, c + 3);
            const uint32_t p = shown.at(preview_rig::kPreviewX + x, preview_rig::kPreviewY + y);
            // The lowest byte of a presented pixel is blue, so taking bytes upward gives the
            // canvas's B, G, R order.
            presented.insert(presented.end(), {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)});
        }
    }
    const picture_difference::difference d = picture_difference::compare(expected, presented);
    // Only the mean is bounded, so a few strongly differing pixels, as along a layer's edge, do
    // not fail the test.
    EXPECT_LT(d.mean, 1.5) << "largest " << d.largest;

    // Each region by its colour; the panel's margin and the main window round it untouched.
    struct point_case {
        const char* name;
        int x, y;
        uint32_t colour;
    };
    const int px = preview_rig::kPreviewX, py = preview_rig::kPreviewY;
    // Points sit on the last pixel inside a border or the first one outside: 719 and 404 end the
    // preview, and row 40 + 425 = 465 is the first below the panel. The bottom right is black
    // because the green layer stops at 202.
    const point_case points[] = {
        {"red, top left", px, py, argb(kRed)},
        {"red, bottom left", px, py + 404, argb(kRed)},
        {"green, top right", px + 719, py, argb(kGreen)},
        {"canvas black, bottom right", px + 719, py + 404, 0xFF000000},
        {"panel margin left of the preview", px - 1, py + 100, argb(kPanelBackground)},
        {"panel margin above the preview", px + 100, py - 1, argb(kPanelBackground)},
        {"main window left of the panel", preview_rig::kPanelX - 1, py + 100, argb(kFrameBackground)},
        {"main window below the panel", px + 100, preview_rig::kPanelY + preview_rig::kPanelH, argb(kFrameBackground)},
    };
    for (const point_case& p : points) {
        const uint32_t at = shown.at(p.x, p.y);
        EXPECT_TRUE(near(at, bgr{uint8_t(p.colour), uint8_t(p.colour >> 8), uint8_t(p.colour >> 16)}, 4))
            << p.name << ": " << std::hex << at;
    }
}

TEST(PreviewWindow, AWindowDestroyedWhileTheSceneThreadDrawsEndsThePreviewCleanly) {
    // Each round builds and tears down a whole rig, and delays the destroy by 0, 7 or 14 ms to hit
    // different moments of the cycle.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        preview_rig rig;
        ASSERT_TRUE(rig.wait_for_preview());
        // Fetched while the window lives, because the lookup returns null after the destroy. The
        // target object itself is still called then and must answer that it has no client area.
        ddraw::window_target* target = win::client_target_of(rig.panel);
        ASSERT_NE(target, nullptr);
        // Destroyed at some point of the scene thread's 38 ms cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
        win::destroy_window(rig.main);
        const uint64_t composed = rig.compositor->Compositions();
        // The count was read after the destroy. A composition already under way may supply the
        // first increment, so three more show that the thread starts new ones without a window.
        ASSERT_TRUE(pump_until([&] { return rig.compositor->Compositions() >= composed + 3; }))
            << "the scene thread stopped after the destroy";
        ddraw::client_area area;
        EXPECT_FALSE(target->client(&area));
        EXPECT_EQ(win::client_target_of(rig.panel), nullptr);
        EXPECT_FALSE(win::headless().state(rig.main).has_value());
    }
}

// A YUY2 picture of one colour.
struct yuy2_picture {
    av_picture* picture;
    // Four bytes, Y U Y V, cover two pixels, so the width must be even for the last column to be
    // filled; 160 pixels make 80 groups a row. A failed creation leaves picture null and skips the
    // fill.
    yuy2_picture(int w, int h, uint8_t y, uint8_t u, uint8_t v) : picture(create_av_picture(w, h, ZORV_FOURCC('Y', 'U', 'Y', '2'))) {
        for (int row = 0; picture != nullptr && row < h; ++row) {
            uint8_t* p = picture->planes[0] + static_cast<ptrdiff_t>(row) * picture->strides[0];
            for (int x = 0; x < w / 2; ++x) {
                p[4 * x] = y;
                p[4 * x + 1] = u;
                p[4 * x + 2] = y;
                p[4 * x + 3] = v;
            }
        }
    }
    ~yuy2_picture() {
        // Two steps: the release needs the structure, so the structure's own memory is freed after
        // it.
        release_av_picture(picture);
        std::free(picture);
    }
};

// BT.601 limited range.
bgr rgb_of(int y, int u, int v) {
    const auto clamp = [](double c) { return uint8_t(std::lround(std::min(255.0, std::max(0.0, c)))); };
    const double l = 1.164 * (y - 16);
    return {clamp(l + 2.018 * (u - 128)), clamp(l - 0.391 * (u - 128) - 0.813 * (v - 128)), clamp(l + 1.596 * (v - 128))};
}

TEST(PictureDisplayWindow, ADisplayOpenedOnAChildWindowDrawsIntoItFromItsOwnThread) {
    register_classes();
    const win::handle main = make_window("PreviewTestFrame", win::WS_POPUP, win::no_window, 10, 10, 400, 300);
    const win::handle child = make_window("PreviewTestPanel", win::WS_CHILD, main, 100, 50, 160, 90);
    // Waits for the bare panel first, so that the colour seen later can only come from the
    // display's drawing.
    ASSERT_TRUE(pump_until([&] { return win::headless().shown(main).at(100, 50) == argb(kPanelBackground); }));
    zorv_window_surface* record = win::client_surface_of(child);
    ASSERT_NE(record, nullptr);
    // Written by the display thread and read here only after join(), which orders the accesses
    // without a lock.
    int opened = 0, drawn = -1;
    std::thread display([&] {
        zorv_videoshow* d = zorv_open_videoshow(record, 160, 90, -1);
        opened = d != nullptr;
        yuy2_picture picture(160, 90, 120, 60, 200);
        drawn = zorv_draw_videoshow(d, picture.picture);
        zorv_stop_videoshow(d);
    });
    // This thread dispatches nothing while it waits, so opening, drawing and stopping must all
    // finish without its message queue; a call that needed it would hang here.
    display.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(drawn, 0);
    const bgr colour = rgb_of(120, 60, 200);
    // (180, 95) is the middle of the child: 100 + 160 / 2 and 50 + 90 / 2.
    ASSERT_TRUE(pump_until([&] { return near(win::headless().shown(main).at(180, 95), colour, 2); }))
        << std::hex << win::headless().shown(main).at(180, 95);
    const auto shown = win::headless().shown(main);
    // The child covers x 100 to 259 and y 50 to 139, so these are its four corner pixels; the next
    // loop takes points one pixel outside each side.
    for (const auto& [x, y] : {std::pair{100, 50}, std::pair{259, 50}, std::pair{100, 139}, std::pair{259, 139}}) {
        EXPECT_TRUE(near(shown.at(x, y), colour, 2)) << x << "," << y;
    }
    for (const auto& [x, y] : {std::pair{99, 50}, std::pair{260, 50}, std::pair{100, 49}, std::pair{100, 140}}) {
        EXPECT_EQ(shown.at(x, y), argb(kFrameBackground)) << x << "," << y;
    }
    // Its repaint, asked for on the owner thread, paints the window again at once.
    record->repaint(record->context);
    // Read without pumping, so the repaint has to be done when the call returns. The background
    // covers the drawn picture again.
    EXPECT_EQ(win::headless().shown(main).at(180, 95), argb(kPanelBackground));
    win::destroy_window(main);
    pump();
    zorv_window_client client{};
    // The record is used after its window is gone: it must still be callable and report failure
    // rather than a stale client area.
    EXPECT_EQ(record->get_client(record->context, &client), -1);
}

}  // namespace
