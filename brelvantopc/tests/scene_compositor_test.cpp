/*
 * Tests the scene compositor from outside: layer order, canvas and preview sizes, frame dispatch,
 * hit tests, replacement, and saving and restoring. The compositor works on a thread of its own
 * that takes messages, with a recording preview, a test factory and plain window targets standing
 * around it. A test sends messages or calls methods that post them, adds their number to `posted`,
 * waits with settle and only then reads the result. What the compositor tells the layer list is
 * read back from list_window, which tests empty first when they check exact messages.
 */
#include "brelvantopc/core/scene_compositor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/image_ops.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "platform/text/wide_text.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

namespace {

using zorv::testing::eventually;

// A compositor with its surroundings. The window, the preview and the factory are declared before
// it because it is built from them; members are destroyed in reverse order, so they also outlive
// it.
struct scene {
    explicit scene(int width = 1920, int height = 1080) : compositor(list_window.id(), &preview, &factory) {
        compositor.layerListWindow.store(list_window.id());
        compositor.Init(width, height, 50);
    }
    // Waits until the scene thread has handled every message posted so far (by count).
    bool settle(uint64_t messages) {
        return eventually([&] { return compositor.HandledMessages() >= messages; });
    }
    // A capture-device test layer named `name`, added on top.
    LayerNode* add(const std::wstring& name, int w = 64, int h = 36) {
        // For a device the last two arguments are width and height; for a picture the first of
        // them is the alpha, as the picture tests show.
        LayerNode* node = compositor.AddLayer(LAYER_KIND_DEVICE, name, w, h);
        ++posted;
        return node;
    }
    // Names from top to bottom. The list belongs to the scene thread's work, so call it after
    // settle.
    std::vector<std::wstring> order() {
        std::vector<std::wstring> names;
        for (LayerNode* node : compositor.Nodes()) names.push_back(node->layer->name);
        return names;
    }
    platform::window::target list_window;
    recording_preview preview;
    test_factory factory;
    CSceneCompositor compositor;
    // Counted by hand: add counts its own message, and calls made directly on the compositor have
    // to be added by the test.
    uint64_t posted = 0;
};

TEST(SceneCompositor, MessageTable) {
    using names = std::vector<std::wstring>;
    struct row {
        unsigned message;
        const char* target;  // "A" top, "B" middle, "C" bottom, "null", "stale"
        names expected;
    };
    // Moves past either end change nothing: up on A and down on C keep A, B, C. The main message
    // puts its layer at the bottom, so on A it gives B, C, A.
    const row rows[] = {
        {WM_SCENE_UP, "A", {L"A", L"B", L"C"}},     {WM_SCENE_UP, "B", {L"B", L"A", L"C"}},
        {WM_SCENE_UP, "C", {L"A", L"C", L"B"}},     {WM_SCENE_DOWN, "A", {L"B", L"A", L"C"}},
        {WM_SCENE_DOWN, "B", {L"A", L"C", L"B"}},   {WM_SCENE_DOWN, "C", {L"A", L"B", L"C"}},
        {WM_SCENE_TOP, "A", {L"A", L"B", L"C"}},    {WM_SCENE_TOP, "B", {L"B", L"A", L"C"}},
        {WM_SCENE_TOP, "C", {L"C", L"A", L"B"}},    {WM_SCENE_BOTTOM, "A", {L"B", L"C", L"A"}},
        {WM_SCENE_BOTTOM, "B", {L"A", L"C", L"B"}}, {WM_SCENE_BOTTOM, "C", {L"A", L"B", L"C"}},
        {WM_SCENE_DELETE, "A", {L"B", L"C"}},       {WM_SCENE_DELETE, "B", {L"A", L"C"}},
        {WM_SCENE_DELETE, "C", {L"A", L"B"}},       {WM_SCENE_MAIN, "A", {L"B", L"C", L"A"}},
        {WM_SCENE_MAIN, "B", {L"A", L"C", L"B"}},   {WM_SCENE_MAIN, "C", {L"A", L"B", L"C"}},
    };
    const unsigned every[] = {WM_SCENE_UP, WM_SCENE_DOWN, WM_SCENE_TOP, WM_SCENE_BOTTOM, WM_SCENE_DELETE, WM_SCENE_MAIN};
    for (const row& r : rows) {
        scene s;
        std::map<std::string, LayerNode*> nodes;
        // Each new layer goes on top, so adding C, B, A gives A, B, C from the top once D is
        // deleted.
        nodes["C"] = s.add(L"C");
        nodes["B"] = s.add(L"B");
        nodes["A"] = s.add(L"A");
        nodes["D"] = s.add(L"D");
        s.compositor.DeleteLayer(nodes["D"]);  // a stale node: deleted before the message
        ++s.posted;
        ASSERT_TRUE(s.settle(s.posted));
        // Drops what the setup sent to the layer list, so that below only the row's own message is
        // left.
        s.list_window.take_all();
        LayerNode* node = nodes.at(r.target);
        s.compositor.PostToScene(r.message, reinterpret_cast<intptr_t>(node), 0);
        // The main message counts as two, because it leads to a WM_SCENE_BOTTOM that the scene
        // thread handles as well.
        s.posted += r.message == WM_SCENE_MAIN ? 2 : 1;
        ASSERT_TRUE(s.settle(s.posted));
        EXPECT_EQ(s.order(), r.expected) << r.message << " on " << r.target;
        if (r.message == WM_SCENE_MAIN) {
            // The main layer fills the preview: 720 wide and 1080 × 720 / 1920 = 405 high.
            EXPECT_EQ(node->layer->rect.get(), (SceneRect{0, 0, 720, 405}));
            EXPECT_EQ(node->layer->dirty.load(), 1);
            const auto mirrored = s.list_window.take_all();
            ASSERT_EQ(mirrored.size(), 1u);
            EXPECT_EQ(mirrored[0], (platform::window::posted_message{WM_SCENE_BOTTOM, reinterpret_cast<intptr_t>(node), 0}));
        }
    }
    // Null and stale nodes change nothing, whatever the message.
    for (unsigned message : every) {
        scene s;
        s.add(L"C");
        s.add(L"B");
        LayerNode* a = s.add(L"A");
        s.compositor.DeleteLayer(a);
        ++s.posted;
        ASSERT_TRUE(s.settle(s.posted));
        // The second pointer is that of the layer just deleted. Both messages still count as
        // handled, so the count goes up for each.
        for (LayerNode* node : {static_cast<LayerNode*>(nullptr), a}) {
            s.compositor.PostToScene(message, reinterpret_cast<intptr_t>(node), 0);
            ++s.posted;
        }
        ASSERT_TRUE(s.settle(s.posted));
        EXPECT_EQ(s.order(), (names{L"B", L"C"})) << message;
    }
}

TEST(SceneCompositor, MovesAndDeletesAreMirroredToTheLayerListFirst) {
    scene s;
    LayerNode* b = s.add(L"B");
    LayerNode* a = s.add(L"A");
    ASSERT_TRUE(s.settle(s.posted));
    s.list_window.take_all();
    // Up puts B over A and down puts it back, so the order is the same again and only the mirrored
    // messages show that two moves took place.
    s.compositor.MoveLayerUp(b);
    s.compositor.MoveLayerDown(b);
    // Deleting the selected layer has to clear the preview's selection, or it would go on pointing
    // at the deleted node.
    s.preview.selected.store(a);
    s.compositor.DeleteLayer(a);
    s.posted += 3;
    ASSERT_TRUE(s.settle(s.posted));
    const auto mirrored = s.list_window.take_all();
    ASSERT_EQ(mirrored.size(), 3u);
    EXPECT_EQ(mirrored[0].message, WM_SCENE_UP);
    EXPECT_EQ(mirrored[1].message, WM_SCENE_DOWN);
    EXPECT_EQ(mirrored[2].message, WM_SCENE_DELETE);
    EXPECT_EQ(s.preview.selected.load(), nullptr);
    EXPECT_EQ(s.order(), (std::vector<std::wstring>{L"B"}));
}

TEST(SceneCompositor, ADeletedNodeGoesBackUnlinkedToTheReleaseWindowWhenThereIsOne) {
    scene s;
    platform::window::target release_window;
    s.compositor.releaseWindow.store(release_window.id());
    LayerNode* screen = s.compositor.AddLayer(LAYER_KIND_SCREEN, L"", 0, 0);
    // add counts only its own message; the one for the screen layer is counted below.
    LayerNode* b = s.add(L"B");
    ++s.posted;
    ASSERT_TRUE(s.settle(s.posted));
    s.compositor.DeleteLayer(screen);
    ++s.posted;
    ASSERT_TRUE(s.settle(s.posted));
    // Exactly one message, carrying the node. With it the node passes to the receiver, which has
    // to free it.
    EXPECT_EQ(release_window.take_all(), (std::vector<platform::window::posted_message>{
                                             {WM_SCENE_RELEASED, reinterpret_cast<intptr_t>(screen), 0}}));
    EXPECT_EQ(s.order(), (std::vector<std::wstring>{L"B"}));
    EXPECT_EQ(s.compositor.hasScreenLayer.load(), 0);
    // The node must not point into the list any more, because the list goes on changing without
    // it.
    EXPECT_EQ(screen->next, nullptr);
    CSceneCompositor::FreeNode(screen);
    // A release window that is gone: the scene thread frees the node itself.
    s.compositor.releaseWindow.store(platform::window::no_window);
    s.compositor.DeleteLayer(b);
    ++s.posted;
    ASSERT_TRUE(s.settle(s.posted));
    EXPECT_TRUE(s.order().empty());
    EXPECT_TRUE(release_window.take_all().empty());
}

TEST(SceneCompositor, ScreenLayerFlagAndFactoryRefusals) {
    scene s;
    LayerNode* screen = s.compositor.AddLayer(LAYER_KIND_SCREEN, L"", 0, 0);
    ASSERT_NE(screen, nullptr);
    // Set at once, so a second screen command before the scene thread takes the first is refused.
    EXPECT_EQ(s.compositor.hasScreenLayer.load(), 1);
    ++s.posted;
    ASSERT_TRUE(s.settle(s.posted));
    EXPECT_EQ(s.compositor.hasScreenLayer.load(), 1);
    s.compositor.DeleteLayer(screen);
    ++s.posted;
    ASSERT_TRUE(s.settle(s.posted));
    EXPECT_EQ(s.compositor.hasScreenLayer.load(), 0);

    zorv::testing::temp_folder folder;
    std::string out;
    // A grey PNG opens without trouble, so its refusal below is about the pixel format, while
    // none.png is refused because there is no such file.
    ASSERT_EQ(zorv::testing::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x36",
                                          "-frames:v", "1", "-pix_fmt", "gray", folder.file("grey.png")}, &out), 0);
    EXPECT_EQ(s.compositor.AddLayer(LAYER_KIND_PICTURE, L"", 255, 0), nullptr);
    EXPECT_EQ(s.compositor.AddLayer(LAYER_KIND_DEVICE, L"", 64, 36), nullptr);
    EXPECT_EQ(s.compositor.AddLayer(LAYER_KIND_PICTURE, platform::widen(folder.file("grey.png")), 255, 0), nullptr);
    EXPECT_EQ(s.compositor.AddLayer(LAYER_KIND_PICTURE, platform::widen(folder.file("none.png")), 255, 0), nullptr);
}

