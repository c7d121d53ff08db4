// The layer list in a headless main window over a running scene: rows that follow the scene's
// order through the messages its posters send, scrolling, hover and clicks on a row's zones, the
// looks drawn, and a skin folder without the pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brelvantopc/core/text_layers.h"
#include "brelvantopc/ui/layer_panels.h"
#include "brelvantopc/ui/layer_panels_factory.h"
#include "brelvantopc/ui/tests/layer_panels_fixture.h"

namespace {

using namespace layer_panels_test;
using names = std::vector<std::wstring>;

// The right area of the main window: container at (723, 50), 300 high, rows inside, over a scene.
struct list_rig {
    // The skin folder is set before the panels' windows are created, so the pictures they load
    // come from it. A folder without pictures gives rows of no size, which the last LayerList test
    // relies on.
    explicit list_rig(const std::string& skinFolder = SKIN_FOLDER, int containerHeight = 300) {
        SetSkinFolder(skinFolder);
        EXPECT_TRUE(host.Create(kHostDialog));
        host.MoveWindow(0, 0, 1000, 700);
        EXPECT_TRUE(container.Create(IDD_LAYOUT_PANEL, &host));
        // Container, compositor, dialogs and callbacks are handed to the rows before their window
        // is created. The checks after Create then find that window registered with the compositor
        // twice: as the list to notify and as the place deleted nodes are handed back to.
        rows.SetContainer(&container);
        container.SetRowPanel(&rows);
        rows.SetCompositor(&scene.compositor);
        rows.SetSettingsDialogs(&dialogs);
        rows.SetPreviewSelect([this](LayerNode* node) { scene.preview.selected.store(node); });
        // The preview holds a bare pointer to the selected node. A node handed back here is about
        // to be freed, so the selection is dropped first if it points at that node.
        rows.AddReleaseListener([this](LayerNode* node) {
            released.push_back(node);
            if (scene.preview.selected.load() == node) scene.preview.ClearSelection();
        });
        EXPECT_TRUE(rows.Create(IDD_SCENE_CTRL_PANEL, &container));
        EXPECT_EQ(scene.compositor.layerListWindow.load(), rows.m_hWnd);
        EXPECT_EQ(scene.compositor.releaseWindow.load(), rows.m_hWnd);
        container.SetPlacement(50, kRowPanelWidth, containerHeight);
        pump();
    }
    // Windows go from the innermost to the outermost, and the pump then drains what their
    // destruction left in the queue. The skin folder is shared by the whole process, so it is put
    // back for the tests that follow.
    ~list_rig() {
        rows.DestroyWindow();
        container.DestroyWindow();
        host.DestroyWindow();
        pump();
        SetSkinFolder(SKIN_FOLDER);
    }

