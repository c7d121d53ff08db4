// The preview's benchmarks of window_paint_bench: a 1280x720 scene canvas into the 720x405 preview
// panel's window (scale, YUY2, the blit onto the client area, the present), drawn on the window's
// own thread and from a scene thread, beside libswscale scaling the canvas straight into BGRA.
extern "C" {
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "brelvantopc/core/preview_ddraw.h"
#include "brelvantopc/core/preview_renderer.h"
#include "platform/window/client_target.h"
#include "platform/window/headless.h"
#include "platform/window/queue.h"
#include "platform/window/tree.h"

namespace {

namespace win = platform::window;

// Shows a canvas in a headless window through the preview panel and times it beside a bare
// libswscale scale. A preview_window builds the frame, its child and the panel, and both preview
// benchmarks confirm with drew() that pixels reached the frame. On the owner's thread DrawPreview
// presents at once; from a scene thread the owner has to run pump, which handles waiting messages
// until none is left and never blocks. That benchmark therefore passes one request at a time
// between two atomic counters and pumps after each drawing.
void pump() {
    win::message m;
    while (win::peek_message(m)) win::dispatch_message(m);
}

// ---- the preview ---------------------------------------------------------------------------------

constexpr int kCanvasW = 1280, kCanvasH = 720, kPreviewW = 720, kPreviewH = 405;

// The release has to see the struct before the free gives it back. unique_ptr skips the deleter
// for a null picture.
struct picture_deleter {
    void operator()(av_picture* p) const {
        release_av_picture(p);
        std::free(p);
    }
};
using picture_ptr = std::unique_ptr<av_picture, picture_deleter>;

picture_ptr make_canvas() {
    picture_ptr p(create_av_picture(kCanvasW, kCanvasH, kFourccRV24));
    // The null test lets a failed creation pass through as an empty pointer. Rows are found by
    // stride, and values wrap at 256: x = 100, y = 10 gives 730, stored as 218.
    for (int y = 0; p != nullptr && y < kCanvasH; ++y) {
        for (int x = 0; x < kCanvasW * 3; ++x) p->planes[0][static_cast<size_t>(y) * p->strides[0] + x] = uint8_t(x * 7 + y * 3);
    }
    return p;
}

// The main window with the 720 x 405 preview panel as its child, and the panel drawing into it.
struct preview_window {
    preview_window() {
        // Static, so the class is registered once although each benchmark run builds a new
        // preview_window.
        static const bool registered = win::register_class({"BenchPreviewFrame", nullptr, 0, win::cursor_shape::arrow, 0x203040, false});
        (void)registered;
        win::create_params p;
        p.class_name = "BenchPreviewFrame";
        p.style = win::WS_POPUP | win::WS_VISIBLE;
        p.width = 800;
        p.height = 480;
        main = win::create_window(p);
        // The same parameters are reused for the child, so whatever is not set again, such as the
        // class name, carries over from the main window.
        p.style = win::WS_CHILD | win::WS_VISIBLE;
        p.parent = main;
        p.x = 40;
        p.y = 40;
        p.width = kPreviewW;
        p.height = kPreviewH;
        panel_window = win::create_window(p);
        pump();
        panel = std::make_unique<CBGPanel>(DirectDrawPreviewDisplayMaker(win::client_target_of), panel_window, ui.id());
        panel->InitPreview(kCanvasW, kCanvasH, kPreviewW, kPreviewH, kFourccRV24, 1, 0);
    }
    ~preview_window() {
        // The panel draws into the window, so it goes first; the pump then handles what the
        // destruction left in the queue.
        panel.reset();
        win::destroy_window(main);
        pump();
    }
    // Reads a point near the middle of the panel, (400, 240) in the main window, and compares it
    // with the class's opaque background colour. Another colour there means that a picture
    // arrived.
    bool drew() const { return win::headless().shown(main).at(40 + 360, 40 + 200) != (0xFF000000u | 0x203040); }

    win::target ui;
    win::handle main = win::no_window;
    win::handle panel_window = win::no_window;
    std::unique_ptr<CBGPanel> panel;
};

void BM_Preview_CanvasToWindowOnItsThread(benchmark::State& state) {
    preview_window w;
    const picture_ptr canvas = make_canvas();
    w.panel->DrawPreview(canvas.get());
    if (!w.panel->HasRenderer() || !w.drew()) state.SkipWithError("the preview did not reach the window");
    for (auto _ : state) w.panel->DrawPreview(canvas.get());  // presented at once: this is the owner
}
BENCHMARK(BM_Preview_CanvasToWindowOnItsThread)->UseRealTime();

void BM_Preview_CanvasToWindowFromASceneThread(benchmark::State& state) {
    preview_window w;
    const picture_ptr canvas = make_canvas();
    // asked counts requests and done counts finished drawings. The first iteration raises asked to
    // 1; the scene thread, with finished at 0, sees the difference, draws and stores 1 in done,
    // which ends the wait. No second request is made before that, so the two never differ by more
    // than one.
    std::atomic<uint64_t> asked{0}, done{0};
    std::atomic<bool> stop{false};
    std::thread scene([&] {
        for (uint64_t finished = 0; !stop.load();) {
            if (asked.load(std::memory_order_acquire) == finished) {
                std::this_thread::yield();
                continue;
            }
            w.panel->DrawPreview(canvas.get());
            // The release pairs with the acquire in the waiting loop, so the drawing is complete
            // for the owner before it pumps.
            done.store(++finished, std::memory_order_release);
        }
    });
    // Taken before the loop, so the check at the end counts only presents made since.
    const int presents = win::headless().presents(w.main);
    for (auto _ : state) {
        const uint64_t want = asked.fetch_add(1) + 1;
        while (done.load(std::memory_order_acquire) != want) std::this_thread::yield();
        pump();  // the owner presents what the scene thread drew
    }
    stop = true;
    // The thread uses the window, canvas and counters by reference, so it must end before they go
    // out of scope.
    scene.join();
    if (win::headless().presents(w.main) <= presents || !w.drew()) state.SkipWithError("nothing was presented");
}
// Wall time is needed, as the drawing runs on another thread and would be missing from this one's
// CPU time.
BENCHMARK(BM_Preview_CanvasToWindowFromASceneThread)->UseRealTime();

void BM_Swscale_CanvasToBgra(benchmark::State& state) {
    const picture_ptr canvas = make_canvas();
    std::vector<uint8_t> window(static_cast<size_t>(kPreviewW) * 4 * kPreviewH);
    // Both directions shrink by the same factor, 1280 / 720 = 720 / 405 = 16 / 9.
    SwsContext* c = sws_getContext(kCanvasW, kCanvasH, AV_PIX_FMT_BGR24, kPreviewW, kPreviewH, AV_PIX_FMT_BGRA,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* to[4] = {window.data()};
    int to_strides[4] = {kPreviewW * 4};
    const uint8_t* from[4] = {canvas->planes[0]};
    int from_strides[4] = {canvas->strides[0]};
    for (auto _ : state) {
        sws_scale(c, from, from_strides, 0, kCanvasH, to, to_strides);
        benchmark::DoNotOptimize(window.data());
    }
    sws_freeContext(c);
}
BENCHMARK(BM_Swscale_CanvasToBgra)->UseRealTime();

}  // namespace