TEST(SceneCompositor, Geometry) {
    struct row {
        int w, h, ph;
        float scale;
    };
    // The preview is 720 wide and keeps the canvas's shape, and the scale is canvas width over
    // 720. For 640 × 480 that is 480 × 720 / 640 = 540 high and 640 / 720 = 0.889.
    for (const row& r : {row{1920, 1080, 405, 2.6666667f}, row{640, 480, 540, 0.8888889f}, row{1280, 720, 405, 1.7777778f}}) {
        scene s(r.w, r.h);
        EXPECT_EQ(s.compositor.previewWidth.load(), 720);
        EXPECT_EQ(s.compositor.previewHeight.load(), r.ph);
        EXPECT_FLOAT_EQ(s.compositor.scale.load(), r.scale);
        ASSERT_EQ(s.preview.inits.size(), 1u);
        // The last number is the third argument that scene passes to Init, handed on to the
        // preview.
        EXPECT_EQ(s.preview.inits[0], (std::vector<int>{r.w, r.h, 720, r.ph, 1, 50}));
    }
    // Sizes of 0 keep the canvas, or give 1920 × 1080 when there is none.
    scene zero(0, 0);
    EXPECT_EQ(zero.compositor.canvasWidth.load(), 1920);
    EXPECT_EQ(zero.compositor.canvasHeight.load(), 1080);
    zero.compositor.PostToScene(WM_SCENE_RESIZE, 0, 720);
    zero.compositor.PostToScene(WM_SCENE_RESIZE, 1280, -1);
    zero.compositor.PostToScene(WM_SCENE_RESIZE, 1280, 720);
    // Messages with an unusable size count as handled too, so three are waited for although only
    // the last gives a new canvas.
    ASSERT_TRUE(zero.settle(3));
    EXPECT_EQ(zero.compositor.canvasWidth.load(), 1280);
    EXPECT_EQ(zero.compositor.previewHeight.load(), 405);
}

