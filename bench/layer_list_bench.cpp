// The scene loop's period and its lateness past the 38 ms it aims at, while the UI thread drags a
// layer and repaints a 50-row layer list (headless), beside the same loop with the UI thread idle.
// The closing lines give both and the busy / idle ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/ui/layer_panels.h"
#include "brelvantopc/ui/skin_art.h"
#include "platform/window/headless.h"

namespace {

namespace win = platform::window;
using clock_type = std::chrono::steady_clock;

// Runs a live scene compositor for four seconds, once with the UI thread idle and once with it
// dragging a layer and invalidating the rows, and measures the time between compositions.
// timed_preview stands in for the preview window and stamps the draws; run_scene builds the panels
// and fifty layers, waits until the compositor has handled the additions, then turns the stamps
// into figures. The two benchmarks leave their figures in g_idle and g_busy, which main prints
// after both have run.
constexpr int kRows = 50;
constexpr double kSeconds = 4.0;
// Integer division on purpose: 1000 / 26 gives 38, not 38.46.
constexpr double kAimMs = 1000 / (25 + 1);  // whole milliseconds, as the scene thread counts
constexpr UINT kHostDialog = 9501;

// Stamps each preview drawn, that is each composition.
struct timed_preview : IScenePreview {
    void InitPreview(int, int, int, int, uint32_t, int, int) override {}
    void DrawPreview(const av_picture*) override {
        // The counter hands out a separate slot per draw. It keeps counting past the last slot
        // while the stamp is dropped, so readers must clamp it to the vector's size.
        const std::size_t i = count.fetch_add(1);
        if (i < stamps.size()) stamps[i] = clock_type::now();
    }
    LayerNode* SelectedNode() override { return nullptr; }
    void ClearSelection() override {}
    // Sized once and never grown, so storing a stamp does not allocate. Four seconds at 38 ms need
    // only about 105 of the slots.
    std::vector<clock_type::time_point> stamps = std::vector<clock_type::time_point>(4096);
    std::atomic<std::size_t> count{0};
};

struct flat_layer : CBaseLayer {
    flat_layer(int w, int h) {
        picture = create_av_picture(w, h, kFourccRV24);
        if (picture != nullptr) std::memset(picture->planes[0], 0x60, std::size_t(picture->strides[0]) * std::size_t(h));
    }
};

class Host : public CDialogEx {
public:
    // Registers the template in the constructor, so it is known by the time Create asks for the
    // same id.
    Host() : CDialogEx(kHostDialog) { RegisterDialogTemplate(kHostDialog, {1000, 700, win::WS_POPUP, 0, L"", true, {}}); }
};

// Handles what is queued and returns as soon as the queue is empty; it does not wait for messages.
void pump() {
    win::message m;
    while (win::peek_message(m)) {
        win::translate_message(m);
        win::dispatch_message(m);
    }
}

struct loop_figures {
    double meanPeriodMs = 0;
    double p99LateMs = 0;
    std::size_t compositions = 0;
};
loop_figures g_idle, g_busy;

loop_figures run_scene(bool busy) {
    SetSkinFolder(SKIN_FOLDER);
    // Declared before the compositor that holds its address, so it is destroyed after it.
    timed_preview preview;
    CSceneCompositor compositor(win::no_window, &preview, nullptr);
    compositor.Init(1280, 720, 50);
    Host host;
    host.Create(kHostDialog);
    CLayOutPanel container;
    CSceneCtrlPanel rows;
    container.SetRowPanel(&rows);
    rows.Attach(&compositor, &container);
    container.Create(&host);
    rows.Create(&container);
    container.SetPlacement(50, kRowPanelWidth, 600);
    std::vector<LayerNode*> nodes;
    for (int i = 0; i < kRows; ++i) {
        auto* node = new LayerNode{LAYER_KIND_DEVICE, new flat_layer(128, 72)};
        // A staircase of 48 x 27 boxes: the last one, i = 49, starts at 490, 245 and ends at 538,
        // 272, still inside the canvas.
        node->layer->rect.set({i * 10, i * 5, i * 10 + 48, i * 5 + 27});
        compositor.PostToScene(WM_SCENE_ADD_BOTTOM, reinterpret_cast<intptr_t>(node), 0);
        rows.AppendLayerRow(node);
        nodes.push_back(node);
    }
    while (compositor.HandledMessages() < std::uint64_t(kRows)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pump();
    // Drops the compositions made during setup, so the figures begin with the measured span.
    preview.count.store(0);
    const auto start = clock_type::now();
    int step = 0;
    while (clock_type::now() - start < std::chrono::duration<double>(kSeconds)) {
        if (busy) {
            // A drag as the preview makes it: one small move of the layer per pointer event.
            const int dx = (step++ / 50) % 2 == 0 ? 1 : -1;
            // The direction flips after 50 events, so the layer swings over 50 pixels and does not
            // drift off the canvas.
            WithNodeLayer(compositor, nodes[0], [dx](CBaseLayer& layer) { layer.MoveResize(1, dx, 0); });
            for (CLayerCtrlPanel* row : rows.Rows()) row->Invalidate(0);
            pump();
        } else {
            // The short sleep keeps the idle thread from spinning while it still answers its
            // messages.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pump();
        }
    }
    const std::size_t n = std::min(preview.count.load(), preview.stamps.size());
    std::vector<double> periods;
    // Starts at 1 because a period needs two stamps: n stamps give n - 1 periods.
    for (std::size_t i = 1; i < n; ++i)
        periods.push_back(std::chrono::duration<double, std::milli>(preview.stamps[i] - preview.stamps[i - 1]).count());
    loop_figures figures;
    figures.compositions = n;
    if (!periods.empty()) {
        double sum = 0;
        for (double p : periods) sum += p;
        figures.meanPeriodMs = sum / double(periods.size());
        std::vector<double> late;
        // Early compositions count as zero lateness: a period of 45 ms is 7 ms late, one of 36 ms
        // is 0.
        for (double p : periods) late.push_back(std::max(0.0, p - kAimMs));
        std::sort(late.begin(), late.end());
        // With 105 sorted entries the index is 105 * 99 / 100 = 103, the second largest.
        figures.p99LateMs = late[std::min(late.size() - 1, late.size() * 99 / 100)];
    }
    rows.DestroyWindow();
    container.DestroyWindow();
    host.DestroyWindow();
    // Handles messages left over from destroying the windows, so they do not reach the next run.
    pump();
    return figures;
}

void report(benchmark::State& state, const loop_figures& f) {
    state.counters["period_ms"] = f.meanPeriodMs;
    state.counters["p99_late_ms"] = f.p99LateMs;
    state.counters["compositions"] = double(f.compositions);
}

void SceneLoopUiIdle(benchmark::State& state) {
    for (auto _ : state) {
        g_idle = run_scene(false);
        // Reports the fixed measuring span as the iteration's time, which keeps building the
        // panels and layers out of it.
        state.SetIterationTime(kSeconds);
    }
    report(state, g_idle);
}

void SceneLoopWhileDraggingAndRepaintingFiftyRows(benchmark::State& state) {
    for (auto _ : state) {
        g_busy = run_scene(true);
        state.SetIterationTime(kSeconds);
    }
    report(state, g_busy);
}

// A single iteration, since one run already lasts four seconds and the figures kept are those of
// the last run.
BENCHMARK(SceneLoopUiIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SceneLoopWhileDraggingAndRepaintingFiftyRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratio is printed as 0 when the idle figure is 0, for instance when a filter left that
    // benchmark out.
    std::printf("scene loop period: %.2f ms busy, %.2f ms idle, ratio %.3f (aim %.2f ms)\n", g_busy.meanPeriodMs,
                g_idle.meanPeriodMs, g_idle.meanPeriodMs > 0 ? g_busy.meanPeriodMs / g_idle.meanPeriodMs : 0.0, kAimMs);
    std::printf("scene loop p99 lateness: %.2f ms busy, %.2f ms idle, ratio %.3f\n", g_busy.p99LateMs, g_idle.p99LateMs,
                g_idle.p99LateMs > 0 ? g_busy.p99LateMs / g_idle.p99LateMs : 0.0);
    return 0;
}