    // The node goes to the scene thread as a message, while the row is made directly on this
    // thread. settle() brings the two together, so on return the list and the scene both hold the
    // layer at the top. The default kind gives a 200 x 100 test layer.
    LayerNode* insert(const std::wstring& name, int kind = LAYER_KIND_DEVICE) {
        LayerNode* node = scene.add_top(kind, name);
        rows.InsertLayerRow(node);
        settle();
        return node;
    }
    LayerNode* append(const std::wstring& name, int kind = LAYER_KIND_DEVICE) {
        LayerNode* node = scene.add_bottom(kind, name);
        rows.AppendLayerRow(node);
        settle();
        return node;
    }
    // Waits for the scene thread, then runs what it and the posters left for the UI thread.
    void settle() {
        // The wait has to come before the pump: handling a message can make the scene thread post
        // to the list window, and a pump run first would miss those posts.
        EXPECT_TRUE(scene.settle_with_marker());
        pump();
    }
    // As the menu and the compositor post a move: to the list first, then to the scene thread.
    void post_both(unsigned message, LayerNode* node) {
        // The list's message stays in the UI queue until settle() pumps, so the row moves after
        // the scene thread has handled its own copy. scene.post counts the message, so callers
        // must not add it to `posted` again.
        rows.PostMessage(message, reinterpret_cast<WPARAM>(node), 0);
        scene.post(message, node);
        settle();
    }
    names row_names() const {
        names out;
        for (CLayerCtrlPanel* row : rows.Rows()) out.push_back(row->Node()->layer->name);
        return out;
    }
    // Tops are measured inside the rows panel, not the container. Scrolling moves the whole panel,
    // so these values stay the same at any offset.
    std::vector<int> row_tops() const {
        std::vector<int> out;
        for (CLayerCtrlPanel* row : rows.Rows()) out.push_back(place_in(rows, *row).top);
        return out;
    }
    // Goes through screen coordinates, so it works for any two windows, whether rows in their
    // panel, the panel in its container or the container in the host.
    static CRect place_in(const CWnd& parent, const CWnd& child) {
        CRect r;
        child.GetWindowRect(&r);
        parent.ScreenToClient(&r);
        return r;
    }
    // A point of row i's client area in the host (the screen).
    CPoint host_point(std::size_t i, CPoint inRow) const {
        CRect r;
        rows.Rows()[i]->GetWindowRect(&r);
        return {r.left + inRow.x, r.top + inRow.y};
    }
    // For the eye at (5, 10, 21, 24) the centre is (13, 17) in the row, which host_point then
    // shifts to the screen.
    CPoint zone_centre(std::size_t i, int zone) const {
        const CRect& z = rows.Rows()[i]->ZoneRect(zone);
        return host_point(i, {(z.left + z.right) / 2, (z.top + z.bottom) / 2});
    }
    // Works on a copy of the row's rectangle, moved to host coordinates for reading pixels. In an
    // unscrolled list the eye of row 1 covers y 10 to 24 in its row, so 50 + 34 + 10 = 94 to 108
    // on the host.
    CRect zone_on_host(std::size_t i, int zone) const {
        CRect z = rows.Rows()[i]->ZoneRect(zone);
        const CPoint origin = host_point(i, {0, 0});
        z.OffsetRect(origin.x, origin.y);
        return z;
    }
    void move_to(CPoint p) {
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::move, win::mouse_button::none, p.x, p.y});
        pump();
    }
    // Rests the pointer on a zone of row i until the row reports it hovered.
    bool hover(std::size_t i, int zone) {
        // The row reports a hover some time after the move, so the result is polled for up to two
        // seconds. Callers assert on it because a click acts on the zone last hovered: pressing
        // without a confirmed hover could trigger another control.
        move_to(zone_centre(i, zone));
        CLayerCtrlPanel* row = rows.Rows()[i];
        return pump_until([&] { return row->HoverZone() == zone; });
    }
    // Delivers the given action and then a release, so a double click also ends with the button
    // up. It pumps the UI thread but does not wait for the scene. A click that makes the
    // compositor post a message needs `posted` raised and settle() called afterwards.
    void press(CPoint p, win::mouse_action action = win::mouse_action::press) {
        win::deliver_mouse(host.m_hWnd, {action, win::mouse_button::left, p.x, p.y});
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::release, win::mouse_button::left, p.x, p.y});
        pump();
    }

    // Members are destroyed in reverse order, so the scene, the dialogs and the released list
    // outlive the panels that hold pointers or callbacks to them. Keep the panels last.
    scene_rig scene;
    recording_dialogs dialogs;
    // Nodes here may already be freed, so compare the addresses and do not look inside.
    std::vector<LayerNode*> released;
    Host host;
    CLayOutPanel container;
    CSceneCtrlPanel rows;
};

// The tops of `count` rows stacked without gaps from 0: slots(3) is 0, 34, 68.
std::vector<int> slots(std::size_t count) {
    std::vector<int> tops;
    for (std::size_t i = 0; i < count; ++i) tops.push_back(int(i) * kLayerRowHeight);
    return tops;
}

TEST(LayerList, RowsFollowTheSceneThroughEveryChangeOfOrder) {
    enum class op { insert, append, up, down, top, bottom, remove };
    struct row_case {
        const char* what;
        op action;
        const wchar_t* target;
        names expected;
    };
    // Every case starts from the order A, B, C. Moves past either end are listed with an unchanged
    // order, since the list and the scene must both ignore them.
    const row_case cases[] = {
        {"insert goes first", op::insert, L"E", {L"E", L"A", L"B", L"C"}},
        {"append goes last", op::append, L"E", {L"A", L"B", L"C", L"E"}},
        {"up", op::up, L"B", {L"B", L"A", L"C"}},
        {"up on the first", op::up, L"A", {L"A", L"B", L"C"}},
        {"down", op::down, L"B", {L"A", L"C", L"B"}},
        {"down on the last", op::down, L"C", {L"A", L"B", L"C"}},
        {"top", op::top, L"C", {L"C", L"A", L"B"}},
        {"top on the first", op::top, L"A", {L"A", L"B", L"C"}},
        {"bottom", op::bottom, L"A", {L"B", L"C", L"A"}},
        {"bottom on the last", op::bottom, L"C", {L"A", L"B", L"C"}},
        {"delete the middle", op::remove, L"B", {L"A", L"C"}},
        {"delete the first", op::remove, L"A", {L"B", L"C"}},
        {"delete the last", op::remove, L"C", {L"A", L"B"}},
    };
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.what);
        list_rig rig;
        // Builds A, B, C out of order, through both the top and the bottom insertion, so the
        // starting order itself depends on each putting its row at the right end.
        LayerNode* b = rig.insert(L"B");
        rig.append(L"C");
        LayerNode* a = rig.insert(L"A");
        // The first node is a placeholder for the insert and append cases, whose target E is not
        // in the scene yet. In the other cases the loop replaces it with the node of that name.
        LayerNode* node = rig.scene.compositor.Nodes().at(0);
        for (LayerNode* n : rig.scene.compositor.Nodes())
            if (n->layer->name == c.target) node = n;
        switch (c.action) {
        case op::insert: rig.insert(c.target); break;
        case op::append: rig.append(c.target); break;
        case op::up: rig.scene.compositor.MoveLayerUp(node); break;
        case op::down: rig.scene.compositor.MoveLayerDown(node); break;
        // Top and bottom are posted by hand to both sides, as the menu does, whereas up, down and
        // delete go through the compositor's own methods, which notify the list themselves.
        case op::top: rig.post_both(WM_SCENE_TOP, node); break;
        case op::bottom: rig.post_both(WM_SCENE_BOTTOM, node); break;
        case op::remove: rig.scene.compositor.DeleteLayer(node); break;
        }
        // These compositor calls post to the scene thread without passing scene_rig::post, so the
        // message is added by hand. Three adds with a marker after each make 6; the move is
        // message 7 and the marker in settle() is 8. Uncounted, the wait could end before
        // everything posted was handled.
        rig.scene.posted += c.action == op::up || c.action == op::down || c.action == op::remove;
        rig.settle();
        EXPECT_EQ(rig.row_names(), c.expected);
        EXPECT_EQ(rig.scene.order(), c.expected);
        // Rows must close up as well as reorder. After deleting B the two left stand at 0 and 34
        // and the content is 68 high.
        EXPECT_EQ(rig.row_tops(), slots(c.expected.size()));
        EXPECT_EQ(rig.rows.ContentHeight(), int(c.expected.size()) * kLayerRowHeight);
        if (c.action == op::remove) {
            EXPECT_EQ(rig.released, std::vector<LayerNode*>{node}) << "handed back to the UI thread and freed there";
        }
        (void)a;
        (void)b;
    }
}

