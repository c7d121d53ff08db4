// The layer menu over a running scene: what each button posts and to whom, the look and place of
// a showing, the hover rectangle its timer tests, the settings edit of picture and text layers, and
// a layer deleted from its row while its menu is open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brelvantopc/core/text_layers.h"
#include "brelvantopc/ui/layer_panels.h"
#include "brelvantopc/ui/tests/layer_panels_fixture.h"

namespace {

using namespace layer_panels_test;
using names = std::vector<std::wstring>;
using brelvantopc::ui::CImage;

constexpr int kMenuX = 300;
constexpr int kMenuY = 200;

// One menu panel over a live scene, with a bare message target in place of the list window and
// recorded answers in place of the settings dialogs. The flag sized goes to the scene, and
// withCompositor = false leaves the panel without a compositor while the scene itself still runs.
struct menu_rig {
    explicit menu_rig(bool sized = true, bool withCompositor = true) : scene(sized) {
        SetSkinFolder(SKIN_FOLDER);
        EXPECT_TRUE(host.Create(kHostDialog));
        // At the screen's origin, so that point_at and the wired test can hand screen coordinates
        // to the host as its own.
        host.MoveWindow(0, 0, 1000, 700);
        // Whatever is posted to the list window lands in this target, from which take_all returns
        // it in order of arrival.
        scene.compositor.layerListWindow.store(list.id());
        if (withCompositor) menu.SetCompositor(&scene.compositor);
        menu.SetSettingsDialogs(&dialogs);
        EXPECT_TRUE(menu.Create(IDD_MENU_PANEL, &host));
        pump();
    }
    ~menu_rig() {
        // The panel goes before the host it was created on, and the last pump handles what is
        // still queued while the rig's members exist.
        menu.DestroyWindow();
        host.DestroyWindow();
        pump();
    }
    // Three layers A (top), B, C.
    void add_three() {
        // Added from the bottom up, because each add_top puts its layer above the earlier ones.
        c = scene.add_top(LAYER_KIND_DEVICE, L"C");
        b = scene.add_top(LAYER_KIND_DEVICE, L"B");
        a = scene.add_top(LAYER_KIND_DEVICE, L"A");
        EXPECT_TRUE(scene.settle());
    }
    // Shown for the node with the pointer resting on it, as after a right click, so that its
    // timer keeps it up however slowly the test runs.
    void show(LayerNode* node, int x = kMenuX, int y = kMenuY) {
        menu.SetNode(node);
        menu.ShowForLayer(x, y);
        CRect r;
        menu.GetWindowRect(&r);
        point_at(r.left + 10, r.top + 10);
    }
    // The button's place in the panel's client coordinates, which is what click passes to
    // deliver_mouse for the menu window.
    CRect button_rect(UINT id) const {
        CRect r;
        menu.GetDlgItem(int(id))->GetWindowRect(&r);
        menu.ScreenToClient(&r);
        return r;
    }
    void click(UINT id) {
        const CRect r = button_rect(id);
        const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
        win::deliver_mouse(menu.m_hWnd, {win::mouse_action::press, win::mouse_button::left, x, y});
        win::deliver_mouse(menu.m_hWnd, {win::mouse_action::release, win::mouse_button::left, x, y});
        pump();
    }
    void point_at(int screenX, int screenY) {
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::move, win::mouse_button::none, screenX, screenY});
        pump();
    }
    bool shown() const { return menu.IsWindowVisible() != 0; }

    scene_rig scene;
    win::target list;
    recording_dialogs dialogs;
    Host host;
    CMenuPanel menu;
    LayerNode *a = nullptr, *b = nullptr, *c = nullptr;
};

// The message as the list receives it: the node's address as the first parameter, zero as the
// second.
win::posted_message node_message(unsigned message, LayerNode* node) {
    return {message, reinterpret_cast<intptr_t>(node), 0};
}

