// The preview panel and its renderer over the recording display: sizes and placement, the
// renderer's creation failures, centring, lost surfaces, the selection frame and the information
// overlay; the presented YUY2 against ffmpeg's scale, overlay and yuyv422 conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brelvantopc/core/image_ops.h"
#include "brelvantopc/core/preview_renderer.h"
#include "brelvantopc/tests/preview_surface_fake.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "platform/text/wide_text.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

namespace {

using zorv::testing::eventually;
using zorv::testing::run_program;

struct picture_deleter {
    // The picture's contents are released while the struct is still readable, then the struct
    // itself is freed. unique_ptr does not call this for null, so a failed creation needs no
    // check.
    void operator()(av_picture* p) const {
        release_av_picture(p);
        std::free(p);
    }
};
using picture_ptr = std::unique_ptr<av_picture, picture_deleter>;

// Gives null when the picture cannot be created. The fill runs over the whole stride, padding
// included, and wraps at 256; with seed 1, the byte at x 2, y 1 is 1 + 14 + 13 = 28. Neighbouring
// rows differ, so a row copied from the wrong offset shows.
picture_ptr make_picture(int w, int h, uint32_t fourcc, uint8_t seed) {
    picture_ptr p(create_av_picture(w, h, fourcc));
    if (p != nullptr) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < p->strides[0]; ++x) {
                p->planes[0][static_cast<size_t>(y) * p->strides[0] + x] = static_cast<uint8_t>(seed + x * 7 + y * 13);
            }
        }
    }
    return p;
}

// The panel over a fake display, its window and the user-interface thread's target.
struct panel_rig {
    // Shared with the display maker, so the counters can still be read after a display has been
    // destroyed. The panel is declared last: it is built from the members above and is destroyed
    // before them.
    std::shared_ptr<fake_display_record> record = std::make_shared<fake_display_record>();
    platform::window::target ui;
    platform::window::target window;
    CBGPanel panel{fake_display_maker(record), window.id(), ui.id()};

    // Empties the queue: messages of other kinds are dropped, and a second call sees just what was
    // posted since the first.
    std::vector<PanelPlacement> placements() {
        std::vector<PanelPlacement> placed;
        for (const auto& m : ui.take_all()) {
            if (m.message == WM_PREVIEW_PLACE) placed.push_back(PanelPlacementOf(m));
        }
        return placed;
    }
    // The newest picture presented after at least two more than `seen`.
    presented_picture next_presented() {
        // The first new picture may have been started before the caller's last change; the second
        // was started after it. That is why two are awaited. On a timeout the test is marked
        // failed but goes on, with the latest picture or an empty one.
        const size_t seen = record->pictures().size();
        EXPECT_TRUE(eventually([&] { return record->pictures().size() >= seen + 2; }));
        auto all = record->pictures();
        return all.empty() ? presented_picture{} : all.back();
    }
};

TEST(PreviewPanel, PreviewSizeFollowsTheCanvasAndItsPlacementIsPostedToTheUiThread) {
    struct sizes {
        int cw, ch, ph;
    };
    // The preview is 720 wide and keeps the canvas's proportions: 720 * 720 / 1280 = 405, 720 *
    // 1080 / 1920 = 405 and 720 * 480 / 640 = 540.
    for (const sizes s : {sizes{1280, 720, 405}, sizes{1920, 1080, 405}, sizes{640, 480, 540}}) {
        SCOPED_TRACE(std::to_string(s.cw) + "x" + std::to_string(s.ch));
        panel_rig rig;
        rig.record->window_rect = {1, 30, 721, 30 + s.ph};
        // Panel and compositor refer to each other, and the link back is stored before Init is
        // called. The compositor is declared after the rig, so it is gone before the panel it
        // draws to is destroyed.
        CSceneCompositor compositor(platform::window::no_window, &rig.panel);
        rig.panel.compositor.store(&compositor);
        compositor.Init(s.cw, s.ch, 30);
        EXPECT_TRUE(rig.panel.HasRenderer());
        EXPECT_EQ(rig.record->offscreen_width, 720);
        EXPECT_EQ(rig.record->offscreen_height, s.ph);
        EXPECT_EQ(rig.record->cooperative_window, rig.window.id());
        EXPECT_EQ(rig.record->clipped_window, rig.window.id());
        // Init's third argument comes back as the placement's top. A placement holds left, top,
        // width and height, while the window rectangle holds left, top, right and bottom, hence
        // 720 here and 721 there.
        EXPECT_EQ(rig.placements(), (std::vector<PanelPlacement>{{1, 30, 720, s.ph}}));
        const presented_picture shown = rig.next_presented();
        EXPECT_EQ(shown.width, 720);
        EXPECT_EQ(shown.height, s.ph);
        EXPECT_EQ(shown.destination, (SurfaceRect{1, 30, 721, 30 + s.ph}));  // the window exactly
    }
}

