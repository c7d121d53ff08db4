/*
 * Runs the layer context menu and the editing of picture and text settings. The owner sets the
 * compositor, dialogs and node, then calls ShowForLayer, which refreshes the buttons, places the
 * panel and starts a timer that polls the pointer. Reordering and deleting are only posted, while
 * original size, ratio and transparency are changed directly on the layer under the list's read
 * lock. The panel borrows its node, so ForgetNode has to be called before that node is freed.
 */
#include "brelvantopc/ui/layer_menu_panel.h"

#include <algorithm>
#include <cwchar>
#include <memory>

#include "brelvantopc/core/text_layers.h"
#include "brelvantopc/ui/dialog_parts.h"
#include "brelvantopc/ui/skin_art.h"
#include "platform/text/wide_text.h"

namespace win = platform::window;
namespace gdi = platform::gdi;
using brelvantopc::ui::CImgTxtButton;
using brelvantopc::ui::MakeSkinFont;

namespace {

constexpr COLORREF kMenuBackground = 0x1C92F7;
constexpr UINT_PTR kHideTimer = 1;
// The pointer is polled at this interval, so the panel can stay up for about half a second after
// the pointer leaves.
constexpr UINT kHideTestMs = 500;
constexpr int kHoverMargin = 5;
constexpr int kFontHeight = 16;
constexpr int kLeftTextMargin = 20;
constexpr int kRightTextMargin = 10;

// The buttons from top to bottom.
constexpr UINT kStackOrder[] = {IDC_MENU_UP,     IDC_MENU_DOWN,          IDC_MENU_TOP,
                                IDC_MENU_BOTTOM, IDC_MENU_MAIN,          IDC_MENU_ORIGINAL_SIZE,
                                IDC_MENU_RATIO,  IDC_MENU_DELETE,        IDC_MENU_SETTINGS};

void register_table() {
    static const bool registered = [] {
        DialogTemplate table{120, 240, win::WS_POPUP, win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME, L"", false, {}};
        // The controls come from the same list that StackButtons walks, so a button added to
        // kStackOrder is both created and placed. The 1 by 1 size is replaced once its picture is
        // loaded.
        for (UINT id : kStackOrder) table.controls.push_back({id, "Button", L"", BS_OWNERDRAW, {0, 0, 1, 1}});
        RegisterDialogTemplate(IDD_MENU_PANEL, table);
        return true;
    }();
    (void)registered;
}

// Searches a copy of the node list and only compares addresses, so it may be asked about a node
// that has already been freed.
bool listed(CSceneCompositor& compositor, const LayerNode* node) {
    const std::vector<LayerNode*> nodes = compositor.Nodes();
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

// The cast to CPicLayer relies on the caller having checked node->kind. The values are copied out
// under the lock and the dialog runs without it, so the scene thread is not kept waiting for its
// write lock while the user decides.
bool edit_picture(const LayerSettingsEditing& editing, LayerNode* node, CWnd* anchor) {
    std::wstring fileName;
    int alpha = 255;
    WithNodeLayer(*editing.compositor, node, [&](CBaseLayer& layer) {
        fileName = layer.name;
        alpha = static_cast<CPicLayer&>(layer).alpha.load();
    });
    const std::optional<int> chosen = editing.dialogs->EditPicture(fileName, alpha, anchor);
    // The node may have left the scene while the dialog was open, so its pointer is looked up
    // again before it is used.
    if (!chosen || !listed(*editing.compositor, node)) return false;
    // The dialog's answer is clamped to the alpha range, so 300 is stored as 255.
    WithNodeLayer(*editing.compositor, node,
                  [&](CBaseLayer& layer) { static_cast<CPicLayer&>(layer).alpha.store(std::clamp(*chosen, 0, 255)); });
    return true;
}

// Works on copies as edit_picture does, but builds a whole new layer instead of changing the old
// one. The cast to CTxtLayer relies on the kind checked by EditLayerSettings.
bool edit_text(const LayerSettingsEditing& editing, LayerNode* node, CWnd* anchor) {
    TextLayerSettings current;
    WithNodeLayer(*editing.compositor, node, [&](CBaseLayer& layer) {
        const auto& text = static_cast<const CTxtLayer&>(layer);
        current = {text.name, text.Style()};
    });
    const std::optional<TextLayerSettings> chosen = editing.dialogs->EditText(current, anchor);
    // An empty text has no picture to draw: the old layer stays.
    if (!chosen || chosen->text.empty() || !listed(*editing.compositor, node)) return false;
    auto replacement = std::make_unique<CTxtLayer>(chosen->text, chosen->style, kFourccRV24);
    // The rectangle is read after the dialog has closed, so a move or resize made meanwhile is
    // kept.
    WithNodeLayer(*editing.compositor, node, [&](CBaseLayer& layer) { replacement->rect.set(layer.rect.get()); });
    replacement->dirty.store(1);
    // release() gives up ownership to the compositor; the new layer must not be touched here
    // afterwards.
    editing.compositor->ReplaceLayer(node, replacement.release());
    return true;
}

}  // namespace

void LoadSkinImage(brelvantopc::ui::CImage& image, const char* name) {
    image.Load(platform::widen(SkinFolder() + "/" + name + ".png"));
}

// The kind chosen here is what makes the casts in the two helpers valid, so a new kind needs its
// own case.
bool EditLayerSettings(const LayerSettingsEditing& editing, LayerNode* node, CWnd* anchor) {
    if (editing.compositor == nullptr || editing.dialogs == nullptr || node == nullptr) return false;
    switch (node->kind) {
    case LAYER_KIND_PICTURE: return edit_picture(editing, node, anchor);
    case LAYER_KIND_TEXT: return edit_text(editing, node, anchor);
    default: return false;
    }
}

CMenuPanel::CMenuPanel(CWnd* parent) : CDialogEx(IDD_MENU_PANEL, parent) {
    register_table();
    OnClicked(IDC_MENU_UP, [this] { PostReorder(WM_SCENE_UP, WM_SCENE_UP); });
    OnClicked(IDC_MENU_DOWN, [this] { PostReorder(WM_SCENE_DOWN, WM_SCENE_DOWN); });
    OnClicked(IDC_MENU_TOP, [this] { PostReorder(WM_SCENE_TOP, WM_SCENE_TOP); });
    OnClicked(IDC_MENU_BOTTOM, [this] { PostReorder(WM_SCENE_BOTTOM, WM_SCENE_BOTTOM); });
    // The scene thread mirrors its WM_SCENE_MAIN to the list as WM_SCENE_BOTTOM itself, in step
    // with its own move to the bottom: a second mirror from here could reach the list out of turn.
    OnClicked(IDC_MENU_MAIN, [this] { PostReorder(0, WM_SCENE_MAIN); });
    OnClicked(IDC_MENU_DELETE, [this] { PostReorder(WM_SCENE_DELETE, WM_SCENE_DELETE); });
    OnClicked(IDC_MENU_ORIGINAL_SIZE, [this] { OnOriginalSize(); });
    OnClicked(IDC_MENU_RATIO, [this] { OnRatio(); });
    OnClicked(IDC_MENU_SETTINGS, [this] { OnSettings(); });
}

// The window goes first, because its buttons still use font_ until they are destroyed.
CMenuPanel::~CMenuPanel() {
    if (IsWindow()) DestroyWindow();
    if (font_ != nullptr) gdi::DeleteObject(font_);
}

BOOL CMenuPanel::OnInitDialog() {
    CDialogEx::OnInitDialog();
    // The first argument is removed and the second added. The layered style must be in place
    // before the next call, which sets the window fully opaque; a layered window does not show
    // until its attributes are set.
    ModifyStyleEx(win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME, win::WS_EX_LAYERED);
    SetLayeredWindowAttributes(0, 255, win::LWA_ALPHA);
    SetBackgroundColor(kMenuBackground);
    // Made before any button is set up: all nine share this one font, which the panel owns.
    font_ = MakeSkinFont(kFontHeight);
    SetUpButton(up_, IDC_MENU_UP, L"上移一层");
    SetUpButton(down_, IDC_MENU_DOWN, L"下移一层");
    SetUpButton(top_, IDC_MENU_TOP, L"置于顶层");
    SetUpButton(bottom_, IDC_MENU_BOTTOM, L"置于底层");
    SetUpButton(main_, IDC_MENU_MAIN, L"作为主屏");
    SetUpButton(originalSize_, IDC_MENU_ORIGINAL_SIZE, L"原始尺寸");
    SetUpButton(delete_, IDC_MENU_DELETE, L"删除");
    SetUpButton(settings_, IDC_MENU_SETTINGS, L"设置");
    // Set up by hand because it takes a second pair of pictures, which SetUpButton does not load.
    ratio_.SubclassDlgItem(IDC_MENU_RATIO, this);
    LoadSkinImage(ratio_.m_imgNormal, "menu");
    LoadSkinImage(ratio_.m_imgHover, "menu_o");
    LoadSkinImage(ratio_.m_imgSecondNormal, "menu_s");
    LoadSkinImage(ratio_.m_imgSecondHover, "menu_s_o");
    ratio_.SetFont(font_, 0);
    ratio_.m_nLeftMargin = kLeftTextMargin;
    ratio_.m_nRightMargin = kRightTextMargin;
    ratio_.SetText(L"原始比例");
    ratio_.MoveWindow(0, 0, ratio_.m_imgNormal.GetWidth(), ratio_.m_imgNormal.GetHeight(), 0);
    // Must follow the set-up of all the buttons, since it stacks them by the sizes their pictures
    // gave them.
    StackButtons();
    return 1;
}

void CMenuPanel::SetUpButton(CImgTxtButton& button, UINT id, const wchar_t* text) {
    button.SubclassDlgItem(id, this);
    LoadSkinImage(button.m_imgNormal, "menu");
    LoadSkinImage(button.m_imgHover, "menu_o");
    button.SetFont(font_, 0);
    button.m_nLeftMargin = kLeftTextMargin;
    button.m_nRightMargin = kRightTextMargin;
    button.SetText(text);
    button.MoveWindow(0, 0, button.m_imgNormal.GetWidth(), button.m_imgNormal.GetHeight(), 0);
}

// Leaves a border of one pixel all round. Nine buttons of 120 by 30 end at y = 271, so the panel
// is 122 by 272 and the hover rectangle runs from (-5, -5) to (127, 277).
void CMenuPanel::StackButtons() {
    int y = 1;
    for (UINT id : kStackOrder) {
        CWnd* button = GetDlgItem(int(id));
        CRect r;
        // These are screen coordinates, so only the width and height are used.
        button->GetWindowRect(&r);
        button->MoveWindow(1, y, r.Width(), r.Height(), 0);
        y += r.Height();
    }
    CRect topButton;
    top_.GetWindowRect(&topButton);
    const int width = topButton.Width() + 2;
    const int height = y + 1;
    SetWindowPos(nullptr, 0, 0, width, height, win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
    hoverRect_ = CRect(-kHoverMargin, -kHoverMargin, width + kHoverMargin, height + kHoverMargin);
}

// The ratio mark and the settings button are brought up to date at each showing, as the panel is
// reused for different layers.
void CMenuPanel::ShowForLayer(int screenX, int screenY) {
    if (node_ != nullptr) {
        if (editing_.compositor != nullptr)
            WithNodeLayer(*editing_.compositor, node_,
                          [this](CBaseLayer& layer) { ratio_.m_bSelected = layer.keepRatio.load() != 0; });
        ratio_.Invalidate(0);
        // The same two kinds that EditLayerSettings handles.
        settings_.EnableWindow(node_->kind == LAYER_KIND_PICTURE || node_->kind == LAYER_KIND_TEXT);
    }
    // Beside the pointer and whole on the screen: flipped to the pointer's other side where the
    // panel would cross the screen's right or bottom edge.
    CRect r;
    GetWindowRect(&r);
    const win::screen_rect screen = win::current_presenter().screen();
    int x = screenX;
    int y = screenY;
    // With a screen 1920 wide starting at 0 and a panel of 122, a pointer at x = 1850 would need
    // 1972, so x becomes 1728. If the flip would cross the opposite edge, the position stays as it
    // is.
    if (x + r.Width() > screen.right && x - r.Width() >= screen.left) x -= r.Width();
    if (y + r.Height() > screen.bottom && y - r.Height() >= screen.top) y -= r.Height();
    SetWindowPos(nullptr, x, y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
    // Shown without being activated, so the window in use keeps the focus.
    ShowWindow(win::SW_SHOWNA);
    // Setting a timer id that is already running restarts it, so showing the panel again gives a
    // full interval.
    SetTimer(kHideTimer, kHideTestMs);
}

void CMenuPanel::Hide() {
    ShowWindow(win::SW_HIDE);
    KillTimer(kHideTimer);
}

void CMenuPanel::ForgetNode(LayerNode* node) {
    // Another node's removal leaves the panel alone.
    if (node == nullptr || node != node_) return;
    node_ = nullptr;
    Hide();
}

void CMenuPanel::OnTimer(UINT_PTR id) {
    if (id != kHideTimer) {
        CDialogEx::OnTimer(id);
        return;
    }
    const win::point pointer = win::get_cursor_pos();
    CPoint p{pointer.x, pointer.y};
    // hoverRect_ is in client coordinates, with negative values for the margin to the left and
    // above, so the pointer is converted before the test.
    ScreenToClient(&p);
    if (!hoverRect_.PtInRect(p)) Hide();
}

void CMenuPanel::PostReorder(UINT listMessage, UINT sceneMessage) {
    if (CanAct()) {
        // The node travels as a plain integer, and the receivers turn it back into a pointer.
        const auto node = reinterpret_cast<intptr_t>(node_);
        if (listMessage != 0) win::post_message(editing_.compositor->layerListWindow.load(), listMessage, node, 0);
        editing_.compositor->PostToScene(sceneMessage, node, 0);
    }
    // Hides even when there was nothing to act on, so a click on these entries closes the menu in
    // either case.
    Hide();
}

void CMenuPanel::OnOriginalSize() {
    if (CanAct()) {
        CSceneCompositor& c = *editing_.compositor;
        // The layer lays itself out again from the current canvas and preview sizes and the scale,
        // replacing the rectangle the user had given it.
        WithNodeLayer(c, node_, [&c](CBaseLayer& layer) {
            layer.InitRect(c.canvasWidth.load(), c.canvasHeight.load(), c.previewWidth.load(), c.previewHeight.load(),
                           c.scale.load());
        });
    }
    Hide();
}

void CMenuPanel::OnRatio() {
    if (CanAct()) {
        // Any non-zero value becomes 0 and 0 becomes 1. The button's own mark is not changed here;
        // the next ShowForLayer reads it from the layer.
        WithNodeLayer(*editing_.compositor, node_,
                      [](CBaseLayer& layer) { layer.keepRatio.store(layer.keepRatio.load() != 0 ? 0 : 1); });
    }
    Hide();
}

// No CanAct() test is needed, as EditLayerSettings itself returns on a null compositor, dialogs or
// node.
void CMenuPanel::OnSettings() {
    // The panel stays up; its timer hides it once the pointer has gone.
    EditLayerSettings(editing_, node_, nullptr);
}