TEST(LayerList, NodesWithoutARowAndNullNodesChangeNothing) {
    list_rig rig;
    rig.insert(L"B");
    rig.insert(L"A");
    // Added to the scene alone, without InsertLayerRow, so the list receives messages about a node
    // it has no row for.
    LayerNode* unlisted = rig.scene.add_top(LAYER_KIND_DEVICE, L"X");  // in the scene, no row
    rig.settle();
    // The messages go to the list window and not to the scene thread, so `posted` stays as it is
    // and a plain pump handles them. Each is sent once with the unlisted node and once with null.
    for (unsigned message : {WM_SCENE_UP, WM_SCENE_DOWN, WM_SCENE_TOP, WM_SCENE_BOTTOM, WM_SCENE_DELETE,
                             WM_LAYER_SELECTED}) {
        rig.rows.PostMessage(message, reinterpret_cast<WPARAM>(unlisted), 0);
        rig.rows.PostMessage(message, 0, 0);
    }
    pump();
    EXPECT_EQ(rig.row_names(), (names{L"A", L"B"}));
    EXPECT_EQ(rig.row_tops(), slots(2));
    EXPECT_EQ(rig.rows.ContentHeight(), 2 * kLayerRowHeight);
    for (CLayerCtrlPanel* row : rig.rows.Rows()) EXPECT_FALSE(row->Active());
}