TEST(PreviewPanel, ResizeOnTheSceneThreadRemakesThePreviewAndPostsThePlacement) {
    panel_rig rig;
    CSceneCompositor compositor(platform::window::no_window, &rig.panel);
    rig.panel.compositor.store(&compositor);
    compositor.Init(1280, 720, 12);
    // Taking the placement from Init out of the queue also makes sure that the wait below receives
    // the one caused by the resize.
    ASSERT_EQ(rig.placements().size(), 1u);
    ASSERT_TRUE(compositor.PostToScene(WM_SCENE_RESIZE, 640, 480));
    const auto placed = rig.ui.wait(std::chrono::seconds(10));
    ASSERT_TRUE(placed.has_value());
    ASSERT_EQ(placed->message, WM_PREVIEW_PLACE);
    // The new height is 720 * 480 / 640 = 540; the top of 12 given to Init is kept.
    EXPECT_EQ(PanelPlacementOf(*placed), (PanelPlacement{1, 12, 720, 540}));
    const presented_picture shown = rig.next_presented();
    EXPECT_EQ(shown.height, 540);
    // The scene thread is still presenting, so the plain counters are read under the record's
    // lock.
    std::lock_guard<std::mutex> hold(rig.record->lock);
    // One primary and one offscreen surface, both of the renderer made by the resize.
    EXPECT_EQ(rig.record->surfaces_alive, 2);  // the old renderer's surfaces are gone
    EXPECT_EQ(rig.record->displays_alive, 1);
}

TEST(PreviewPanel, WithoutARendererDrawPreviewDoesNothingAndWhatWasMadeIsReleased) {
    enum class refusal { no_display, cooperative, primary, offscreen };
    for (refusal r : {refusal::no_display, refusal::cooperative, refusal::primary, refusal::offscreen}) {
        SCOPED_TRACE(static_cast<int>(r));
        auto record = std::make_shared<fake_display_record>();
        record->refuse_cooperative = r == refusal::cooperative;
        record->refuse_primary = r == refusal::primary;
        record->refuse_offscreen = r == refusal::offscreen;
        // This case fails before there is a display at all; in the others a display is made and
        // the record's flag refuses one step of setting it up.
        PreviewDisplayMaker maker = r == refusal::no_display ? PreviewDisplayMaker([] {
            return std::unique_ptr<IPreviewDisplay>();
        })
                                                             : fake_display_maker(record);
        platform::window::target ui;
        CBGPanel panel(maker, 7, ui.id());
        // No compositor takes part here: the panel is set up and drawn from the test's own thread,
        // with a canvas of 1280x720 and a preview of 720x405.
        panel.InitPreview(1280, 720, 720, 405, kFourccRV24, 1, 0);
        EXPECT_FALSE(panel.HasRenderer());
        auto canvas = make_picture(1280, 720, kFourccRV24, 3);
        panel.DrawPreview(canvas.get());
        EXPECT_TRUE(record->pictures().empty());
        // Wherever creation stopped, what had been made up to then must be gone, so both counters
        // are back at zero.
        EXPECT_EQ(record->surfaces_alive, 0);
        EXPECT_EQ(record->displays_alive, 0);
        EXPECT_EQ(ui.pending(), 1u);  // the panel is placed all the same
    }
}