// The buttons stand without gaps inside a one-pixel border, each as large as the menu picture.
// With a picture 30 high, the second button would start at y = 31 and the panel of nine would be 9
// * 30 + 2 = 272 high.
TEST(LayerMenu, ButtonsAreStackedInOrderAndThePanelFitsThem) {
    menu_rig rig;
    const UINT order[] = {IDC_MENU_UP,   IDC_MENU_DOWN,          IDC_MENU_TOP,   IDC_MENU_BOTTOM,  IDC_MENU_MAIN,
                          IDC_MENU_ORIGINAL_SIZE, IDC_MENU_RATIO, IDC_MENU_DELETE, IDC_MENU_SETTINGS};
    CImage menu;
    LoadSkinImage(menu, "menu");
    int y = 1;
    for (UINT id : order) {
        EXPECT_EQ(rig.button_rect(id), CRect(1, y, 1 + menu.GetWidth(), y + menu.GetHeight())) << id;
        y += menu.GetHeight();
    }
    CRect panel;
    rig.menu.GetWindowRect(&panel);
    EXPECT_EQ(panel.Width(), menu.GetWidth() + 2);
    EXPECT_EQ(panel.Height(), 9 * menu.GetHeight() + 2);
    // In the panel's client coordinates, five pixels beyond each edge; the pointer test further
    // down walks these edges.
    EXPECT_EQ(rig.menu.HoverRect(), CRect(-5, -5, panel.Width() + 5, panel.Height() + 5));
    EXPECT_FALSE(rig.shown()) << "made hidden";
    EXPECT_NE(rig.menu.GetExStyle() & win::WS_EX_LAYERED, 0u);
    EXPECT_EQ(rig.menu.GetExStyle() & (win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME), 0u);
}

TEST(LayerMenu, ReorderButtonsPostTheirMessageWithTheNodeThenHide) {
    struct button_case {
        UINT id;
        unsigned toList;  // what the list window receives
        names order;
    };
    // From the middle of three layers, one step up and straight to the top give the same order, as
    // do one step down and straight to the bottom. The message the list receives is what tells
    // those commands apart.
    const button_case cases[] = {
        {IDC_MENU_UP, WM_SCENE_UP, {L"B", L"A", L"C"}},
        {IDC_MENU_DOWN, WM_SCENE_DOWN, {L"A", L"C", L"B"}},
        {IDC_MENU_TOP, WM_SCENE_TOP, {L"B", L"A", L"C"}},
        {IDC_MENU_BOTTOM, WM_SCENE_BOTTOM, {L"A", L"C", L"B"}},
        // The scene thread moves the layer down and mirrors that to the list: once.
        {IDC_MENU_MAIN, WM_SCENE_BOTTOM, {L"A", L"C", L"B"}},
    };
    for (const button_case& c : cases) {
        SCOPED_TRACE(c.id);
        // A fresh rig for each case, since the command changes the order that the next case starts
        // from.
        menu_rig rig;
        rig.add_three();
        rig.show(rig.b);
        ASSERT_TRUE(rig.shown());
        rig.click(c.id);
        EXPECT_FALSE(rig.shown());
        // The panel posts to the scene on its own, so the rig's count of posted messages is raised
        // by hand before settling. The main command accounts for two messages, the others for one.
        rig.scene.posted += c.id == IDC_MENU_MAIN ? 2 : 1;
        ASSERT_TRUE(rig.scene.settle_with_marker());
        // Comparing the whole queue also catches a message sent twice or a stray one.
        EXPECT_EQ(rig.list.take_all(), std::vector<win::posted_message>{node_message(c.toList, rig.b)});
        EXPECT_EQ(rig.scene.order(), c.order);
        if (c.id == IDC_MENU_MAIN) {
            EXPECT_EQ(rig.b->layer->rect.get(), (SceneRect{0, 0, 720, 405}));
        }
    }
}