TEST(LayerList, ScrollBarShowsWhenTheRowsOverflowAndTheOffsetFollowsTheThumb) {
    list_rig rig;
    std::vector<LayerNode*> nodes;
    // Each insert goes on top, so the list reads L9 down to L0 and nodes[0] is the bottom row. Ten
    // rows of 34 make 340 in a container of 300, which leaves 40 to scroll.
    for (int i = 0; i < 10; ++i) nodes.push_back(rig.insert(L"L" + std::to_wstring(i)));
    EXPECT_TRUE(rig.container.ScrollBarShown());
    EXPECT_TRUE(rig.container.Slider().IsWindowVisible());
    EXPECT_EQ(rig.rows.Width(), kRowPanelWidthWithBar);
    EXPECT_EQ(rig.rows.ScrollRange(), 40);
    EXPECT_EQ(rig.container.ThumbValue(), 0);
    EXPECT_EQ(rig.rows.ScrollOffset(), 0);

    // A press in the strip centres the thumb on it; its value 50 moves the rows up by 20.
    const CRect strip = rig.container.ScrollStrip();
    const int thumbHeight = rig.container.Slider().m_imgThumb.GetHeight();
    // The thumb's centre can travel from half its height below the top to half its height above
    // the bottom; the half is an integer division, as in the press below. With a thumb 60 high the
    // track is 240 and the press falls at 120 + 30 = 150, which puts the thumb's top at 120,
    // halfway. Value 50 of 100 over a range of 40 gives an offset of 20.
    const int track = 300 - 2 * (thumbHeight / 2);
    rig.press({723 + strip.left + 2, 50 + track / 2 + thumbHeight / 2});
    ASSERT_TRUE(pump_until([&] { return rig.rows.ScrollOffset() == 20; }));
    EXPECT_EQ(rig.container.ThumbValue(), 50);
    // Scrolling shifts the whole rows panel inside the container. At top -20 with its full height
    // of 340, the container shows content from 20 to 320.
    const CRect placed = list_rig::place_in(rig.container, rig.rows);
    EXPECT_EQ(placed.top, -20);
    EXPECT_EQ(placed.Width(), kRowPanelWidthWithBar);
    EXPECT_EQ(placed.Height(), 340);

    // Rows that fit again: bar hidden, full width, rows back at the top with the thumb.
    rig.scene.compositor.DeleteLayer(nodes[0]);
    rig.scene.compositor.DeleteLayer(nodes[1]);
    // Both deletions are posted by the compositor itself and have to be counted here. The eight
    // rows left take 272, which fits in 300.
    rig.scene.posted += 2;
    rig.settle();
    EXPECT_FALSE(rig.container.ScrollBarShown());
    EXPECT_FALSE(rig.container.Slider().IsWindowVisible());
    EXPECT_EQ(rig.rows.Width(), kRowPanelWidth);
    EXPECT_EQ(rig.rows.ScrollRange(), 0);
    EXPECT_EQ(rig.rows.ScrollOffset(), 0);
    EXPECT_EQ(list_rig::place_in(rig.container, rig.rows).top, 0);
    EXPECT_EQ(rig.container.Slider().CurrentY(), 0);

    // A smaller frame: the bar is worked out for the new height, thumb and rows at the top.
    rig.container.SetPlacement(50, kRowPanelWidth, 200);
    pump();
    EXPECT_TRUE(rig.container.ScrollBarShown());
    // 272 of content in 200 leaves a range of 72.
    EXPECT_EQ(rig.rows.ScrollRange(), 8 * kLayerRowHeight - 200);
    EXPECT_EQ(rig.rows.ScrollOffset(), 0);
    EXPECT_EQ(rig.container.Slider().CurrentY(), 0);
    EXPECT_EQ(list_rig::place_in(rig.host, rig.container), CRect(723, 50, 723 + kRowPanelWidth, 250));

    // Scrolled to the bottom, then another frame the rows still overflow: thumb and rows at the top.
    rig.press({723 + strip.left + 2, 50 + 199});
    ASSERT_TRUE(pump_until([&] { return rig.rows.ScrollOffset() == rig.rows.ScrollRange(); }));
    rig.container.SetPlacement(50, kRowPanelWidth, 250);
    pump();
    EXPECT_TRUE(rig.container.ScrollBarShown());
    // The range is now 272 - 250 = 22. An offset of 72 kept from the smaller frame would lie far
    // beyond it and leave empty space under the last row, hence the return to the top.
    EXPECT_EQ(rig.rows.ScrollRange(), 8 * kLayerRowHeight - 250);
    EXPECT_EQ(rig.rows.ScrollOffset(), 0);
    EXPECT_EQ(rig.container.Slider().CurrentY(), 0);
    EXPECT_EQ(rig.container.ThumbValue(), 0);

    // Scrolled to the bottom, then a taller frame: everything fits and nothing stays shifted.
    rig.press({723 + strip.left + 2, 50 + 249});
    ASSERT_TRUE(pump_until([&] { return rig.rows.ScrollOffset() == rig.rows.ScrollRange(); }));
    rig.container.SetPlacement(50, kRowPanelWidth, 400);
    pump();
    EXPECT_FALSE(rig.container.ScrollBarShown());
    EXPECT_EQ(rig.rows.ScrollOffset(), 0);
    EXPECT_EQ(list_rig::place_in(rig.container, rig.rows).top, 0);
}

TEST(LayerList, ThePressInTheStripDoesNothingWhileTheBarIsHidden) {
    list_rig rig;
    rig.insert(L"A");
    const CRect strip = rig.container.ScrollStrip();
    // The press is at half the container's height, where a visible bar would move its thumb. One
    // row leaves nothing to scroll, so the offset would be 0 in any case; the thumb value is the
    // check that tells.
    rig.press({723 + strip.left + 2, 50 + 150});
    EXPECT_EQ(rig.container.ThumbValue(), 0);
    EXPECT_EQ(rig.rows.ScrollOffset(), 0);
}

// Both picture kinds share one title, and a kind the list does not know, such as 7, gets the
// general title with no suffix. The layers are named k0, k1 and so on by kind, so a title taken
// from the name would show up.
TEST(LayerRow, TitlesByKindAndTheEyeFromTheLayer) {
    const std::pair<int, const wchar_t*> kinds[] = {{LAYER_KIND_SCREEN, L"视频源 屏幕"},
                                                    {LAYER_KIND_DEVICE, L"视频源 摄像头"},
                                                    {LAYER_KIND_PICTURE, L"视频源 图片"},
                                                    {LAYER_KIND_PICTURE32, L"视频源 图片"},
                                                    {LAYER_KIND_TEXT, L"视频源 文字"},
                                                    {7, L"视频源"}};
    list_rig rig;
    for (const auto& [kind, title] : kinds) {
        LayerNode* node = rig.insert(L"k" + std::to_wstring(kind), kind);
        EXPECT_EQ(rig.rows.RowOf(node)->Title(), title) << kind;
        EXPECT_TRUE(rig.rows.RowOf(node)->EyeOpen());
    }
    auto* hidden = new test_layer(200, 100, 0x80);
    // The layer is hidden before its node is posted or its row made, so the row meets it hidden
    // from the start. A layer passed in this way also skips the size set-up for default layers.
    hidden->visible.store(0);
    LayerNode* node = rig.scene.add_top(LAYER_KIND_DEVICE, L"hidden", hidden);
    rig.rows.InsertLayerRow(node);
    // No settle() is needed: InsertLayerRow makes the row on this thread, before the scene thread
    // has necessarily taken the node.
    EXPECT_FALSE(rig.rows.RowOf(node)->EyeOpen());
}