TEST(PreviewRenderer, PictureIsCentredWhereTheWindowIsLargerAndFillsItOtherwise) {
    struct centring {
        SurfaceRect window;
        SurfaceRect expected;
    };
    // The axes are handled separately, and half pixels are dropped. In the first case the left is
    // 100 + (800 - 720) / 2 = 140 and the top is 50 + (500 - 405) / 2 = 97. In the fourth the
    // width of 801 leaves 81 spare, so the left is 10 + 40 = 50, while the height of 300 is too
    // small and is used whole.
    const centring cases[] = {
        {{100, 50, 900, 550}, {140, 97, 860, 502}},  // larger both ways
        {{1, 30, 721, 435}, {1, 30, 721, 435}},      // exactly the picture's size
        {{0, 0, 600, 300}, {0, 0, 600, 300}},        // smaller both ways: the window
        {{10, 20, 811, 320}, {50, 20, 770, 320}},    // wider but lower: centred across only
        {{0, 0, 720, 600}, {0, 97, 720, 502}},       // as wide, taller
    };
    auto record = std::make_shared<fake_display_record>();
    auto renderer = CreateDDrawRender(fake_display_maker(record), 5, 720, 405);
    ASSERT_NE(renderer, nullptr);
    auto picture = make_picture(720, 405, kFourccYUY2, 1);
    for (const centring& c : cases) {
        // The calculation is checked by itself, then through a drawn frame. One renderer serves
        // all the cases, so it has to ask for the window's rectangle anew with each frame.
        EXPECT_EQ(PreviewDestination(c.window, 720, 405), c.expected);
        record->window_rect = c.window;
        DDrawRenderFrame(renderer.get(), picture.get());
        ASSERT_FALSE(record->pictures().empty());
        EXPECT_EQ(record->pictures().back().destination, c.expected);
    }
    DDrawRenderFrame(nullptr, picture.get());  // nothing for a null renderer
    // Without a window there is nowhere to draw, so the number of pictures must stay as it was.
    record->window_gone = true;
    const size_t shown = record->pictures().size();
    DDrawRenderFrame(renderer.get(), picture.get());
    EXPECT_EQ(record->pictures().size(), shown);
}

TEST(PreviewRenderer, LostSurfacesAreRestoredOnceAndRowsCopiedAtThePitch) {
    // `shown_now` and the two counts describe the first frame after the loss; the frame that
    // follows is checked separately below.
    struct loss {
        const char* name;
        bool offscreen, primary, restore_fails;
        bool shown_now;
        int offscreen_restores, primary_restores;
    };
    // A lost offscreen surface is restored before the copy, so the same frame is still shown,
    // unless the restore is refused. A lost primary costs that frame: it is restored, and the next
    // frame is the first to appear. A refused restore is tried once per frame, not in a loop.
    const loss cases[] = {
        {"nothing lost", false, false, false, true, 0, 0},
        {"offscreen lost", true, false, false, true, 1, 0},
        {"offscreen lost, restore refused", true, false, true, false, 1, 0},
        {"primary lost", false, true, false, false, 0, 1},
    };
    for (const loss& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = std::make_shared<fake_display_record>();
        auto renderer = CreateDDrawRender(fake_display_maker(record), 5, 64, 16);
        ASSERT_NE(renderer, nullptr);
        auto picture = make_picture(64, 16, kFourccYUY2, 9);
        record->lose_offscreen = c.offscreen;
        record->lose_primary = c.primary;
        record->restore_fails = c.restore_fails;
        DDrawRenderFrame(renderer.get(), picture.get());
        EXPECT_EQ(record->pictures().size(), c.shown_now ? 1u : 0u);
        EXPECT_EQ(record->offscreen_restores, c.offscreen_restores);
        EXPECT_EQ(record->primary_restores, c.primary_restores);
        // The next picture is shown once the surfaces are back.
        record->restore_fails = false;
        // After a refused restore the offscreen surface is still lost, so this frame makes a
        // second attempt; that is the extra one allowed for by the bound below.
        DDrawRenderFrame(renderer.get(), picture.get());
        const auto shown = record->pictures();
        ASSERT_FALSE(shown.empty());
        // Read as one run of 64 * 2 * 16 = 2048 bytes, which holds because the picture's stride is
        // 128. The presented rows must match it with the surface's own padding left out.
        const std::vector<uint8_t> expected(picture->planes[0], picture->planes[0] + 64 * 2 * 16);
        EXPECT_EQ(shown.back().yuy2, expected);
        EXPECT_LE(record->offscreen_restores, c.offscreen_restores + 1);
    }
}