TEST(LayerMenu, DeleteReachesTheListBeforeTheSceneThreadHandsTheNodeBack) {
    menu_rig rig;
    rig.add_three();
    // The target also takes the scene thread's release message, so both messages end in one queue
    // and their order can be compared: the list must drop its row before the node comes back.
    rig.scene.compositor.releaseWindow.store(rig.list.id());
    rig.show(rig.b);
    rig.click(IDC_MENU_DELETE);
    EXPECT_FALSE(rig.shown());
    rig.scene.posted += 1;
    ASSERT_TRUE(rig.scene.settle_with_marker());
    EXPECT_EQ(rig.list.take_all(), (std::vector<win::posted_message>{node_message(WM_SCENE_DELETE, rig.b),
                                                                     node_message(WM_SCENE_RELEASED, rig.b)}));
    EXPECT_EQ(rig.scene.order(), (names{L"A", L"C"}));
    EXPECT_EQ(rig.b->next, nullptr) << "unlinked, not freed";
    // The release message handed the node over to its receiver, here a bare target that frees
    // nothing, so the test has to free it.
    CSceneCompositor::FreeNode(rig.b);
}

TEST(LayerMenu, NothingIsDoneWithoutACompositorOrANode) {
    const UINT buttons[] = {IDC_MENU_UP,     IDC_MENU_DOWN,          IDC_MENU_TOP,   IDC_MENU_BOTTOM,
                            IDC_MENU_MAIN,   IDC_MENU_ORIGINAL_SIZE, IDC_MENU_RATIO, IDC_MENU_DELETE};
    {
        SCOPED_TRACE("no node");
        menu_rig rig;
        rig.add_three();
        // Shown anew for each button, because the click before it hid the panel. A command without
        // a node must still close the panel.
        for (UINT id : buttons) {
            rig.show(nullptr);
            rig.click(id);
            EXPECT_FALSE(rig.shown()) << id;
        }
        const uint64_t before = rig.scene.compositor.HandledMessages();
        ASSERT_TRUE(rig.scene.settle_with_marker());
        // The marker of settle_with_marker is itself one handled message, hence the + 1.
        EXPECT_EQ(rig.scene.compositor.HandledMessages(), before + 1) << "only the marker reached the scene";
        EXPECT_TRUE(rig.list.take_all().empty());
        EXPECT_EQ(rig.scene.order(), (names{L"A", L"B", L"C"}));
    }
    {
        SCOPED_TRACE("no compositor");
        menu_rig rig(true, false);
        rig.add_three();
        const SceneRect before = rig.b->layer->rect.get();
        // A rectangle that neither the main command (0, 0, 720, 405) nor the original size (0, 0,
        // 100, 50) produces, so either of them taking effect would show.
        rig.b->layer->rect.set({1, 2, 3, 4});
        for (UINT id : buttons) {
            rig.show(rig.b);
            rig.click(id);
            EXPECT_FALSE(rig.shown()) << id;
        }
        ASSERT_TRUE(rig.scene.settle_with_marker());
        EXPECT_TRUE(rig.list.take_all().empty());
        EXPECT_EQ(rig.scene.order(), (names{L"A", L"B", L"C"}));
        EXPECT_EQ(rig.b->layer->rect.get(), (SceneRect{1, 2, 3, 4}));
        // The round above clicked the ratio button once, which would have turned 1 into 0.
        EXPECT_EQ(rig.b->layer->keepRatio.load(), 1);
        (void)before;
    }
}

TEST(LayerMenu, OriginalSizeGivesTheDefaultRectangleOfTheCompositorsGeometry) {
    menu_rig rig;
    rig.add_three();
    // Away from the origin and too narrow, so that position and width both have to change; the
    // height is 50 already.
    rig.b->layer->rect.set({10, 10, 50, 50});
    rig.show(rig.b);
    // The rectangle is read below without settling the scene: the command must have set it by the
    // time the click has been pumped.
    rig.click(IDC_MENU_ORIGINAL_SIZE);
    // A 200 x 100 picture on a canvas of scale 2.
    EXPECT_EQ(rig.b->layer->rect.get(), (SceneRect{0, 0, 100, 50}));
    EXPECT_FALSE(rig.shown());
}

