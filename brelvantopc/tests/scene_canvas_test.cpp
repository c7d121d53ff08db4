// Canvases of picture layers against ffmpeg's scale and overlay filters on the same files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brelvantopc/core/image_ops.h"
#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/tests/picture_difference.h"
#include "platform/text/wide_text.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

namespace {

using zorv::testing::run_program;

// The preview is 720 pixels wide, so this canvas gives 720 / 720 = 1 and the layers' rectangles
// apply to the canvas unchanged.
constexpr int kCanvasWidth = 720, kCanvasHeight = 404;  // scale 1

// Writes one 160 by 90 frame of a lavfi test source, overwriting an older file. False when ffmpeg
// ends with an error.
bool make_png(const std::string& file, const std::string& source, const std::string& pix_fmt,
              const std::string& filter = "") {
    std::string out;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source + "=size=160x90:rate=1"};
    if (!filter.empty()) argv.insert(argv.end(), {"-vf", filter});
    argv.insert(argv.end(), {"-frames:v", "1", "-pix_fmt", pix_fmt, file});
    return run_program(argv, &out) == 0;
}

// One layer for both sides of the comparison. Right and bottom are exclusive: {10, 10, 170, 100}
// is 160 by 90, the size of the source picture.
struct placed {
    std::string file;
    int alpha;
    SceneRect rect;
};

// ffmpeg's composition of the same layers, bottom first: BGR24 bytes.
std::vector<uint8_t> ffmpeg_canvas(const std::vector<placed>& layers) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                     "color=black:size=" + std::to_string(kCanvasWidth) + "x" +
                                         std::to_string(kCanvasHeight) + ":rate=1"};
    std::string graph = "[0]format=rgb24[c0];";
    // Input 0 is the black canvas, so layer i is input i + 1. Each round lays [o i] over [c i] and
    // names the result [c i+1], which makes later layers cover earlier ones.
    for (size_t i = 0; i < layers.size(); ++i) {
        const placed& p = layers[i];
        argv.insert(argv.end(), {"-i", p.file});
        const int w = p.rect.right - p.rect.left, h = p.rect.bottom - p.rect.top;
        const std::string in = "[" + std::to_string(i + 1) + "]";
        std::string chain = in + "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=bicubic,format=rgba";
        // The constant alpha becomes a factor on the alpha channel: 128 gives 128 / 255 =
        // 0.501961. At 255 the step is left out and the picture's own alpha stands.
        if (p.alpha < 255) chain += ",colorchannelmixer=aa=" + std::to_string(p.alpha / 255.0);
        graph += chain + "[o" + std::to_string(i) + "];";
        graph += "[c" + std::to_string(i) + "][o" + std::to_string(i) + "]overlay=" + std::to_string(p.rect.left) + ":" +
                 std::to_string(p.rect.top) + ":format=rgb[c" + std::to_string(i + 1) + "];";
    }
    graph += "[c" + std::to_string(layers.size()) + "]format=bgr24[out]";
    argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[out]", "-frames:v", "1", "-f", "rawvideo", "-"});
    std::string out;
    // An empty result on failure is caught by the caller's size check.
    if (run_program(argv, &out) != 0) return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

using picture_difference::compare;
using picture_difference::difference;

TEST(SceneCanvas, PictureLayersMatchFfmpegScaleAndOverlay) {
    zorv::testing::temp_folder folder;
    const std::string opaque = folder.file("opaque.png"), bars = folder.file("bars.png"), rgba = folder.file("rgba.png");
    ASSERT_TRUE(make_png(opaque, "testsrc2", "rgb24"));
    ASSERT_TRUE(make_png(bars, "smptebars", "rgb24"));
    // The alpha rises from left to right: 0 at X = 0, about 127 at X = 80 and 253 at the last
    // column, 159.
    ASSERT_TRUE(make_png(rgba, "testsrc", "rgba", "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/W'"));
    const std::vector<placed> layers = {
        {opaque, 255, {10, 10, 170, 100}},     // opaque at its own size
        {bars, 128, {100, 50, 260, 140}},      // constant alpha 128
        {rgba, 255, {300, 100, 460, 190}},     // per-pixel alpha
        {opaque, 255, {400, 200, 640, 335}},   // scaled to 240 × 135
        {bars, 200, {-40, -30, 120, 60}},      // partly above and left of the canvas, scaled
        {rgba, 255, {650, 350, 810, 440}},     // partly right of and below it
    };
    const std::vector<uint8_t> reference = ffmpeg_canvas(layers);
    // 720 × 404 × 3 = 872640 bytes.
    ASSERT_EQ(reference.size(), static_cast<size_t>(kCanvasWidth * kCanvasHeight * 3));
    const uint8_t use_ipp = g_bUseIpp.load();
    for (uint8_t ipp : {uint8_t{0}, uint8_t{1}}) {
        // Set before the compositor exists, so each pass composes in one form only.
        g_bUseIpp.store(ipp);
        CSceneCompositor compositor(platform::window::no_window);
        compositor.Init(kCanvasWidth, kCanvasHeight, 0);
        for (const placed& p : layers) {
            LayerNode* node = compositor.AddLayer(LAYER_KIND_PICTURE, platform::widen(p.file), p.alpha, 0);
            ASSERT_NE(node, nullptr);
            // Replaces the position the layer was given when it was added; layers are added bottom
            // first, as in the reference.
            node->layer->rect.set(p.rect);
        }
        ASSERT_TRUE(zorv::testing::eventually([&] { return compositor.HandledMessages() >= layers.size(); }));
        const uint64_t composed = compositor.Compositions();
        // The composition under way when the count was read may have started with old rectangles.
        // After two more, at least one was made wholly from the new state.
        ASSERT_TRUE(zorv::testing::eventually([&] { return compositor.Compositions() >= composed + 2; }));
        const difference d = compare(compositor.CanvasCopy(), reference);
        // Blends truncate here and round in ffmpeg; the IPP form rounds its own way again.
        EXPECT_LE(d.largest, ipp ? 4 : 3) << (ipp ? "ipp" : "plain");
        EXPECT_LT(d.mean, 0.6) << (ipp ? "ipp" : "plain");
    }
    g_bUseIpp.store(use_ipp);
}

}  // namespace