// A layer of one colour, or the information overlay: a picture keyed black at (10, 10).
struct flat_layer : CBaseLayer {
    flat_layer(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
        picture = create_av_picture(w, h, kFourccRV24);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint8_t* p = picture->planes[0] + static_cast<size_t>(y) * picture->strides[0] + x * 3;
                p[0] = b;
                p[1] = g;
                p[2] = r;
            }
        }
        // The layer starts at the canvas origin in its own size; tests move it by setting the
        // rectangle again.
        rect.set({0, 0, w, h});
    }
};

// A checkerboard of ten by three cells, each 10 pixels square, alternating between one colour and
// the black that counts as transparent. The hard edges make a shift of a single pixel or any
// scaling visible.
struct overlay_layer : CBaseLayer {
    static constexpr int kWidth = 100, kHeight = 30;
    overlay_layer() {
        picture = create_av_picture(kWidth, kHeight, kFourccRV24);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                uint8_t* p = picture->planes[0] + static_cast<size_t>(y) * picture->strides[0] + x * 3;
                // Cell (0, 0) has an even sum and is ink; x 10, y 0 gives 1 and is black; x 10, y
                // 10 gives 2 and is ink again.
                const bool ink = ((x / 10) + (y / 10)) % 2 == 0;
                p[0] = ink ? 0xF0 : 0;
                p[1] = ink ? 0x20 : 0;
                p[2] = ink ? 0x20 : 0;
            }
        }
        rect.set({10, 10, 10 + kWidth, 10 + kHeight});
    }
    // Testing the blue byte is enough: it is 0xF0 in ink and 0 in the gaps. The coordinates are
    // the overlay's own, so a caller with preview coordinates takes off 10 first.
    bool ink(int x, int y) const {
        return picture->planes[0][static_cast<size_t>(y) * picture->strides[0] + x * 3] != 0;
    }
};

struct overlay_factory : test_factory {
    // Both arguments are ignored, so whatever text is set, the overlay is the known checkerboard.
    // The layer is handed over as a new object.
    CBaseLayer* MakeInfoLayer(const std::wstring&, uint32_t) override { return new overlay_layer; }
};

// YUY2 has two bytes per pixel with the luma first, and presented rows are packed. For a width of
// 720, pixel (10, 10) is at byte 10 * 1440 + 20 = 14420.
int luma_at(const presented_picture& p, int x, int y) {
    return p.yuy2[static_cast<size_t>(y) * p.width * 2 + static_cast<size_t>(x) * 2];
}

// White luma (studio range) all along the rectangle's top and left inside edges.
bool framed(const presented_picture& p, const SceneRect& r) {
    for (int x = r.left; x < r.right; ++x) {
        // Studio-range white is 235, so 233 leaves two levels for rounding. One darker pixel is
        // enough to say there is no frame. An empty rectangle would count as framed, so callers
        // pass a real one.
        if (luma_at(p, x, r.top) < 233) return false;
    }
    for (int y = r.top; y < r.bottom; ++y) {
        if (luma_at(p, r.left, y) < 233) return false;
    }
    return true;
}