// The flag goes from 1 to 0 and back to 1. The button is looked at after a new showing each time,
// because the click hides the panel and the next showing has to bring the button in line with the
// layer.
TEST(LayerMenu, RatioTogglesKeepRatioAndTheButtonShowsIt) {
    menu_rig rig;
    rig.add_three();
    rig.show(rig.b);
    EXPECT_TRUE(rig.menu.RatioButton().m_bSelected);
    rig.click(IDC_MENU_RATIO);
    EXPECT_EQ(rig.b->layer->keepRatio.load(), 0);
    EXPECT_FALSE(rig.shown());
    rig.show(rig.b);
    EXPECT_FALSE(rig.menu.RatioButton().m_bSelected);
    rig.click(IDC_MENU_RATIO);
    EXPECT_EQ(rig.b->layer->keepRatio.load(), 1);
    rig.show(rig.b);
    EXPECT_TRUE(rig.menu.RatioButton().m_bSelected);
}

TEST(LayerMenu, SettingsAreOfferedForPictureAndTextLayersOnly) {
    const std::pair<int, bool> kinds[] = {{LAYER_KIND_SCREEN, false},   {LAYER_KIND_DEVICE, false},
                                          {LAYER_KIND_PICTURE, true},   {LAYER_KIND_PICTURE32, false},
                                          {LAYER_KIND_TEXT, true}};
    // One rig serves all kinds and the panel is not hidden between them, so the settings button
    // has to be switched both on and off for a panel that is already up.
    menu_rig rig;
    for (const auto& [kind, offered] : kinds) {
        LayerNode* node = rig.scene.add_top(kind, L"k");
        ASSERT_TRUE(rig.scene.settle());
        rig.show(node);
        EXPECT_EQ(rig.menu.GetDlgItem(IDC_MENU_SETTINGS)->IsWindowEnabled() != 0, offered) << kind;
        EXPECT_TRUE(rig.shown());
    }
}

// The panel's top-left corner goes to the given point where there is room; otherwise the panel
// flips over so that its bottom-right corner is there. On a screen 1000 wide, a panel 100 wide
// asked for at x = 990 would span 890 to 990, not 990 to 1090.
TEST(LayerMenu, ShownBesideThePointerAndWholeOnTheScreen) {
    menu_rig rig;
    rig.add_three();
    CRect r;
    rig.show(rig.a, kMenuX, kMenuY);
    rig.menu.GetWindowRect(&r);
    EXPECT_EQ(r.left, kMenuX);
    EXPECT_EQ(r.top, kMenuY);
    const win::screen_rect screen = win::current_presenter().screen();
    rig.show(rig.a, screen.right - 10, screen.bottom - 10);
    rig.menu.GetWindowRect(&r);
    EXPECT_EQ(r.right, screen.right - 10) << "to the pointer's left";
    EXPECT_EQ(r.bottom, screen.bottom - 10) << "above the pointer";
}