TEST(SceneCompositor, ResizeWhileAttachedWaitsForTheDetach) {
    scene s(640, 360);
    recording_engine engine;
    engine.state.store(0);
    s.compositor.PostToScene(WM_SCENE_ATTACH, reinterpret_cast<intptr_t>(&engine), 0);
    s.compositor.PostToScene(WM_SCENE_RESIZE, 1280, 720);
    ASSERT_TRUE(s.settle(2));
    // The resize has been handled by now, yet the canvas is unchanged while an engine is attached.
    EXPECT_EQ(s.compositor.canvasWidth.load(), 640);
    // An attach without an engine is the detach. The size asked for earlier takes effect here,
    // with no second resize message.
    s.compositor.PostToScene(WM_SCENE_ATTACH, 0, 0);
    ASSERT_TRUE(s.settle(3));
    EXPECT_EQ(s.compositor.canvasWidth.load(), 1280);
    EXPECT_EQ(s.compositor.canvasHeight.load(), 720);
}

TEST(SceneCompositor, DispatchCountsMatchingDeviceLayersAndDropsBehindAWriter) {
    scene s;
    LayerNode* a = s.add(L"cam");
    LayerNode* b = s.add(L"cam");
    // Differs from the other two only in its capital, and must not match: names are compared
    // exactly.
    LayerNode* c = s.add(L"Cam");
    // Has the right name but is no device, so it is not counted either and the dispatch gives 2.
    s.compositor.AddLayer(LAYER_KIND_SCREEN, L"cam", 0, 0);
    ++s.posted;
    ASSERT_TRUE(s.settle(s.posted));
    av_picture* picture = create_av_picture(64, 36, kFourccRV24);
    EXPECT_EQ(s.compositor.DispatchDeviceFrame(L"cam", picture), 2);
    EXPECT_EQ(s.compositor.DispatchDeviceFrame(L"none", picture), 0);
    EXPECT_EQ(static_cast<test_layer*>(a->layer)->pushed.load(), 1);
    EXPECT_EQ(static_cast<test_layer*>(b->layer)->pushed.load(), 1);
    EXPECT_EQ(static_cast<test_layer*>(c->layer)->pushed.load(), 0);
    s.compositor.ListLock().WriteLock();
    int dropped = 0;
    // The write lock is held until after the join, so the join itself shows that the dispatch
    // gives up instead of waiting. Its -1 for a dropped frame differs from the 0 for no matching
    // layer.
    std::thread camera([&] { dropped = s.compositor.DispatchDeviceFrame(L"cam", picture); });
    camera.join();
    s.compositor.ListLock().Unlock();
    EXPECT_EQ(dropped, -1);
    // release_av_picture does not free the struct itself; that is done separately.
    release_av_picture(picture);
    std::free(picture);
}