TEST(PreviewPanel, FrameOnlyAroundAListedVisibleSelection) {
    // The switch is global, so its value is kept here and put back after both drawing paths have
    // been run.
    const uint8_t use_ipp = g_bUseIpp.load();
    for (uint8_t ipp : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(ipp ? "ipp" : "plain");
        g_bUseIpp.store(ipp);
        panel_rig rig;
        CSceneCompositor compositor(platform::window::no_window, &rig.panel);
        rig.panel.compositor.store(&compositor);
        // A canvas of 720x405 gives a preview of the same size, so a layer's rectangle can be used
        // as it is to look into the presented picture.
        compositor.Init(720, 405, 0);
        // Both colours are dark, far below the white that framed() looks for, so a match can come
        // from the selection frame alone.
        auto* dark = new flat_layer(720, 405, 0x40, 0x20, 0x10);
        auto* other = new flat_layer(200, 100, 0x10, 0x60, 0x20);
        LayerNode* back = new LayerNode{LAYER_KIND_PICTURE, dark};
        LayerNode* front = new LayerNode{LAYER_KIND_PICTURE, other};
        // The node pointer travels as a message parameter and is taken up on the scene thread, so
        // the test waits for both nodes to be listed before it goes on.
        ASSERT_TRUE(compositor.PostToScene(WM_SCENE_ADD_TOP, reinterpret_cast<intptr_t>(back), 0));
        ASSERT_TRUE(compositor.PostToScene(WM_SCENE_ADD_TOP, reinterpret_cast<intptr_t>(front), 0));
        ASSERT_TRUE(eventually([&] { return compositor.Nodes().size() == 2; }));
        front->layer->rect.set({100, 50, 300, 150});
        const SceneRect r = front->layer->rect.get();

        EXPECT_FALSE(framed(rig.next_presented(), r));  // nothing selected

        rig.panel.SelectNode(front);
        EXPECT_TRUE(framed(rig.next_presented(), r));

        front->layer->visible.store(0);
        // Hiding the layer must remove the frame although the node is still selected and still
        // listed.
        EXPECT_FALSE(framed(rig.next_presented(), r));
        front->layer->visible.store(1);

        // A node that is not in the list is never looked into.
        flat_layer stray_layer(10, 10, 0, 0, 0);
        // The stray gets the same rectangle as the front layer, so a frame drawn for it would be
        // found by the same check.
        stray_layer.rect.set(r);
        LayerNode stray{LAYER_KIND_PICTURE, &stray_layer};
        rig.panel.SelectNode(&stray);
        EXPECT_FALSE(framed(rig.next_presented(), r));

        // Selecting the listed node again proves that the stray selection did no lasting harm, and
        // it takes the stray's pointer out of the panel before that local object goes out of
        // scope.
        rig.panel.SelectNode(front);
        EXPECT_TRUE(framed(rig.next_presented(), r));
        // Deleting the selected node has to clear the selection as well, or the panel would keep a
        // pointer to a node that is gone. From here on the test does not touch `front`.
        compositor.DeleteLayer(front);
        EXPECT_TRUE(eventually([&] { return rig.panel.SelectedNode() == nullptr; }));
    }
    g_bUseIpp.store(use_ipp);
}

// Draws a single 640x360 frame of one of ffmpeg's generated test sources into a file; true when
// ffmpeg exits with 0.
bool make_png(const std::string& file, const std::string& source) {
    std::string out;
    return run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source + "=size=640x360:rate=1",
                        "-frames:v", "1", "-pix_fmt", "rgb24", file},
                       &out) == 0;
}