// The hover rectangle is half open: its left and top edges belong to it, its right and bottom
// edges do not. For a panel from 300 to 400 it runs from 295 to 405, so 295 and 404 keep the panel
// while 294 and 405 hide it.
TEST(LayerMenu, ThePointerWithinFivePixelsOutsideKeepsItShown) {
    menu_rig rig;
    rig.add_three();
    rig.show(rig.a);
    CRect r;
    rig.menu.GetWindowRect(&r);
    const int midX = (r.left + r.right) / 2, midY = (r.top + r.bottom) / 2;
    struct point_case {
        int x, y;
        bool kept;
    };
    const point_case cases[] = {{r.left - 5, midY, true},       {r.left - 6, midY, false},
                                {r.right + 4, midY, true},      {r.right + 5, midY, false},
                                {midX, r.top - 5, true},        {midX, r.top - 6, false},
                                {midX, r.bottom + 4, true},     {midX, r.bottom + 5, false},
                                {midX, midY, true}};
    for (const point_case& c : cases) {
        // A case that hid the panel must not decide the next one, so each starts from a new
        // showing with the pointer inside.
        rig.show(rig.a);
        rig.point_at(c.x, c.y);
        // Sending the timer message runs the pointer test at once, without waiting for the timer
        // to fire.
        rig.menu.SendMessage(win::WM_TIMER, 1, 0);
        EXPECT_EQ(rig.shown(), c.kept) << c.x << ", " << c.y;
    }
    // The timer itself: the pointer far away hides the panel at its next test.
    rig.show(rig.a);
    // Still inside the 1000 x 700 host. No timer message is sent by hand this time, so the hiding
    // has to come from the running timer.
    rig.point_at(900, 650);
    EXPECT_TRUE(pump_until([&] { return !rig.shown(); }, 3000));
}

TEST(LayerMenu, PictureSettingsSetTheTransparency) {
    menu_rig rig;
    // The scene gets the layer through its node; the pointer kept here is for reading alpha
    // afterwards.
    auto* layer = new CPicLayer(L"/pictures/logo.png", SkinPicture("menu"), 128, kFourccRV24);
    LayerNode* node = rig.scene.add_top(LAYER_KIND_PICTURE, L"/pictures/logo.png", layer);
    ASSERT_TRUE(rig.scene.settle());
    // No answer stands for a cancelled dialog: it was opened with the layer's alpha of 128, which
    // must then remain.
    rig.dialogs.pictureAnswer = std::nullopt;
    rig.show(node);
    rig.click(IDC_MENU_SETTINGS);
    ASSERT_EQ(rig.dialogs.openings.size(), 1u);
    EXPECT_EQ(rig.dialogs.openings[0].what, L"picture");
    EXPECT_EQ(rig.dialogs.openings[0].fileName, L"/pictures/logo.png");
    EXPECT_EQ(rig.dialogs.openings[0].alpha, 128);
    // The menu opens the settings without an anchor window, unlike the direct call in the text
    // test below, which passes the host.
    EXPECT_EQ(rig.dialogs.openings[0].anchor, nullptr);
    EXPECT_EQ(layer->alpha.load(), 128) << "cancelled";
    EXPECT_TRUE(rig.shown()) << "the settings leave the panel to its timer";
    rig.dialogs.pictureAnswer = 40;
    // No new showing is needed, as the first click left the panel up and the pointer rests on it.
    rig.click(IDC_MENU_SETTINGS);
    EXPECT_EQ(layer->alpha.load(), 40);
}

// A text layer node in the scene; the scene composes nothing unless sized.
LayerNode* add_text(menu_rig& rig, const std::wstring& text, const TxtStyle& style, bool visible) {
    auto* layer = new CTxtLayer(text, style, kFourccRV24);
    // Rectangle and visibility are set before add_top, while the scene thread cannot yet see the
    // layer.
    layer->rect.set({10, 20, 300, 80});
    layer->visible.store(visible ? 1 : 0);
    LayerNode* node = rig.scene.add_top(LAYER_KIND_TEXT, text, layer);
    EXPECT_TRUE(rig.scene.settle());
    return node;
}