TEST(LayerRow, ZonesComeFromThePictureSizes) {
    list_rig rig;
    rig.insert(L"A");
    const CLayerCtrlPanel& row = *rig.rows.Rows()[0];
    // eye_o, layerup, layerdown, layeredit and layerdelete are 16 x 14.
    EXPECT_EQ(row.ZoneRect(CLayerCtrlPanel::kEye), CRect(5, 10, 21, 24));
    // The zones run from left to right: the eye ends at 5 + 16 = 21, a gap of 5 leads to the title
    // at 26, and its width of 100 ends at 126, where the up button starts without a gap. The later
    // buttons follow every 16 + 5 = 21 pixels. Vertically, (34 - 14) / 2 = 10 centres the pictures
    // in the row.
    EXPECT_EQ(row.ZoneRect(CLayerCtrlPanel::kTitle), CRect(26, 0, 126, 32));
    EXPECT_EQ(row.ZoneRect(CLayerCtrlPanel::kUp), CRect(126, 10, 142, 24));
    EXPECT_EQ(row.ZoneRect(CLayerCtrlPanel::kDown), CRect(147, 10, 163, 24));
    EXPECT_EQ(row.ZoneRect(CLayerCtrlPanel::kEdit), CRect(168, 10, 184, 24));
    EXPECT_EQ(row.ZoneRect(CLayerCtrlPanel::kDelete), CRect(189, 10, 205, 24));
    EXPECT_EQ(list_rig::place_in(rig.rows, row).Width(), 234);
    EXPECT_EQ(list_rig::place_in(rig.rows, row).Height(), 34);
}

TEST(LayerRow, AClickActsOnTheZoneLastHoveredEvenFromTheGapBesideIt) {
    list_rig rig;
    rig.insert(L"B");
    LayerNode* a = rig.insert(L"A");
    ASSERT_TRUE(rig.hover(0, CLayerCtrlPanel::kDelete));
    const CRect del = rig.rows.Rows()[0]->ZoneRect(CLayerCtrlPanel::kDelete);
    // Delete starts at 189 and edit ends at 184, so x = 186 belongs to neither.
    const CPoint gap = rig.host_point(0, {del.left - 3, (del.top + del.bottom) / 2});
    rig.move_to(gap);
    // The condition cannot come true, so this is a 40 ms wait that keeps handling messages. Its
    // result is false by design and is ignored.
    pump_until([] { return false; }, 40);  // long enough for a hover in the gap
    EXPECT_EQ(rig.rows.Rows()[0]->HoverZone(), CLayerCtrlPanel::kDelete);
    rig.press(gap);
    rig.scene.posted += 1;
    rig.settle();
    EXPECT_EQ(rig.row_names(), (names{L"B"}));
    EXPECT_EQ(rig.scene.order(), (names{L"B"}));
    EXPECT_EQ(rig.released, std::vector<LayerNode*>{a});
}

TEST(LayerRow, EyeUpAndDownActOnTheLayer) {
    list_rig rig;
    rig.insert(L"B");
    LayerNode* a = rig.insert(L"A");
    ASSERT_TRUE(rig.hover(0, CLayerCtrlPanel::kEye));
    // The eye changes the layer's visible flag directly, with no scene message, so the flag can be
    // read right after the press and `posted` is left alone. The second press needs no new hover
    // because the pointer has not left the zone.
    rig.press(rig.zone_centre(0, CLayerCtrlPanel::kEye));
    EXPECT_EQ(a->layer->visible.load(), 0);
    EXPECT_FALSE(rig.rows.Rows()[0]->EyeOpen());
    rig.press(rig.zone_centre(0, CLayerCtrlPanel::kEye));
    EXPECT_EQ(a->layer->visible.load(), 1);

    ASSERT_TRUE(rig.hover(0, CLayerCtrlPanel::kDown));
    rig.press(rig.zone_centre(0, CLayerCtrlPanel::kDown));
    rig.scene.posted += 1;
    rig.settle();
    EXPECT_EQ(rig.row_names(), (names{L"B", L"A"}));
    EXPECT_EQ(rig.scene.order(), (names{L"B", L"A"}));
    // A now sits at index 1 and another row is under the pointer, so the up button has to be
    // hovered afresh on the row that moved.
    ASSERT_TRUE(rig.hover(1, CLayerCtrlPanel::kUp));
    rig.press(rig.zone_centre(1, CLayerCtrlPanel::kUp));
    rig.scene.posted += 1;
    rig.settle();
    EXPECT_EQ(rig.row_names(), (names{L"A", L"B"}));
    EXPECT_EQ(rig.scene.order(), (names{L"A", L"B"}));
}