TEST(SceneCompositor, HitTestFindsTheTopVisibleLayer) {
    scene s;
    LayerNode* lower = s.add(L"lower", 300, 300);  // rect (0, 0, 112, 112)
    LayerNode* upper = s.add(L"upper", 120, 120);  // rect (0, 0, 45, 45)
    ASSERT_TRUE(s.settle(s.posted));
    s.list_window.take_all();
    // Points are in preview pixels. At a scale of 1920 / 720 = 2.667 the 300 pixel layer is 112
    // wide and the 120 pixel one 45, so (10, 10) lies in both and (60, 60) only in the lower.
    EXPECT_EQ(s.compositor.HitTest(10, 10), upper);
    EXPECT_EQ(s.compositor.HitTest(60, 60), lower);
    upper->layer->visible.store(0);
    EXPECT_EQ(s.compositor.HitTest(10, 10), lower);
    EXPECT_EQ(s.compositor.HitTest(500, 10), nullptr);
    const auto selected = s.list_window.take_all();
    // Four hit tests but three messages: the one at (500, 10) hits nothing and selects nothing.
    ASSERT_EQ(selected.size(), 3u);
    EXPECT_EQ(selected[0], (platform::window::posted_message{WM_LAYER_SELECTED, reinterpret_cast<intptr_t>(upper), 0}));
}