// A text edit does not alter the layer in place: a new layer is built and a message has the scene
// thread put it into the same node. The old rectangle carries over, while visibility does not: the
// old layer is hidden and the new one must be visible.
TEST(LayerSettings, ATextEditBecomesANewVisibleLayerAtTheOldRectangle) {
    menu_rig rig(false);
    TxtStyle oldStyle;
    oldStyle.strFaceName = L"宋体";
    oldStyle.nMoveSpeed = 2;
    LayerNode* node = add_text(rig, L"old words", oldStyle, false);
    // Kept to compare addresses and not followed after the edit, since the replacement takes this
    // layer out of the node.
    CBaseLayer* old = node->layer;
    TxtStyle newStyle;
    newStyle.strFaceName = L"微软雅黑";
    newStyle.bBold = 1;
    newStyle.rgbColor = 0x0000FF;
    rig.dialogs.textAnswer = TextLayerSettings{L"new words", newStyle};
    const LayerSettingsEditing editing{&rig.scene.compositor, &rig.dialogs};
    EXPECT_TRUE(EditLayerSettings(editing, node, &rig.host));
    ASSERT_EQ(rig.dialogs.openings.size(), 1u);
    EXPECT_EQ(rig.dialogs.openings[0].text.text, L"old words");
    EXPECT_EQ(rig.dialogs.openings[0].text.style, oldStyle);
    EXPECT_EQ(rig.dialogs.openings[0].anchor, &rig.host);
    rig.scene.posted += 1;  // the replacement
    ASSERT_TRUE(rig.scene.settle_with_marker());
    ASSERT_NE(node->layer, old);
    auto* edited = dynamic_cast<CTxtLayer*>(node->layer);
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(edited->name, L"new words");
    EXPECT_EQ(edited->Style(), newStyle);
    EXPECT_EQ(edited->rect.get(), (SceneRect{10, 20, 300, 80}));
    // The unsized scene composes nothing, so the mark is read as the replacement left it.
    EXPECT_EQ(edited->dirty.load(), 1);
    EXPECT_EQ(edited->visible.load(), 1);
}

// In each case EditLayerSettings returns false and posts nothing. The third is the subtle one: the
// dialog does bring back a usable text, but its node has left the scene by then, so the answer has
// to be dropped.
TEST(LayerSettings, AnEditThatChangesNothingKeepsTheOldLayer) {
    struct keep_case {
        const char* what;
        std::optional<TextLayerSettings> answer;
        bool deleteMeanwhile;
    };
    const keep_case cases[] = {
        {"cancelled", std::nullopt, false},
        {"empty text", TextLayerSettings{L"", TxtStyle{}}, false},
        {"layer deleted while the dialog was open", TextLayerSettings{L"late", TxtStyle{}}, true},
    };
    for (const keep_case& c : cases) {
        SCOPED_TRACE(c.what);
        menu_rig rig(false);
        LayerNode* node = add_text(rig, L"words", TxtStyle{}, true);
        CBaseLayer* old = node->layer;
        rig.dialogs.textAnswer = c.answer;
        if (c.deleteMeanwhile) {
            // Runs while the dialog counts as open. Settling inside it makes sure that the scene
            // thread has finished the deletion before the answer "late" is returned.
            rig.dialogs.during = [&] {
                rig.scene.post(WM_SCENE_DELETE, node);
                EXPECT_TRUE(rig.scene.settle());
            };
        }
        const LayerSettingsEditing editing{&rig.scene.compositor, &rig.dialogs};
        EXPECT_FALSE(EditLayerSettings(editing, node, nullptr));
        const uint64_t before = rig.scene.compositor.HandledMessages();
        ASSERT_TRUE(rig.scene.settle_with_marker());
        EXPECT_EQ(rig.scene.compositor.HandledMessages(), before + 1) << "no replacement posted";
        // After the deletion the node is no longer the scene's, so it is not looked into.
        if (!c.deleteMeanwhile) {
            EXPECT_EQ(node->layer, old);
            EXPECT_EQ(node->layer->name, L"words");
        }
    }
}