TEST(LayerRow, EditOpensSettingsOnlyForPictureAndTextLayers) {
    struct kind_case {
        int kind;
        bool opens;
        const char* editPicture;  // drawn while the edit zone is hovered
    };
    // The 32-bit picture kind does not open settings although plain pictures do. Kinds without
    // settings show the "_a" picture under the pointer, where the others show "_o".
    const kind_case cases[] = {{LAYER_KIND_SCREEN, false, "layeredit_a"},
                               {LAYER_KIND_DEVICE, false, "layeredit_a"},
                               {LAYER_KIND_PICTURE32, false, "layeredit_a"},
                               {LAYER_KIND_PICTURE, true, "layeredit_o"},
                               {LAYER_KIND_TEXT, true, "layeredit_o"}};
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.kind);
        // A new rig per kind keeps the count of dialog openings to this kind's click.
        list_rig rig;
        LayerNode* node = rig.insert(L"layer", c.kind);
        ASSERT_NE(node, nullptr);
        ASSERT_TRUE(rig.hover(0, CLayerCtrlPanel::kEdit));
        // The hover is reported before the row is necessarily redrawn; this pump lets the painting
        // happen before pixels are read.
        pump();
        EXPECT_EQ(shown_picture(rig.host.m_hWnd, rig.zone_on_host(0, CLayerCtrlPanel::kEdit),
                                {"layeredit_o", "layeredit_a", "layeredit"}),
                  c.editPicture);
        rig.press(rig.zone_centre(0, CLayerCtrlPanel::kEdit));
        // No answer is set in the recording dialogs, so an opened dialog returns empty, as if
        // cancelled, and the layer stays as it was.
        EXPECT_EQ(rig.dialogs.openings.size(), c.opens ? 1u : 0u);
        if (c.opens) {
            EXPECT_EQ(rig.dialogs.openings[0].anchor, nullptr);
        }
    }
}

TEST(LayerRow, ThreeLooksAndTheTitleColour) {
    list_rig rig;
    rig.insert(L"B");
    LayerNode* a = rig.insert(L"A");
    const HWND top = rig.host.m_hWnd;
    const std::vector<const char*> ups{"layerup", "layerup_o", "layerup_a"};
    const std::vector<const char*> eyes{"eye_o", "eye_a_o", "eye_c", "eye_a_c"};
    rig.move_to({100, 600});  // away from the rows
    pump();
    EXPECT_EQ(shown_picture(top, rig.zone_on_host(0, CLayerCtrlPanel::kUp), ups), "layerup");
    EXPECT_EQ(shown_picture(top, rig.zone_on_host(0, CLayerCtrlPanel::kEye), eyes), "eye_o");
    // One pixel of the exact colour is enough, since smoothed glyph edges take other shades. The
    // value is a COLORREF with blue in the high byte: 0x1C92F7 is red F7, green 92, blue 1C, the
    // orange of a hovered title.
    EXPECT_TRUE(shows_colour(top, rig.zone_on_host(0, CLayerCtrlPanel::kTitle), 0xC8C9CA));
    EXPECT_FALSE(shows_colour(top, rig.zone_on_host(0, CLayerCtrlPanel::kTitle), 0x1C92F7));

    // Selected by a hit in the preview: the active look on that row alone.
    const SceneRect r = a->layer->rect.get();
    // Both layers have the same size and place, so the point lies in both; A is hit because it is
    // on top. The list marks the row when the pump delivers the selection.
    EXPECT_EQ(rig.scene.compositor.HitTest(r.left + 1, r.top + 1), a);
    pump();
    EXPECT_TRUE(rig.rows.Rows()[0]->Active());
    EXPECT_FALSE(rig.rows.Rows()[1]->Active());
    EXPECT_EQ(shown_picture(top, rig.zone_on_host(0, CLayerCtrlPanel::kUp), ups), "layerup_a");
    EXPECT_EQ(shown_picture(top, rig.zone_on_host(0, CLayerCtrlPanel::kEye), eyes), "eye_a_o");
    EXPECT_EQ(shown_picture(top, rig.zone_on_host(1, CLayerCtrlPanel::kUp), ups), "layerup");

    // Hovered: "_o" on the hovered control, the title in orange.
    ASSERT_TRUE(rig.hover(1, CLayerCtrlPanel::kUp));
    pump();
    EXPECT_EQ(shown_picture(top, rig.zone_on_host(1, CLayerCtrlPanel::kUp), ups), "layerup_o");
    // The pointer is on the up button, yet the eye changes too: hovering anywhere in a row gives
    // its other controls the active look, and the hovered control alone gets the hover picture.
    EXPECT_EQ(shown_picture(top, rig.zone_on_host(1, CLayerCtrlPanel::kEye), eyes), "eye_a_o");
    EXPECT_TRUE(shows_colour(top, rig.zone_on_host(1, CLayerCtrlPanel::kTitle), 0x1C92F7));

    // Leaving gives the plain look back (the row is not the selected one).
    rig.move_to({100, 600});
    // Leaving, like hovering, is noticed with a delay, so the row is polled until it reports no
    // zone before its picture is read.
    ASSERT_TRUE(pump_until([&] { return rig.rows.Rows()[1]->HoverZone() == CLayerCtrlPanel::kNone; }));
    pump();
    EXPECT_EQ(shown_picture(top, rig.zone_on_host(1, CLayerCtrlPanel::kUp), ups), "layerup");
}