// ffmpeg's preview of a canvas (BGR24, packed rows): scaled to 720 wide, the overlay laid at
// (10, 10) with black transparent, converted to YUY2.
std::vector<uint8_t> ffmpeg_preview(const zorv::testing::temp_folder& folder, const std::vector<uint8_t>& canvas,
                                    int cw, int ch, int ph, const overlay_layer& overlay) {
    // Despite its name this holds B, G, R, A, which is the order that the bgra input below
    // declares. Black cells get alpha 0, which gives ffmpeg the same transparency that the preview
    // gets from its black key.
    std::vector<uint8_t> rgba;
    for (int y = 0; y < overlay_layer::kHeight; ++y) {
        for (int x = 0; x < overlay_layer::kWidth; ++x) {
            const uint8_t* p =
                overlay.picture->planes[0] + static_cast<size_t>(y) * overlay.picture->strides[0] + x * 3;
            rgba.insert(rgba.end(), {p[0], p[1], p[2], static_cast<uint8_t>(overlay.ink(x, y) ? 255 : 0)});
        }
    }
    const std::string canvas_file = folder.file("canvas.bgr"), overlay_file = folder.file("overlay.bgra");
    if (!zorv::testing::write_file(canvas_file, canvas) || !zorv::testing::write_file(overlay_file, rgba)) return {};
    const std::string size = std::to_string(cw) + "x" + std::to_string(ch);
    // Only the canvas is scaled; the overlay is laid on afterwards in its own size. The blending
    // is done in RGB, and the conversion to YUYV comes last.
    const std::string graph =
        "[0]scale=720:" + std::to_string(ph) + ":flags=bilinear[s];[s][1]overlay=10:10:format=rgb,format=yuyv422[out]";
    std::string out;
    // Raw files carry no header, so format and size have to be spelled out for both inputs. The
    // overlay's 100x30 must agree with kWidth and kHeight. The closing dash sends the frame to
    // standard output, where run_program collects it.
    const std::vector<std::string> argv = {
        "ffmpeg", "-v", "error",
        "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", size, "-i", canvas_file,
        "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "100x30", "-i", overlay_file,
        "-filter_complex", graph, "-map", "[out]", "-frames:v", "1", "-f", "rawvideo", "-"};
    if (run_program(argv,
                    &out) != 0) {
        // An empty result stands for failure; the caller's size check turns it into a failed test.
        return {};
    }
    return std::vector<uint8_t>(out.begin(), out.end());
}