// Three kinds without settings, then a missing compositor, missing dialogs and a missing node,
// each refused with false. The one check at the end covers all six calls: none may have opened a
// dialog.
TEST(LayerSettings, OtherKindsAndMissingPartsOpenNothing) {
    menu_rig rig;
    for (int kind : {int(LAYER_KIND_SCREEN), int(LAYER_KIND_DEVICE), int(LAYER_KIND_PICTURE32)}) {
        LayerNode* node = rig.scene.add_top(kind, L"k");
        ASSERT_TRUE(rig.scene.settle());
        EXPECT_FALSE(EditLayerSettings({&rig.scene.compositor, &rig.dialogs}, node, nullptr)) << kind;
    }
    LayerNode* text = add_text(rig, L"words", TxtStyle{}, true);
    EXPECT_FALSE(EditLayerSettings({nullptr, &rig.dialogs}, text, nullptr));
    EXPECT_FALSE(EditLayerSettings({&rig.scene.compositor, nullptr}, text, nullptr));
    EXPECT_FALSE(EditLayerSettings({&rig.scene.compositor, &rig.dialogs}, nullptr, nullptr));
    EXPECT_TRUE(rig.dialogs.openings.empty());
}

TEST(LayerSettings, TextEditsWhileTheSceneThreadComposesThem) {
    menu_rig rig;  // composing
    LayerNode* node = add_text(rig, L"words 0", TxtStyle{}, true);
    const LayerSettingsEditing editing{&rig.scene.compositor, &rig.dialogs};
    for (int i = 1; i <= 5; ++i) {
        const std::wstring text = L"words " + std::to_wstring(i);
        rig.dialogs.textAnswer = TextLayerSettings{text, TxtStyle{}};
        ASSERT_TRUE(EditLayerSettings(editing, node, nullptr));
        // Read after the edit. A composition may already be under way at this moment, so the wait
        // asks for more than one further: from a count of 7 it lasts until 9, by which time one
        // has run from start to end.
        const uint64_t compositions = rig.scene.compositor.Compositions();
        ASSERT_TRUE(zorv::testing::eventually([&] {
            std::wstring now;
            // The scene thread swaps the node's layer while this test runs, so the name is copied
            // inside the callback instead of being read through a pointer kept outside.
            WithNodeLayer(rig.scene.compositor, node, [&](CBaseLayer& layer) { now = layer.name; });
            return now == text && rig.scene.compositor.Compositions() > compositions + 1;
        }));
    }
}

// The list, the menu and the preview's selection wired as the main window wires them.
struct wired_rig {
    wired_rig() {
        SetSkinFolder(SKIN_FOLDER);
        EXPECT_TRUE(host.Create(kHostDialog));
        host.MoveWindow(0, 0, 1000, 700);
        container.SetRowPanel(&rows);
        rows.Attach(&scene.compositor, &container);
        // Runs when a node is released: the menu forgets it, and the preview drops its selection
        // if it is that very node, so that neither keeps a pointer to a node about to be freed.
        rows.AddReleaseListener([this](LayerNode* node) {
            menu.ForgetNode(node);
            if (scene.preview.selected.load() == node) scene.preview.ClearSelection();
        });
        // Created from the outside in, since the container is the parent of the rows; the
        // destructor goes the other way round.
        EXPECT_TRUE(container.Create(&host));
        EXPECT_TRUE(rows.Create(&container));
        container.SetPlacement(50, kRowPanelWidth, 300);
        menu.SetCompositor(&scene.compositor);
        EXPECT_TRUE(menu.Create(IDD_MENU_PANEL, &host));
        pump();
    }
    ~wired_rig() {
        menu.DestroyWindow();
        rows.DestroyWindow();
        container.DestroyWindow();
        host.DestroyWindow();
        pump();
    }
    scene_rig scene;
    Host host;
    CLayOutPanel container;
    CSceneCtrlPanel rows;
    CMenuPanel menu;
};