TEST(LayerRow, ADoubleClickOnTheTitleSelectsTheLayerInThePreviewAndTheList) {
    list_rig rig;
    LayerNode* b = rig.insert(L"B");
    rig.insert(L"A");
    ASSERT_TRUE(rig.hover(1, CLayerCtrlPanel::kEye));
    rig.press(rig.zone_centre(1, CLayerCtrlPanel::kEye), win::mouse_action::double_click);
    EXPECT_EQ(rig.scene.preview.selected.load(), nullptr) << "only the title selects";
    const CPoint title = rig.zone_centre(1, CLayerCtrlPanel::kTitle);
    // A real double click arrives as press, release, double click, release, so a plain press comes
    // first.
    rig.press(title);
    rig.press(title, win::mouse_action::double_click);
    EXPECT_EQ(rig.scene.preview.selected.load(), b);
    EXPECT_TRUE(rig.rows.Rows()[1]->Active());
    EXPECT_FALSE(rig.rows.Rows()[0]->Active());
}

TEST(LayerList, WithoutItsSkinPicturesTheListStillStacksScrollsAndActs) {
    list_rig rig(testing::TempDir() + "/no_skin_here");
    std::vector<LayerNode*> nodes;
    for (int i = 0; i < 10; ++i) nodes.push_back(rig.insert(L"L" + std::to_wstring(i)));
    EXPECT_EQ(rig.row_tops(), slots(10));
    EXPECT_EQ(rig.rows.ContentHeight(), 340);
    EXPECT_TRUE(rig.container.ScrollBarShown());
    EXPECT_EQ(rig.rows.ScrollRange(), 40);
    // The thumb's size comes from its picture, which is absent here, so the position is posted to
    // the container instead of being pressed for. 50 of 100 over a range of 40 scrolls by 20.
    rig.container.PostMessage(brelvantopc::ui::WM_SLIDER_POS, 0, 50);
    pump();
    EXPECT_EQ(rig.rows.ScrollOffset(), 20);
    // Rows of no size take no pointer: the press lands on the container and changes nothing.
    rig.press({723 + 10, 50 + 5});
    EXPECT_EQ(rig.row_names().size(), 10u);
    EXPECT_TRUE(shows_colour(rig.host.m_hWnd, CRect(723 + 50, 60, 723 + 60, 70), 0x393A3E));
    // nodes[9] was inserted last and is the top row. The deletion goes through the compositor
    // because a row of no size cannot be clicked. Nine rows of 34 make 306.
    rig.scene.compositor.DeleteLayer(nodes[9]);
    rig.scene.posted += 1;
    rig.settle();
    EXPECT_EQ(rig.rows.ContentHeight(), 306);
}

}  // namespace