TEST(PreviewPanel, PresentedYuy2MatchesFfmpegScaleOverlayAndYuyv422) {
    zorv::testing::temp_folder folder;
    const std::string bars = folder.file("bars.png"), pattern = folder.file("pattern.png");
    ASSERT_TRUE(make_png(bars, "smptebars"));
    ASSERT_TRUE(make_png(pattern, "testsrc2"));
    constexpr int kCw = 1280, kCh = 720, kPh = 405;
    const uint8_t use_ipp = g_bUseIpp.load();
    for (uint8_t ipp : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(ipp ? "ipp" : "plain");
        g_bUseIpp.store(ipp);
        panel_rig rig;
        rig.record->window_rect = {0, 0, 720, kPh};
        // Declared before the compositor, which holds its address, so that it is destroyed after
        // it.
        overlay_factory factory;
        CSceneCompositor compositor(platform::window::no_window, &rig.panel, &factory);
        rig.panel.compositor.store(&compositor);
        compositor.Init(kCw, kCh, 0);
        LayerNode* a = compositor.AddLayer(LAYER_KIND_PICTURE, platform::widen(bars), 255, 0);
        LayerNode* b = compositor.AddLayer(LAYER_KIND_PICTURE, platform::widen(pattern), 255, 0);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // The second picture overlaps the first and both cover just part of the 1280x720 canvas,
        // so the comparison includes layer edges and bare background as well as picture content.
        a->layer->rect.set({0, 0, 720, 405});
        b->layer->rect.set({300, 150, 620, 330});
        compositor.SetInfoText(L"1280x720 2000kbps 25fps");
        // The count matches the three calls that add the two pictures and set the text. Without
        // this wait the picture fetched next could lack a layer or the overlay.
        ASSERT_TRUE(eventually([&] { return compositor.HandledMessages() >= 3 && compositor.InfoLayer() != nullptr; }));
        const presented_picture shown = rig.next_presented();
        ASSERT_EQ(shown.yuy2.size(), static_cast<size_t>(720 * kPh * 2));

        // Nothing in the scene changes any more, so the canvas copied now is the one the presented
        // picture was made from.
        const std::vector<uint8_t> copy = compositor.CanvasCopy();
        // Rows may be padded, so the stride is derived from the copy's size, and 1280 * 3 = 3840
        // bytes of each row are kept for ffmpeg.
        const size_t stride = copy.size() / kCh;
        std::vector<uint8_t> canvas;
        for (int y = 0; y < kCh; ++y) {
            canvas.insert(canvas.end(), copy.begin() + static_cast<ptrdiff_t>(y * stride),
                          copy.begin() + static_cast<ptrdiff_t>(y * stride + kCw * 3));
        }
        // The cast holds because the factory of this test makes no other kind of information
        // layer.
        const auto& overlay = *static_cast<overlay_layer*>(compositor.InfoLayer());
        const std::vector<uint8_t> reference = ffmpeg_preview(folder, canvas, kCw, kCh, kPh, overlay);
        ASSERT_EQ(reference.size(), shown.yuy2.size());

        int largest = 0, largest_in_overlay = 0;
        long sum = 0;
        for (size_t i = 0; i < reference.size(); ++i) {
            const int e = std::abs(int(reference[i]) - int(shown.yuy2[i]));
            // Turns a byte index back into a pixel: byte 14420 is pixel 7210, which is x 10, y 10.
            // Luma and chroma bytes are both compared.
            const int x = static_cast<int>(i / 2 % 720), y = static_cast<int>(i / 2 / 720);
            const bool on_ink = x >= 10 && x < 10 + overlay_layer::kWidth && y >= 10 &&
                                y < 10 + overlay_layer::kHeight &&
                                overlay.ink(x - 10, y - 10);  // ink cells start on even columns: whole pairs
            // Errors on the ink are kept apart, because those pixels are not scaled and must meet
            // a much tighter limit than the picture around them.
            if (on_ink) largest_in_overlay = std::max(largest_in_overlay, e);
            largest = std::max(largest, e);
            sum += e;
        }
        const double mean = static_cast<double>(sum) / static_cast<double>(reference.size());
        EXPECT_LE(largest_in_overlay, 2);  // the overlay's own pixels, untouched by scaling
        // Both scale bilinearly; the Ipp form's own resize and 4:2:2 rounding differ more at edges.
        EXPECT_LT(mean, ipp ? 1.0 : 0.3);
        EXPECT_LE(largest, ipp ? 40 : 24);
        // The ink starts at (10, 10) exactly: its top left corner is the overlay's colour, the pixels
        // before it are not.
        const int ink_luma = luma_at(shown, 10, 10);
        // (15, 15) lies in the same ink cell, which spans 10 to 19 both ways, so the corner must
        // already have the full colour.
        EXPECT_NEAR(ink_luma, luma_at(shown, 15, 15), 1);
        // The differences to the left and upper neighbours are added up. An overlay placed one
        // pixel too far up and left would cover both neighbours with ink and bring the sum close
        // to zero.
        EXPECT_GT(std::abs(ink_luma - luma_at(shown, 9, 10)) + std::abs(ink_luma - luma_at(shown, 10, 9)), 20);
        std::printf("preview %s: mean %.3f, largest %d, in the overlay %d\n", ipp ? "ipp" : "plain", mean, largest,
                    largest_in_overlay);
    }
    g_bUseIpp.store(use_ipp);
}

}  // namespace