// The menu and the preview both hold node A when its row's delete control is pressed. The node
// goes to the scene thread, is unlinked there and comes back to the rows, whose release listener
// must clear both holders. Late mouse, command and timer messages then have to find no node.
TEST(LayerMenu, ALayerDeletedFromItsRowWhileItsMenuIsOpenIsForgottenEverywhereFirst) {
    wired_rig rig;
    LayerNode* b = rig.scene.add_top(LAYER_KIND_DEVICE, L"B");
    rig.rows.InsertLayerRow(b);
    LayerNode* a = rig.scene.add_top(LAYER_KIND_DEVICE, L"A");
    rig.rows.InsertLayerRow(a);
    ASSERT_TRUE(rig.scene.settle());
    // Set by hand, as if the user had picked layer A in the preview.
    rig.scene.preview.selected.store(a);
    rig.menu.SetNode(a);
    rig.menu.ShowForLayer(kMenuX, kMenuY);
    pump();

    // The row's delete control, pressed.
    CLayerCtrlPanel* row = rig.rows.RowOf(a);
    const CRect del = row->ZoneRect(CLayerCtrlPanel::kDelete);
    CRect rowRect;
    row->GetWindowRect(&rowRect);
    // ZoneRect is relative to the row, so the row's window corner is added to get the point on the
    // screen.
    const int x = rowRect.left + (del.left + del.right) / 2, y = rowRect.top + (del.top + del.bottom) / 2;
    win::deliver_mouse(rig.host.m_hWnd, {win::mouse_action::move, win::mouse_button::none, x, y});
    // The press waits until the row itself reports the pointer over its delete zone.
    ASSERT_TRUE(pump_until([&] { return row->HoverZone() == CLayerCtrlPanel::kDelete; }));
    win::deliver_mouse(rig.host.m_hWnd, {win::mouse_action::press, win::mouse_button::left, x, y});
    win::deliver_mouse(rig.host.m_hWnd, {win::mouse_action::release, win::mouse_button::left, x, y});
    pump();
    rig.scene.posted += 1;
    // Settling lets the scene thread unlink the node and hand it back; the pump after it lets this
    // thread handle the release message. The checks below need both, in this order.
    ASSERT_TRUE(rig.scene.settle_with_marker());
    pump();

    EXPECT_FALSE(rig.menu.IsWindowVisible());
    EXPECT_EQ(rig.menu.Node(), nullptr);
    EXPECT_EQ(rig.scene.preview.selected.load(), nullptr);
    EXPECT_EQ(rig.rows.RowOf(a), nullptr);
    EXPECT_EQ(rig.scene.order(), (names{L"B"}));

    // The mouse over where the menu was, and its commands: nothing reaches the freed node.
    win::deliver_mouse(rig.host.m_hWnd, {win::mouse_action::move, win::mouse_button::none, kMenuX + 20, kMenuY + 20});
    win::deliver_mouse(rig.host.m_hWnd, {win::mouse_action::press, win::mouse_button::left, kMenuX + 20, kMenuY + 20});
    win::deliver_mouse(rig.host.m_hWnd, {win::mouse_action::release, win::mouse_button::left, kMenuX + 20, kMenuY + 20});
    pump();
    // Sent straight to the panel, because a hidden window gets no clicks; this way the command
    // handlers themselves meet the empty node.
    for (UINT id : {IDC_MENU_UP, IDC_MENU_ORIGINAL_SIZE, IDC_MENU_RATIO, IDC_MENU_DELETE, IDC_MENU_SETTINGS})
        rig.menu.SendMessage(win::WM_COMMAND, win::make_wparam(id, win::BN_CLICKED), 0);
    rig.menu.SendMessage(win::WM_TIMER, 1, 0);
    const uint64_t before = rig.scene.compositor.HandledMessages();
    ASSERT_TRUE(rig.scene.settle_with_marker());
    EXPECT_EQ(rig.scene.compositor.HandledMessages(), before + 1);
    EXPECT_EQ(rig.scene.order(), (names{L"B"}));
}

}  // namespace
