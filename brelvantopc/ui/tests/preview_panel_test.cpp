// The preview panel's window: the handle zones, the drag modes on a running scene's layers through
// the headless pointer, the cursors, selection, the layer menu on a right click, deleted layers
// let go of, and the program's main window showing the scene in its preview area.
#include "brelvantopc/ui/preview_panel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "brelvantopc/core/config.h"
#include "brelvantopc/tests/config_fixture.h"
#include "brelvantopc/tests/device_fakes.h"
#include "brelvantopc/tests/picture_difference.h"
#include "brelvantopc/ui/layer_panels.h"
#include "brelvantopc/ui/main_window.h"
#include "brelvantopc/ui/preview_display.h"
#include "brelvantopc/ui/preview_panel_parts.h"
#include "brelvantopc/ui/tests/layer_panels_fixture.h"
#include "brelvantopc/ui/tests/main_window_fakes.h"

// GoogleTest finds this overload by argument-dependent lookup, so it stays outside the unnamed
// namespace. With it a failed rectangle comparison prints the four edges instead of raw bytes.
inline void PrintTo(const SceneRect& r, std::ostream* out) {
    *out << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace {

namespace win = platform::window;
using layer_panels_test::Host;
using layer_panels_test::pump;
using layer_panels_test::pump_until;
using layer_panels_test::recording_dialogs;

// Zones.

struct zone_case {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    SceneRect rect;
    int x, y;
    // The expected kDrag constant; kDragNone stands for the gaps, the outermost pixels, the inside
    // and points off the rectangle alike.
    int mode;
};

class HandleZones : public ::testing::TestWithParam<zone_case> {};

// A pure function of rectangle and point, so no window or scene is needed. Where zones overlap,
// the order of the checks decides the result, which the kOverlapping rows pin down.
TEST_P(HandleZones, ThePointGivesTheModeOfTheFirstZoneHoldingIt) {
    const zone_case& c = GetParam();
    EXPECT_EQ(HandleZoneAt(c.rect, c.x, c.y), c.mode);
}

// With these edges the left zones cover x 101 to 108, the middle ones 110 to 289 and the right
// ones 291 to 298. That leaves one dead pixel column at 109 and another at 290, besides the
// outermost columns 100 and 299. Rows follow the same pattern: 51 to 58, 60 to 139 and 141 to 148.
constexpr SceneRect kWide{100, 50, 300, 150};
// 19 wide: the edge zones end at 9 and start at 10, with no inside between them.
constexpr SceneRect kNarrow{0, 0, 19, 100};
// 12 wide: the left and right zones overlap.
constexpr SceneRect kOverlapping{0, 0, 12, 100};

// The rows probe first and last pixels of zones and the pixels just beyond them, so a zone
// boundary that shifts by one fails a named case. A change to the zone sizes means recomputing
// these coordinates.
INSTANTIATE_TEST_SUITE_P(
    Table, HandleZones,
    ::testing::Values(
        zone_case{"top_left_first_pixel", kWide, 101, 51, kDragTopLeft},
        zone_case{"top_left_last_pixel", kWide, 108, 58, kDragTopLeft},
        zone_case{"gap_after_top_left", kWide, 109, 51, kDragNone},
        zone_case{"gap_below_top_left", kWide, 101, 59, kDragNone},
        zone_case{"top_first", kWide, 110, 51, kDragTop},
        zone_case{"top_last", kWide, 289, 58, kDragTop},
        zone_case{"gap_before_top_right", kWide, 290, 51, kDragNone},
        zone_case{"top_right_first", kWide, 291, 51, kDragTopRight},
        zone_case{"top_right_last", kWide, 298, 58, kDragTopRight},
        zone_case{"left_first", kWide, 101, 60, kDragLeft},
        zone_case{"left_last", kWide, 108, 139, kDragLeft},
        zone_case{"inside", kWide, 110, 60, kDragNone},
        zone_case{"right_first", kWide, 291, 60, kDragRight},
        zone_case{"right_last", kWide, 298, 139, kDragRight},
        zone_case{"gap_above_bottom_left", kWide, 101, 140, kDragNone},
        zone_case{"bottom_left", kWide, 101, 141, kDragBottomLeft},
        zone_case{"bottom_left_last", kWide, 108, 148, kDragBottomLeft},
        zone_case{"bottom", kWide, 110, 141, kDragBottom},
        zone_case{"bottom_last", kWide, 289, 148, kDragBottom},
        zone_case{"bottom_right", kWide, 291, 141, kDragBottomRight},
        zone_case{"bottom_right_last", kWide, 298, 148, kDragBottomRight},
        zone_case{"outer_left_column", kWide, 100, 100, kDragNone},
        zone_case{"outer_right_column", kWide, 299, 100, kDragNone},
        zone_case{"outer_top_row", kWide, 200, 50, kDragNone},
        zone_case{"outer_bottom_row", kWide, 200, 149, kDragNone},
        zone_case{"outer_corner", kWide, 100, 50, kDragNone},
        zone_case{"outside", kWide, 350, 100, kDragNone},
        zone_case{"narrow_left", kNarrow, 8, 50, kDragLeft},
        zone_case{"narrow_between_edges", kNarrow, 9, 50, kDragNone},
        zone_case{"narrow_right", kNarrow, 10, 50, kDragRight},
        zone_case{"overlap_top_left_before_top_right", kOverlapping, 5, 5, kDragTopLeft},
        zone_case{"overlap_top_right_alone", kOverlapping, 10, 5, kDragTopRight},
        zone_case{"overlap_left_before_right", kOverlapping, 5, 50, kDragLeft},
        zone_case{"overlap_right_alone", kOverlapping, 10, 50, kDragRight}),
    [](const ::testing::TestParamInfo<zone_case>& info) { return std::string(info.param.name); });

// Right and bottom are exclusive: for kWide the inside runs over x 110 to 289 and y 60 to 139, so
// 290 and 140 are already out. For kNarrow the left limit would be 10 and the right limit 9, which
// holds no point.
TEST(PreviewMoveArea, IsTheRectangleShrunkByTenOnEverySide) {
    struct area_case {
        int x, y;
        bool inside;
    };
    for (const area_case c : {area_case{110, 60, true}, area_case{289, 139, true}, area_case{109, 100, false},
                              area_case{200, 59, false}, area_case{290, 100, false}, area_case{200, 140, false}}) {
        EXPECT_EQ(InMoveArea(kWide, c.x, c.y), c.inside) << c.x << "," << c.y;
    }
    EXPECT_FALSE(InMoveArea(kNarrow, 9, 50)) << "a layer narrower than 20 has no inside";
}

TEST(PreviewCursors, EachDragModeHasItsCursorAndNoneLeavesItToDefaultProcessing) {
    using shape = win::cursor_shape;
    // Indexed by the numeric drag mode, so the order of the entries must follow the values of the
    // kDrag constants. Opposite handles share a shape, which is why the four resize shapes appear
    // twice.
    const std::optional<shape> expected[] = {std::nullopt,     shape::size_all,  shape::size_we, shape::size_nwse,
                                             shape::size_ns,   shape::size_nesw, shape::size_we, shape::size_nwse,
                                             shape::size_ns,   shape::size_nesw};
    for (int mode = 0; mode <= 9; ++mode) EXPECT_EQ(DragCursor(mode), expected[mode]) << mode;
    // One past the last mode must give no cursor rather than read beyond a table.
    EXPECT_EQ(DragCursor(10), std::nullopt);
}

// The panel over a running scene.

// A main window at the screen's origin with the panel as its child at (1, 50), a 1440 x 810 scene
// (preview 720 x 405, scale 2) of test layers drawn through the window model's displays.
struct panel_rig {
    // The offset serves twice: as the placement the constructor waits for and as the shift that
    // mouse() adds to panel coordinates.
    static constexpr int kPanelX = 1, kPanelY = 50;

    // The build order matters. The host window must exist before its children, and the panel
    // before the compositor, which is given a pointer to it.
    explicit panel_rig(bool withLayerList = false) {
        SetSkinFolder(SKIN_FOLDER);
        host.Create(layer_panels_test::kHostDialog, nullptr);
        // The panel gets a getter instead of a pointer because the compositor does not exist yet.
        // The lambda reads the member on each call, so it yields null until the compositor is made
        // and again after it is reset.
        panel = std::make_unique<CPreviewPanel>(&host, WindowPreviewDisplayMaker(), [this] { return compositor.get(); },
                                                &dialogs);
        compositor = std::make_unique<CSceneCompositor>(owner.id(), panel.get(), &factory);
        if (withLayerList) {
            rows = std::make_unique<CSceneCtrlPanel>();
            // The list gets its compositor before its window is created, and rows are then
            // inserted one by one in add().
            rows->SetCompositor(compositor.get());
            rows->Create(&host);
            rows->MoveTo(730, 0);  // beside the preview
        }
        compositor->Init(1440, 810, kPanelY);
        // Waits until the panel is visible at exactly (1, 50, 721, 455). A constructor cannot use
        // fatal assertions, so the outcome is kept in a member that each test asserts first.
        placed = pump_until([&] {
            CRect r;
            if (panel->IsWindow()) panel->GetWindowRect(&r);
            return panel->IsWindowVisible() && r == CRect(kPanelX, kPanelY, kPanelX + 720, kPanelY + 405);
        });
    }
    ~panel_rig() {
        // The layer list goes first because it was given a plain pointer to the compositor.
        rows.reset();
        compositor.reset();  // the scene thread ends before the panel it draws through
        panel.reset();
        // The host window outlives its child panel, and the final pump runs while the rig's
        // members still exist.
        if (host.IsWindow()) host.DestroyWindow();
        pump();
    }

    // A test layer on top at that rectangle (preview units), once the scene thread has listed it.
    LayerNode* add(const std::wstring& name, SceneRect rect) {
        // The 64 x 64 canvas size plays no part in the drag results, since the rectangle is set
        // explicitly below.
        LayerNode* node = compositor->AddLayer(LAYER_KIND_DEVICE, name, 64, 64);
        if (node == nullptr) return nullptr;
        node->layer->rect.set(rect);
        // Ratio-keeping drags depend on this value, so it must match the rectangle: kWide gives
        // 200 / 100 = 2. The rectangle needs a height above zero.
        node->layer->aspect.store(float(rect.right - rect.left) / float(rect.bottom - rect.top));
        if (rows) rows->InsertLayerRow(node);
        // The scene thread takes up new layers on its own time, so a press made too early could
        // miss the layer. If it is not listed in time the result is null, which the tests assert
        // against.
        const bool listed = zorv::testing::eventually([&] { return listed_now(node); });
        return listed ? node : nullptr;
    }
    // Compares pointers only and does not read through the node, so it may be asked about a layer
    // that has already been deleted.
    bool listed_now(LayerNode* node) {
        const std::vector<LayerNode*> nodes = compositor->Nodes();
        return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
    }
    SceneRect rect_of(LayerNode* node) { return node->layer->rect.get(); }

    // Pointer input at a point of the panel (preview units).
    void mouse(win::mouse_action action, win::mouse_button button, int x, int y, bool shift = false, bool control = false) {
        // Input is delivered to the host window in its own coordinates, so the panel's offset is
        // added here. Pumping afterwards lets the panel handle the event before the test looks at
        // the result.
        win::mouse_input input{action, button, kPanelX + x, kPanelY + y, shift, control};
        win::deliver_mouse(host.m_hWnd, input);
        pump();
    }
    // The button names the one that changes, so a move passes none even in the middle of a drag;
    // the left button counts as held until release() is called.
    void move(int x, int y) { mouse(win::mouse_action::move, win::mouse_button::none, x, y); }
    void press(int x, int y, bool shift = false, bool control = false) {
        mouse(win::mouse_action::press, win::mouse_button::left, x, y, shift, control);
    }
    void release(int x, int y) { mouse(win::mouse_action::release, win::mouse_button::left, x, y); }
    void right_click(int x, int y, bool shift = false) {
        mouse(win::mouse_action::press, win::mouse_button::right, x, y, shift);
        mouse(win::mouse_action::release, win::mouse_button::right, x, y, shift);
    }
    // Rest on (x, y), press there, drag through the steps (deltas), release.
    void drag(int x, int y, const std::vector<CPoint>& steps) {
        // Moving here before the press lets the panel work out the handle under the pointer first,
        // as with a real mouse.
        move(x, y);
        press(x, y);
        // Steps are relative and add up. From (150, 70) the steps (5, 5), (-20, 10) and (1, 1)
        // pass through (155, 75) and (135, 85) and end at (136, 86), a total of (-14, 16).
        for (const CPoint& d : steps) {
            x += d.x;
            y += d.y;
            move(x, y);
        }
        release(x, y);
    }

    // Members are destroyed in reverse order, so the factory and the dialogs, which are handed out
    // as plain pointers, outlive the panel and the compositor using them.
    win::target owner;
    test_factory factory;
    recording_dialogs dialogs;
    Host host;
    std::unique_ptr<CPreviewPanel> panel;
    std::unique_ptr<CSceneCompositor> compositor;
    std::unique_ptr<CSceneCtrlPanel> rows;
    // False when the panel did not reach its expected place in time; nothing else in the rig can
    // be relied on then.
    bool placed = false;
};

TEST(PreviewPanel, IsPlacedByTheScenesPlacementAsAChildOfTheMainWindow) {
    panel_rig rig;
    ASSERT_TRUE(rig.placed);
    EXPECT_EQ(rig.panel->GetParent(), &rig.host);
    EXPECT_TRUE((rig.panel->GetStyle() & win::WS_CHILD) != 0);
    ASSERT_NE(rig.panel->Renderer(), nullptr);
    EXPECT_TRUE(rig.panel->Renderer()->HasRenderer());
    // The renderer must have picked up the same compositor that the rig's getter returns.
    EXPECT_EQ(rig.panel->Renderer()->compositor.load(), rig.compositor.get());
}

struct drag_case {
    const char* name;
    bool keepRatio;
    // Where the pointer rests and presses, in preview units; it decides which handle is used.
    CPoint rest;
    std::vector<CPoint> steps;
    // With the ratio kept, one dimension follows the other. In the top-left case the left edge
    // goes to 90, the width becomes 210 and the height 210 / 2 = 105, so the top lands on 150 -
    // 105 = 45 and not on the pointer's 44.
    SceneRect expected;
};

// An edge handle takes only its own axis from the pointer. Pulling the right edge by (20, 7) gives
// a width of 220 and ignores the 7; with the ratio kept the height becomes 220 / 2 = 110, so the
// bottom moves to 160. The left edge pulled by 500 stops at 280, which leaves a width of 20.
TEST(PreviewPanel, DraggingMovesOrResizesTheLayerByTheHandleUnderThePress) {
    // The layer at {100, 50, 300, 150}, aspect 2.
    const drag_case cases[] = {
        {"move from inside", true, {200, 100}, {{30, -10}}, {130, 40, 330, 140}},
        {"move in steps", false, {150, 70}, {{5, 5}, {-20, 10}, {1, 1}}, {86, 66, 286, 166}},
        {"right edge", false, {295, 100}, {{20, 7}}, {100, 50, 320, 150}},
        {"right edge keeping the ratio", true, {295, 100}, {{20, 7}}, {100, 50, 320, 160}},
        {"top-left corner", false, {104, 54}, {{-10, -6}}, {90, 44, 300, 150}},
        {"top-left corner keeping the ratio", true, {104, 54}, {{-10, -6}}, {90, 45, 300, 150}},
        {"bottom edge", false, {200, 146}, {{0, 10}}, {100, 50, 300, 160}},
        {"bottom edge keeping the ratio", true, {200, 146}, {{0, 10}}, {100, 50, 320, 160}},
        {"bottom-right corner", false, {295, 145}, {{-30, 20}}, {100, 50, 270, 170}},
        {"top-right corner", false, {295, 54}, {{10, 10}}, {100, 60, 310, 150}},
        {"bottom-left corner", false, {104, 145}, {{10, 10}}, {110, 50, 300, 160}},
        {"top edge", false, {200, 54}, {{0, -20}}, {100, 30, 300, 150}},
        {"left edge down to the minimum", false, {104, 100}, {{500, 0}}, {280, 50, 300, 150}},
        {"outermost column: no handle", false, {100, 100}, {{20, 20}}, {100, 50, 300, 150}},
    };
    panel_rig rig;
    ASSERT_TRUE(rig.placed);
    for (const drag_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh layer for each case means that no earlier drag affects the starting rectangle.
        LayerNode* node = rig.add(L"layer", kWide);
        ASSERT_NE(node, nullptr);
        node->layer->keepRatio.store(c.keepRatio ? 1 : 0);
        // Handles under a resting pointer belong to the selected layer, so selecting first lets
        // the move before the press already find the handle.
        rig.panel->Select(node);
        rig.drag(c.rest.x, c.rest.y, c.steps);
        EXPECT_EQ(rig.rect_of(node), c.expected);
        rig.compositor->DeleteLayer(node);
        // The next layer is placed at the same rectangle, so the old one has to be out of the
        // scene before it can be hit instead.
        ASSERT_TRUE(pump_until([&] { return !rig.listed_now(node); }));
    }
}

TEST(PreviewPanel, APressWithShiftCtrlOrAnotherButtonNeitherSelectsNorDrags) {
    panel_rig rig;
    ASSERT_TRUE(rig.placed);
    LayerNode* node = rig.add(L"layer", kWide);
    ASSERT_NE(node, nullptr);
    struct flags_case {
        const char* name;
        // "right" means that the right button is already down when the left one is pressed.
        bool shift, control, right;
    };
    for (const flags_case c : {flags_case{"shift", true, false, false}, flags_case{"ctrl", false, true, false},
                               flags_case{"both", true, true, false}, flags_case{"right held too", false, false, true}}) {
        SCOPED_TRACE(c.name);
        rig.panel->Select(nullptr);
        rig.move(200, 100);
        if (c.right) {
            rig.mouse(win::mouse_action::press, win::mouse_button::right, 200, 100);
            // The right press may itself select the layer and open its menu. Both are undone here
            // so that the checks below judge the left press alone.
            rig.panel->Select(nullptr);
            rig.panel->Menu().Hide();
        }
        rig.press(200, 100, c.shift, c.control);
        // The move keeps the modifiers of the press, as a user would who holds the key down
        // throughout.
        rig.mouse(win::mouse_action::move, win::mouse_button::none, 230, 120, c.shift, c.control);
        rig.release(230, 120);
        if (c.right) rig.mouse(win::mouse_action::release, win::mouse_button::right, 230, 120);
        EXPECT_EQ(rig.panel->SelectedNode(), nullptr);
        EXPECT_EQ(rig.rect_of(node), kWide);
    }
}

TEST(PreviewPanel, APressSelectsTheTopmostVisibleLayerAndEmptyCanvasClearsTheSelection) {
    panel_rig rig;
    ASSERT_TRUE(rig.placed);
    // This rectangle contains kWide entirely, so (200, 100) lies in both layers while (50, 250)
    // lies only in this one.
    LayerNode* below = rig.add(L"below", {0, 0, 400, 300});
    LayerNode* above = rig.add(L"above", kWide);
    ASSERT_TRUE(below != nullptr && above != nullptr);

    rig.press(200, 100);
    rig.release(200, 100);
    EXPECT_EQ(rig.panel->SelectedNode(), above);
    rig.press(50, 250);
    rig.release(50, 250);
    EXPECT_EQ(rig.panel->SelectedNode(), below);
    // Hiding the upper layer leaves its rectangle in place, so the same point must now reach the
    // layer beneath.
    above->layer->visible.store(0);
    rig.press(200, 100);
    rig.release(200, 100);
    EXPECT_EQ(rig.panel->SelectedNode(), below) << "a hidden layer is not hit";

    rig.press(600, 350);
    EXPECT_EQ(rig.panel->SelectedNode(), nullptr);
    // The left button is still down here: a press that hit nothing must not turn into a drag once
    // the pointer moves.
    rig.move(620, 360);
    EXPECT_EQ(rig.panel->DragMode(), kDragNone);
    rig.release(620, 360);
    EXPECT_EQ(rig.rect_of(below), (SceneRect{0, 0, 400, 300}));
}

TEST(PreviewPanel, APressOnAnotherLayersHandleResizesThatLayerByItsOwnHandle) {
    panel_rig rig;
    ASSERT_TRUE(rig.placed);
    LayerNode* first = rig.add(L"first", {0, 0, 200, 100});
    LayerNode* second = rig.add(L"second", {400, 200, 600, 300});
    ASSERT_TRUE(first != nullptr && second != nullptr);
    // With the ratio free, both axes of the corner drag below show up unchanged in the result.
    first->layer->keepRatio.store(0);
    second->layer->keepRatio.store(0);
    rig.panel->Select(first);
    // Resting over the first layer's right edge zone gives that handle...
    rig.move(195, 50);
    // The first layer's right edge zone covers x 191 to 198, which holds 195.
    EXPECT_EQ(rig.panel->DragMode(), kDragRight);
    // ...but the press lands on the second layer's top-left corner.
    rig.drag(404, 204, {{-10, -20}});
    EXPECT_EQ(rig.panel->SelectedNode(), second);
    // The top-left corner follows the drag: 400 - 10 = 390 and 200 - 20 = 180. The point (404,
    // 204) is outside the first layer, so the handle had to be found on the second one when the
    // press selected it.
    EXPECT_EQ(rig.rect_of(second), (SceneRect{390, 180, 600, 300}));
    EXPECT_EQ(rig.rect_of(first), (SceneRect{0, 0, 200, 100}));
}

TEST(PreviewPanel, TheCursorTellsTheHandleUnderThePointerOfTheSelectedLayer) {
    panel_rig rig;
    ASSERT_TRUE(rig.placed);
    LayerNode* node = rig.add(L"layer", kWide);
    ASSERT_NE(node, nullptr);
    using shape = win::cursor_shape;
    struct cursor_case {
        int x, y;
        shape cursor;
    };
    rig.move(200, 100);
    // Nothing is selected before this press; it selects the layer and starts a move at once. The
    // selection then stays for the cursor table below.
    rig.press(200, 100);
    EXPECT_EQ(rig.panel->DragMode(), kDragMove);
    rig.move(201, 101);
    EXPECT_EQ(win::get_cursor(), shape::size_all) << "moving";
    rig.release(201, 101);
    EXPECT_EQ(rig.panel->DragMode(), kDragNone);
    EXPECT_EQ(win::get_cursor(), shape::arrow) << "released";
    // The one-pixel move shifted the layer to {101, 51, 301, 151}. Putting it back keeps the
    // points of the table inside their zones.
    node->layer->rect.set(kWide);
    // Covers the eight handles, then the inside and the empty canvas, which both show the arrow
    // while no button is down.
    for (const cursor_case c : {cursor_case{104, 54, shape::size_nwse}, cursor_case{200, 54, shape::size_ns},
                                cursor_case{295, 54, shape::size_nesw}, cursor_case{104, 100, shape::size_we},
                                cursor_case{295, 100, shape::size_we}, cursor_case{104, 145, shape::size_nesw},
                                cursor_case{200, 145, shape::size_ns}, cursor_case{295, 145, shape::size_nwse},
                                cursor_case{200, 100, shape::arrow}, cursor_case{500, 300, shape::arrow}}) {
        rig.move(c.x, c.y);
        EXPECT_EQ(win::get_cursor(), c.cursor) << c.x << "," << c.y;
    }
    // A resize mode outlasts its button-up until the pointer moves without a button.
    rig.move(295, 100);
    rig.press(295, 100);
    rig.release(295, 100);
    EXPECT_EQ(rig.panel->DragMode(), kDragRight);
}

TEST(PreviewPanel, ARightClickOnALayerOpensItsMenuAtThePointerAndEmptyCanvasShowsNone) {
    panel_rig rig;
    ASSERT_TRUE(rig.placed);
    LayerNode* node = rig.add(L"layer", kWide);
    ASSERT_NE(node, nullptr);
    CMenuPanel& menu = rig.panel->Menu();
    // The menu's window exists before the first right click, so the visibility checks below work
    // on a real window.
    ASSERT_TRUE(menu.IsWindow());

    rig.right_click(200, 100, true);
    EXPECT_FALSE(menu.IsWindowVisible()) << "with Shift";
    rig.right_click(200, 100);
    ASSERT_TRUE(menu.IsWindowVisible());
    EXPECT_EQ(menu.Node(), node);
    EXPECT_EQ(rig.panel->SelectedNode(), node);
    CRect r;
    menu.GetWindowRect(&r);
    // The menu opens with its top-left corner at the pointer. The host sits at the screen's
    // origin, so the panel's offset is all that has to be added.
    EXPECT_EQ(r.left, panel_rig::kPanelX + 200);
    EXPECT_EQ(r.top, panel_rig::kPanelY + 100);

    // The menu acts on the layer it was opened for: "to the bottom" reaches the scene thread.
    LayerNode* other = rig.add(L"other", {500, 300, 600, 400});
    ASSERT_NE(other, nullptr);
    rig.right_click(200, 100);
    // A WM_COMMAND carries the control's id in the low 16 bits and the notification code above
    // them, so this stands in for a click on the menu's button.
    menu.SendMessage(win::WM_COMMAND, IDC_MENU_BOTTOM | (win::BN_CLICKED << 16), 0);
    EXPECT_TRUE(pump_until([&] { return rig.compositor->Nodes().back() == node; }));

    rig.right_click(200, 100);
    ASSERT_TRUE(menu.IsWindowVisible());
    // The point (650, 20) lies outside both layers, so this right click has to close the open menu
    // and drop the selection as well.
    rig.right_click(650, 20);
    EXPECT_FALSE(menu.IsWindowVisible());
    EXPECT_EQ(rig.panel->SelectedNode(), nullptr);
}

TEST(PreviewPanel, ADeletedLayerIsLetGoOfBeforeItIsFreed) {
    // The scene is run both with and without a layer list, because the deleted layer is handed
    // back by a different route in each.
    for (const bool withLayerList : {false, true}) {
        SCOPED_TRACE(withLayerList ? "handed back to the layer list" : "handed back to the panel");
        panel_rig rig(withLayerList);
        ASSERT_TRUE(rig.placed);
        LayerNode* node = rig.add(L"layer", kWide);
        ASSERT_NE(node, nullptr);
        // One right click makes the panel hold the node twice, as its selection and as the menu's
        // layer; both must be dropped.
        rig.right_click(200, 100);
        ASSERT_TRUE(rig.panel->Menu().IsWindowVisible());
        ASSERT_EQ(rig.panel->SelectedNode(), node);

        rig.compositor->DeleteLayer(node);
        // Waits for both sides, the panel letting go and the scene no longer listing the layer.
        // From here on the node may be freed, so it is only compared and not read.
        ASSERT_TRUE(pump_until([&] { return rig.panel->SelectedNode() == nullptr && !rig.listed_now(node); }));
        EXPECT_FALSE(rig.panel->Menu().IsWindowVisible());
        EXPECT_EQ(rig.panel->Menu().Node(), nullptr);
        // The pointer goes on as before over where the layer was (ASan: nothing reads it).
        rig.move(295, 100);
        rig.drag(200, 100, {{10, 10}});
        rig.right_click(200, 100);
        EXPECT_EQ(rig.panel->DragMode(), kDragNone);
        EXPECT_FALSE(rig.panel->Menu().IsWindowVisible());
    }
}

TEST(PreviewPanel, ADoubleClickOnALayersRowTitleSelectsItInThePreview) {
    panel_rig rig(true);
    ASSERT_TRUE(rig.placed);
    LayerNode* node = rig.add(L"layer", kWide);
    ASSERT_NE(node, nullptr);
    CLayerCtrlPanel* row = rig.rows->RowOf(node);
    ASSERT_NE(row, nullptr);
    CRect r;
    row->GetWindowRect(&r);
    // Zone rectangles are relative to the row, so the row's window position is added to reach the
    // centre of the title.
    const CRect& title = row->ZoneRect(CLayerCtrlPanel::kTitle);
    const int x = r.left + (title.left + title.right) / 2, y = r.top + (title.top + title.bottom) / 2;
    win::deliver_mouse(rig.host.m_hWnd, {win::mouse_action::move, win::mouse_button::none, x, y});
    // The row must have noticed the pointer over its title before the clicks arrive, so the hover
    // is waited for.
    ASSERT_TRUE(pump_until([&] { return row->HoverZone() == CLayerCtrlPanel::kTitle; }));
    // A double click arrives as press, release, double click, release: the second press is
    // reported as the double click itself.
    for (const win::mouse_action press : {win::mouse_action::press, win::mouse_action::double_click}) {
        win::deliver_mouse(rig.host.m_hWnd, {press, win::mouse_button::left, x, y});
        win::deliver_mouse(rig.host.m_hWnd, {win::mouse_action::release, win::mouse_button::left, x, y});
    }
    EXPECT_TRUE(pump_until([&] { return rig.panel->SelectedNode() == node; }));
}

// The program's main window.

TEST(ProgramPreview, TheMainWindowShowsTheScenesCanvasInItsPreviewArea) {
    // Set before the config and the window are created, and removed only after the window is gone.
    setenv("BRELVANTO_VIRTUAL_DEVICES", "1", 1);
    config_testing::ConfigFolder folder;
    std::unique_ptr<CConfig> config = folder.load();
    // A 1440 x 810 frame gives a 720 x 405 preview, so one preview pixel stands for two canvas
    // pixels each way.
    config->m_nFrameSizeCX = 1440;
    config->m_nFrameSizeCY = 810;
    auto log = std::make_shared<main_window_testing::Log>();
    // These helpers are passed to the window by plain pointer or path, so they have to outlive it.
    recording_pellucor pellucor;
    fake_sysfs sysfs;
    main_window_testing::FakePanels fakes;

    MainWindowParts parts;
    parts.config = config.get();
    parts.session = std::make_shared<main_window_testing::FakeSession>(log);
    parts.programFolder = platform::widen(PROGRAM_FOLDER);
    parts.deviceSeams.pellucor = &pellucor;
    parts.deviceSeams.sysfsRoot = sysfs.root();
    // An empty list keeps the test independent of the devices present on the machine.
    parts.deviceSeams.listNames = [] { return std::vector<std::string>{}; };
    parts.layerFactory = std::make_shared<test_factory>();
    parts.panels = fakes.Factories(log);
    // Only the preview factory is the real one; it is added over the fakes set just before.
    AddPreviewPanelFactory(parts.panels, nullptr);
    CPreviewPanel* panel = nullptr;
    // The capture copies the existing factory before the assignment replaces it, so the wrapper
    // calls the real one and not itself. The window owns the panel that comes out; the pointer
    // kept here is only borrowed and is valid while the window lives.
    parts.panels.preview = [&panel, make = parts.panels.preview](CWnd* mainWindow) {
        std::unique_ptr<IScenePreview> made = make(mainWindow);
        panel = dynamic_cast<CPreviewPanel*>(made.get());
        return made;
    };
    auto window = std::make_unique<CBrelvantoPCDlg>(std::move(parts));
    ASSERT_TRUE(window->Create(IDD_MAIN_DLG));
    CSceneCompositor* scene = g_pSceneCompositor;
    ASSERT_NE(scene, nullptr);
    ASSERT_NE(panel, nullptr);
    // At its canvas size: 600 x 400 at scale 2.
    LayerNode* node = scene->AddLayer(LAYER_KIND_DEVICE, L"grey", 600, 400);
    ASSERT_NE(node, nullptr);
    // The rectangle is 300 x 200 in preview units, which at scale 2 is the layer's own 600 x 400,
    // so it is drawn without resizing.
    node->layer->rect.set({120, 60, 420, 260});

    // The panel: where the scene placed it in the main window's framebuffer.
    CRect frame, at;
    // Also fills in both window rectangles, which the checks after the wait rely on.
    const auto canvas_shown = [&] {
        if (!panel->IsWindow() || !panel->IsWindowVisible()) return false;
        window->GetWindowRect(&frame);
        panel->GetWindowRect(&at);
        const auto shown = win::headless().shown(window->m_hWnd);
        // Accepts a pixel when each of its three colour channels is within 4 of the level, which
        // leaves room for rounding in the drawing.
        const auto grey = [](uint32_t p, int level) {
            for (int shift : {0, 8, 16})
                if (std::abs(int((p >> shift) & 255) - level) > 4) return false;
            return true;
        };
        // The first sample is the layer's centre, ((120 + 420) / 2, (60 + 260) / 2) = (270, 160),
        // and must be mid-grey. The second, (600, 350), is off the layer and must be black. Asking
        // for both rejects a blank or evenly filled picture.
        return grey(shown.at(at.left - frame.left + 270, at.top - frame.top + 160), 0x80) &&
               grey(shown.at(at.left - frame.left + 600, at.top - frame.top + 350), 0);
    };
    ASSERT_TRUE(pump_until(canvas_shown, 30000)) << "the scene's preview never reached the main window";
    EXPECT_EQ(at.Width(), 720);
    EXPECT_EQ(at.Height(), window->PreviewHeight());

    const std::vector<uint8_t> canvas = scene->CanvasCopy();
    ASSERT_EQ(canvas.size() % 810, 0u);
    // The row length comes from the buffer itself, so padding at the end of a row does no harm.
    const size_t stride = canvas.size() / 810;
    const auto shown = win::headless().shown(window->m_hWnd);
    std::vector<uint8_t> expected, presented;
    for (int y = 0; y < 405; ++y) {
        for (int x = 0; x < 720; ++x) {
            // Takes every second canvas pixel of every second row, three bytes each. Preview point
            // (270, 160) reads row 320 at byte 540 * 3 = 1620.
            const uint8_t* c = &canvas[size_t(y * 2) * stride + size_t(x * 2) * 3];
            expected.insert(expected.end(), c, c + 3);
            const uint32_t p = shown.at(at.left - frame.left + x, at.top - frame.top + y);
            // Unpacks the lowest byte first so that the channels line up with the canvas bytes.
            // Both pictures end up with 720 * 405 * 3 = 874800 bytes.
            presented.insert(presented.end(), {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)});
        }
    }
    const picture_difference::difference d = picture_difference::compare(expected, presented);
    // The mean is judged rather than the largest difference, because scaling may blend pixels
    // along the layer's edges where plain sampling does not.
    EXPECT_LT(d.mean, 1.5) << "largest " << d.largest;
    // The window is taken down explicitly while the config, the fakes and the environment variable
    // it was created with are still in place.
    window.reset();
    unsetenv("BRELVANTO_VIRTUAL_DEVICES");
}

}  // namespace