namespace {

// The window's picture and text dialogs: a scripted answer; what they were made with and shown
// noted where the test reads it after the dialog is gone.
struct dialog_log {
    // The test owns the log and the dialogs just point to it. The factories reset it for each new
    // dialog, so it describes the latest one; an alpha still at -1 means EditExisting was not
    // called.
    CWnd* parent = nullptr;
    bool anchored = false;
    std::wstring shown;
    int shownAlpha = -1;
    TxtStyle shownStyle;
};

struct scripted_picture_dialog : IPictureDialog {
    scripted_picture_dialog(intptr_t answer, dialog_log* log) : answer(answer), log(log) {}
    void SetAnchor(int, int) override { log->anchored = true; }
    void EditExisting(const std::wstring& path, int alpha) override {
        log->shown = path;
        log->shownAlpha = alpha;
    }
    // Returns at once without running a modal loop, so the test thread does not block. With
    // IDCANCEL, the 77 below must not reach the caller.
    intptr_t DoModal() override { return answer; }
    std::wstring PicturePath() override { return L"/p.png"; }
    int Transparency() override { return 77; }
    intptr_t answer;
    dialog_log* log;
};

struct scripted_text_dialog : ITextDialog {
    explicit scripted_text_dialog(dialog_log* log) : log(log) {}
    void SetAnchor(int, int) override { log->anchored = true; }
    void EditExisting(const std::wstring& text, const TxtStyle& style) override {
        log->shown = text;
        log->shownStyle = style;
    }
    intptr_t DoModal() override { return win::IDOK; }
    std::wstring Text() override { return L"typed"; }
    TxtStyle Style() override {
        TxtStyle style;
        // Italic is not set in the style passed in, so finding it in the result proves the style
        // came from the dialog and is not the current one handed back.
        style.bItalic = 1;
        return style;
    }
    dialog_log* log;
};

TEST(LayerListFactories, MakeTheLayoutAndRowPanelsTheMainWindowAttaches) {
    SetSkinFolder(SKIN_FOLDER);
    scene_rig scene;
    recording_dialogs dialogs;
    PanelFactories factories;
    AddLayerListFactories(factories, &dialogs);
    ASSERT_TRUE(factories.layout && factories.sceneRows);
    Host host;
    ASSERT_TRUE(host.Create(kHostDialog));
    std::unique_ptr<ILayoutPanel> layout = factories.layout();
    std::unique_ptr<ISceneRowsPanel> rows = factories.sceneRows();
    // The two panels are joined while neither has a window. The layout's window must be created
    // first, as it is the parent of the rows' window.
    layout->SetRowPanel(rows.get());
    rows->Attach(&scene.compositor, layout.get());
    ASSERT_TRUE(layout->Create(&host));
    ASSERT_TRUE(rows->Create(layout->Window()));
    layout->SetPlacement(50, kRowPanelWidth, 100);
    EXPECT_EQ(scene.compositor.layerListWindow.load(), rows->Window()->m_hWnd);
    for (int i = 0; i < 4; ++i) {
        LayerNode* node = scene.add_bottom(LAYER_KIND_TEXT, L"t" + std::to_wstring(i));
        rows->AppendRow(node);
    }
    // The cast to a reference throws if the factory made another class, which fails the test here.
    auto& panel = dynamic_cast<CSceneCtrlPanel&>(*rows);
    EXPECT_EQ(panel.Rows().size(), 4u);
    EXPECT_TRUE(dynamic_cast<CLayOutPanel&>(*layout).ScrollBarShown()) << "136 rows in 100";
    EXPECT_EQ(layout->Size().cx, kRowPanelWidth);
    EXPECT_EQ(layout->Size().cy, 100);
    rows->Window()->DestroyWindow();
    layout->Window()->DestroyWindow();
    host.DestroyWindow();
    pump();
}

TEST(LayerListFactories, SettingsDialogsShowTheLayerInTheWindowsDialogs) {
    Host host, other;
    ASSERT_TRUE(host.Create(kHostDialog));
    ASSERT_TRUE(other.Create(kHostDialog));
    PanelFactories factories;
    dialog_log log;
    // The factory below captures this variable by reference, so changing it later alters the
    // answer of the next dialog made.
    intptr_t answer = win::IDOK;
    factories.pictureDialog = [&](CWnd* parent) {
        log = {};
        log.parent = parent;
        return std::make_unique<scripted_picture_dialog>(answer, &log);
    };
    // The parent is picked in order: the anchor window if one is passed, else the window given
    // here, else the application's main window. The checks below go through the three in turn, the
    // last with a second object that has no window of its own.
    CLayerSettingsDialogs dialogs(factories, &host);
    EXPECT_EQ(dialogs.EditPicture(L"/p.png", 10, nullptr), std::optional<int>(77));
    EXPECT_EQ(log.parent, &host) << "no anchor: centred on the parent";
    EXPECT_EQ(log.shown, L"/p.png");
    EXPECT_EQ(log.shownAlpha, 10);
    EXPECT_FALSE(log.anchored) << "an existing layer's dialog is centred, not anchored";
    EXPECT_EQ(dialogs.EditPicture(L"/p.png", 10, &other), std::optional<int>(77));
    EXPECT_EQ(log.parent, &other) << "centred on the anchor window";
    answer = win::IDCANCEL;
    EXPECT_EQ(dialogs.EditPicture(L"/p.png", 10, nullptr), std::nullopt);

    // `factories` has no text dialog at this point, so editing text must give an empty result, as
    // a cancel does, without calling the missing factory.
    EXPECT_EQ(dialogs.EditText({L"old", {}}, nullptr), std::nullopt) << "no text dialog";
    factories.textDialog = [&](CWnd* parent) {
        log = {};
        log.parent = parent;
        return std::make_unique<scripted_text_dialog>(&log);
    };
    CLayerSettingsDialogs withText(factories, nullptr);
    AfxSetMainWnd(&host);
    TxtStyle current;
    current.bBold = 1;
    current.nMoveSpeed = 2;
    const std::optional<TextLayerSettings> text = withText.EditText({L"old", current}, nullptr);
    // The main window is global to the process and `host` is a local, so it is cleared straight
    // after the call, before an assertion can leave the test early.
    AfxSetMainWnd(nullptr);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(log.parent, &host) << "no parent: the main window";
    EXPECT_EQ(log.shown, L"old");
    EXPECT_EQ(log.shownStyle.bBold, 1);
    EXPECT_EQ(log.shownStyle.nMoveSpeed, 2);
    EXPECT_EQ(text->text, L"typed");
    EXPECT_EQ(text->style.bItalic, 1);
    other.DestroyWindow();
    host.DestroyWindow();
    pump();
}

}  // namespace