TEST(SceneCompositor, ReplacementAndInfoTextGoThroughTheSceneThread) {
    scene s;
    LayerNode* node = s.add(L"text");
    ASSERT_TRUE(s.settle(s.posted));
    // The compositor takes over the new layer, so the test does not delete it.
    auto* replacement = new test_layer(10, 10, 1);
    replacement->name = L"new text";
    s.compositor.ReplaceLayer(node, replacement);
    s.compositor.ReplaceLayer(nullptr, new test_layer(1, 1, 1));  // freed, nothing replaced
    s.compositor.SetInfoText(L"first");
    s.compositor.SetInfoText(L"second");
    // Two replacements and two texts, one message each; the replacement for no node counts as
    // well.
    s.posted += 4;
    ASSERT_TRUE(s.settle(s.posted));
    // The node stays and only its layer is exchanged, so pointers to the node remain good.
    EXPECT_EQ(node->layer, replacement);
    ASSERT_NE(s.compositor.InfoLayer(), nullptr);
    EXPECT_EQ(s.compositor.InfoLayer()->name, L"second");
    EXPECT_EQ(s.compositor.InfoLayer()->dirty.load(), 1);
}

TEST(SceneCompositor, SaveAndRestoreKeepOrderRectanglesFlagsAndAlpha) {
    zorv::testing::temp_folder folder;
    std::string out;
    // One picture without alpha and one with it, as the layer's kind depends on the file.
    for (auto [file, fmt] : {std::pair{"rgb.png", "rgb24"}, std::pair{"rgba.png", "rgba"}}) {
        ASSERT_EQ(zorv::testing::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x36",
                                              "-frames:v", "1", "-pix_fmt", fmt, folder.file(file)}, &out), 0);
    }
    CSceneBase saved;
    {
        scene s;
        s.add(L"camera one");
        LayerNode* rgba = s.compositor.AddLayer(LAYER_KIND_PICTURE, platform::widen(folder.file("rgba.png")), 255, 0);
        LayerNode* rgb = s.compositor.AddLayer(LAYER_KIND_PICTURE, platform::widen(folder.file("rgb.png")), 90, 0);
        ASSERT_TRUE(rgba != nullptr && rgb != nullptr);
        // Both were added as LAYER_KIND_PICTURE; the one with an alpha channel becomes
        // LAYER_KIND_PICTURE32.
        EXPECT_EQ(rgba->kind, LAYER_KIND_PICTURE32);
        EXPECT_EQ(rgb->kind, LAYER_KIND_PICTURE);
        s.posted += 2;
        ASSERT_TRUE(s.settle(s.posted));
        // Values that differ from those a new layer starts with, so that a setting lost on the way
        // shows up.
        rgb->layer->rect.set({5, 6, 70, 80});
        rgb->layer->keepRatio.store(0);
        rgba->layer->visible.store(0);
        EXPECT_FALSE(s.compositor.SaveScene(nullptr));
        ASSERT_TRUE(s.compositor.SaveScene(&saved));
    }
    ASSERT_EQ(saved.m_listSource.size(), 3u);
    // Saved from the top down: the rgb picture was added last and comes first, the camera was
    // added first and comes last. The scene they came from is already gone, so the saved entries
    // have to stand on their own.
    EXPECT_EQ(saved.m_listSource[0]->nType, SOURCE_TYPE_PICTURE);
    EXPECT_EQ(saved.m_listSource[0]->nAlpha, 90);
    EXPECT_EQ(saved.m_listSource[0]->rect, (SceneRect{5, 6, 70, 80}));
    EXPECT_FALSE(saved.m_listSource[0]->bKeepRatio);
    EXPECT_EQ(saved.m_listSource[1]->nAlpha, 255);
    EXPECT_FALSE(saved.m_listSource[1]->bVisible);
    EXPECT_EQ(saved.m_listSource[2]->nType, SOURCE_TYPE_DEVICE);
    EXPECT_EQ(saved.m_listSource[2]->strSourceName, L"camera one");

    scene restored;
    for (const auto& source : saved.m_listSource) {
        // The saved type does not tell the two picture kinds apart; both go back in as plain
        // pictures.
        const int kind = source->nType == SOURCE_TYPE_DEVICE ? LAYER_KIND_DEVICE : LAYER_KIND_PICTURE;
        // The list runs from the top down, so each source has to go below those already restored.
        // Put on top as AddLayer does, the order would come out reversed.
        ASSERT_NE(restored.compositor.AddLayerFromSource(kind, *source), nullptr);
        ++restored.posted;
    }
    ASSERT_TRUE(restored.settle(restored.posted));
    CSceneBase again;
    ASSERT_TRUE(restored.compositor.SaveScene(&again));
    ASSERT_EQ(again.m_listSource.size(), saved.m_listSource.size());
    for (size_t i = 0; i < saved.m_listSource.size(); ++i) {
        // Compares the entries themselves, not their pointers, so position, flags, alpha and name
        // all count.
        EXPECT_EQ(*again.m_listSource[i], *saved.m_listSource[i]) << i;
    }
}

}  // namespace
