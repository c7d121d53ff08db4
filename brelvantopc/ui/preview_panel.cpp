/*
 * Hosts the preview window and turns mouse input into selecting, moving and resizing layers.
 * InitPreview opens the window on first use, and OnInitDialog then builds the renderer and
 * publishes it through an atomic pointer, which the drawing and selection calls load and test for
 * null. A press picks the layer and the drag mode, moves apply pointer deltas in that mode, and
 * hovering over the selected layer refreshes the mode and its cursor. Deleted nodes are dropped
 * from the selection and the menu before they are freed.
 */
#include "brelvantopc/ui/preview_panel.h"

#include "brelvantopc/ui/layer_panels.h"

namespace win = platform::window;

namespace {

constexpr int kHandleSize = 8;
constexpr int kMoveMargin = 10;

// The static's initializer runs once however many panels are made. The constructor calls this so
// that the template is known before Create asks for it.
void register_table() {
    static const bool registered = [] {
        // Hidden until the scene's first placement sizes and shows it.
        RegisterDialogTemplate(IDD_PREVIEW_PANEL, {720, 405, win::WS_CHILD, 0, L"", false, {}});
        return true;
    }();
    (void)registered;
}

struct zone {
    int left, top, right, bottom;
    int mode;
};

bool contains(const zone& z, int x, int y) { return x >= z.left && x < z.right && y >= z.top && y < z.bottom; }

// Equality rather than a bit test: a press with Ctrl, Shift or a second button held matches
// nothing and starts no drag.
bool exactly(UINT flags, UINT wanted) { return flags == wanted; }

}  // namespace

// For a rectangle (0, 0, 100, 50) the left corner zones cover x 1 to 8 and the top edge starts at
// x 10. So (5, 5) gives kDragTopLeft, (50, 5) kDragTop and (95, 25) kDragRight, while (9, 5) falls
// in the gap and gives kDragNone.
int HandleZoneAt(const SceneRect& r, int x, int y) {
    const int l = r.left, t = r.top, rr = r.right, b = r.bottom;
    const int near = 1, far = near + kHandleSize, inner = kMoveMargin;
    const zone zones[] = {
        {l + near, t + near, l + far, t + far, kDragTopLeft},
        {l + inner, t + near, rr - inner, t + far, kDragTop},
        {rr - far, t + near, rr - near, t + far, kDragTopRight},
        {l + near, t + inner, l + far, b - inner, kDragLeft},
        {l + inner, t + inner, rr - inner, b - inner, kDragNone},
        {rr - far, t + inner, rr - near, b - inner, kDragRight},
        {l + near, b - far, l + far, b - near, kDragBottomLeft},
        {l + inner, b - far, rr - inner, b - near, kDragBottom},
        {rr - far, b - far, rr - near, b - near, kDragBottomRight},
    };
    for (const zone& z : zones)
        if (contains(z, x, y)) return z.mode;
    return kDragNone;
}

// Right and bottom are excluded: (0, 0, 100, 50) gives x 10 to 89 and y 10 to 39. A rectangle 20
// or less wide or high has no move area.
bool InMoveArea(const SceneRect& r, int x, int y) {
    return contains({r.left + kMoveMargin, r.top + kMoveMargin, r.right - kMoveMargin, r.bottom - kMoveMargin, 0}, x, y);
}

std::optional<win::cursor_shape> DragCursor(int mode) {
    switch (mode) {
        case kDragMove: return win::cursor_shape::size_all;
        case kDragLeft:
        case kDragRight: return win::cursor_shape::size_we;
        case kDragTopLeft:
        case kDragBottomRight: return win::cursor_shape::size_nwse;
        case kDragTop:
        case kDragBottom: return win::cursor_shape::size_ns;
        case kDragTopRight:
        case kDragBottomLeft: return win::cursor_shape::size_nesw;
        default: return std::nullopt;
    }
}

// The constructing thread is recorded as the UI thread, and Open refuses to make the window on
// another one.
CPreviewPanel::CPreviewPanel(CWnd* mainWindow, PreviewDisplayMaker makeDisplay,
                             std::function<CSceneCompositor*()> compositorOf, ILayerSettingsDialogs* dialogs)
    : CDialogEx(IDD_PREVIEW_PANEL, mainWindow), mainWindow_(mainWindow), makeDisplay_(std::move(makeDisplay)),
      compositorOf_(std::move(compositorOf)), dialogs_(dialogs), uiThread_(win::current_thread_id()) {
    register_table();
    SetBackgroundColor(0, 0);
    OnMessage(WM_PREVIEW_PLACE, [this](WPARAM wparam, LPARAM lparam) {
        Place(PanelPlacementOf({WM_PREVIEW_PLACE, wparam, lparam}));
        return LRESULT(0);
    });
    OnMessage(WM_SCENE_RELEASED, [this](WPARAM node, LPARAM) {
        ReleaseNode(reinterpret_cast<LayerNode*>(node));
        return LRESULT(0);
    });
}

// The scene side first (its display surfaces, converters and pictures), then the menu, then the
// window.
CPreviewPanel::~CPreviewPanel() {
    // The pointer is withdrawn before the renderer is freed, so the OnDestroy and ForgetNode paths
    // find null from here on. The window is destroyed here, not left to the base destructor,
    // because this class's OnDestroy can only run while the object is still a CPreviewPanel.
    renderer_.store(nullptr, std::memory_order_release);
    ownedRenderer_.reset();
    if (menu_.IsWindow()) menu_.DestroyWindow();
    if (IsWindow()) DestroyWindow();
}

bool CPreviewPanel::Open() {
    // The scene thread's InitPreview (a resize) never makes the window.
    if (win::current_thread_id() != uiThread_) return false;
    if (IsWindow()) return true;
    if (mainWindow_ == nullptr || !mainWindow_->IsWindow()) return false;
    // Must be set before Create, since OnInitDialog runs inside it and passes the compositor to
    // the renderer and the menu.
    compositor_ = compositorOf_ ? compositorOf_() : nullptr;
    return Create(IDD_PREVIEW_PANEL, mainWindow_) != 0;
}

BOOL CPreviewPanel::OnInitDialog() {
    CDialogEx::OnInitDialog();
    auto renderer = std::make_unique<CBGPanel>(makeDisplay_, m_hWnd, m_hWnd);
    renderer->compositor.store(compositor_);
    ownedRenderer_ = std::move(renderer);
    // Published last: the release store pairs with the acquire load in Renderer(), so a thread
    // that sees the pointer also sees the compositor stored in it.
    renderer_.store(ownedRenderer_.get(), std::memory_order_release);
    menu_.SetCompositor(compositor_);
    menu_.SetSettingsDialogs(dialogs_);
    menu_.Create(IDD_MENU_PANEL, this);
    LinkLayerList();
    return 1;
}

void CPreviewPanel::LinkLayerList() {
    if (compositor_ == nullptr) return;
    auto* rows = dynamic_cast<CSceneCtrlPanel*>(CWnd::FromHandle(compositor_->layerListWindow.load()));
    if (rows != nullptr) {
        rows->AddReleaseListener([this](LayerNode* node) { ForgetNode(node); });
        rows->SetPreviewSelect([this](LayerNode* node) { Select(node); });
        return;
    }
    win::handle none = win::no_window;
    // Claims the role only if no window holds it yet. releasesHere_ remembers whether the claim
    // succeeded, and so whether OnDestroy has queued nodes to free.
    releasesHere_ = compositor_->releaseWindow.compare_exchange_strong(none, m_hWnd);
}

void CPreviewPanel::OnDestroy() {
    // The scene may be gone by now: it is left naming this window, whose posts are refused from
    // now on, so it frees what it deletes itself.
    if (releasesHere_) {
        // Nodes handed back but not yet taken: nothing here refers to them any more.
        win::message m;
        while (win::peek_message(m, m_hWnd, WM_SCENE_RELEASED, WM_SCENE_RELEASED))
            CSceneCompositor::FreeNode(reinterpret_cast<LayerNode*>(m.wparam));
        releasesHere_ = false;
    }
    CDialogEx::OnDestroy();
}

void CPreviewPanel::ReleaseNode(LayerNode* node) {
    if (node == nullptr) return;
    // The order matters: the selection and the menu may still hold this pointer, so they let go
    // before the memory is freed.
    ForgetNode(node);
    CSceneCompositor::FreeNode(node);
}

void CPreviewPanel::Place(const PanelPlacement& place) {
    SetWindowPos(nullptr, place.x, place.y, place.width, place.height,
                 win::SWP_NOZORDER | win::SWP_NOACTIVATE | win::SWP_SHOWWINDOW);
}

void CPreviewPanel::InitPreview(int canvasWidth, int canvasHeight, int previewWidth, int previewHeight, uint32_t fourcc,
                                int panelX, int panelY) {
    // On a thread other than the UI thread Open returns false, the renderer stays null and the
    // call does nothing. Once the window exists, the call goes straight to the renderer from
    // whichever thread makes it.
    if (Renderer() == nullptr) Open();
    CBGPanel* renderer = Renderer();
    if (renderer != nullptr)
        renderer->InitPreview(canvasWidth, canvasHeight, previewWidth, previewHeight, fourcc, panelX, panelY);
}

void CPreviewPanel::DrawPreview(const av_picture* canvas) {
    CBGPanel* renderer = Renderer();
    if (renderer != nullptr) renderer->DrawPreview(canvas);
}

LayerNode* CPreviewPanel::SelectedNode() {
    CBGPanel* renderer = Renderer();
    return renderer != nullptr ? renderer->SelectedNode() : nullptr;
}

void CPreviewPanel::ClearSelection() {
    CBGPanel* renderer = Renderer();
    if (renderer != nullptr) renderer->ClearSelection();
}

void CPreviewPanel::Select(LayerNode* node) {
    CBGPanel* renderer = Renderer();
    if (renderer != nullptr) renderer->SelectNode(node);
}

void CPreviewPanel::ForgetNode(LayerNode* node) {
    if (node == nullptr) return;
    CBGPanel* renderer = Renderer();
    if (renderer != nullptr) {
        LayerNode* held = node;
        // Clears the selection only if it is still this node, so a different layer selected in the
        // meantime stays selected. The exchange overwrites `held` when it fails, hence the copy.
        renderer->selectedNode.compare_exchange_strong(held, nullptr, std::memory_order_acq_rel);
    }
    if (menu_.IsWindow()) menu_.ForgetNode(node);
}

std::optional<SceneRect> CPreviewPanel::SelectedRect() {
    LayerNode* node = SelectedNode();
    if (node == nullptr || compositor_ == nullptr) return std::nullopt;
    std::optional<SceneRect> rect;
    WithNodeLayer(*compositor_, node, [&](CBaseLayer& layer) { rect = layer.rect.get(); });
    return rect;
}

// Also changes the selection: a point over no layer passes null to Select.
LayerNode* CPreviewPanel::HitTest(CPoint p) {
    LayerNode* hit = compositor_ != nullptr ? compositor_->HitTest(p.x, p.y) : nullptr;
    Select(hit);
    return hit;
}

// The arrow is restored only when a mode with a cursor of its own ends; going from none to none
// leaves the cursor alone.
void CPreviewPanel::SetDragMode(int mode) {
    const int previous = dragMode_;
    dragMode_ = mode;
    // The cursor tells the new mode at once rather than at the pointer's next message.
    if (const std::optional<win::cursor_shape> cursor = DragCursor(mode))
        win::set_cursor(*cursor);
    else if (DragCursor(previous))
        win::set_cursor(win::cursor_shape::arrow);
}

void CPreviewPanel::OnLButtonDown(UINT flags, CPoint p) {
    if (exactly(flags, win::MK_LBUTTON)) {
        int mode = kDragNone;
        if (HitTest(p) != nullptr) {
            // The handle is the hit layer's, whichever layer the pointer rested on before.
            const std::optional<SceneRect> r = SelectedRect();
            if (r) mode = InMoveArea(*r, p.x, p.y) ? kDragMove : HandleZoneAt(*r, p.x, p.y);
        }
        SetDragMode(mode);
        // The origin for the first delta in OnMouseMove, set even when no layer was hit.
        last_ = p;
    }
    CDialogEx::OnLButtonDown(flags, p);
}

void CPreviewPanel::OnMouseMove(UINT flags, CPoint p) {
    LayerNode* node = SelectedNode();
    if (exactly(flags, win::MK_LBUTTON)) {
        if (node == nullptr) {
            SetDragMode(kDragNone);
        } else {
            // Deltas run from the previous message, not from the press: a press at (100, 80) and a
            // move to (103, 78) give dx 3 and dy -2, and the next move counts from (103, 78).
            const int dx = p.x - last_.x, dy = p.y - last_.y;
            last_ = p;
            const int mode = dragMode_;
            if (mode != kDragNone && compositor_ != nullptr)
                WithNodeLayer(*compositor_, node, [&](CBaseLayer& layer) { layer.MoveResize(mode, dx, dy); });
        }
    } else if (exactly(flags, 0)) {
        // With no button down the mode only previews which handle a press would take. HandleZoneAt
        // has no move zone, so hovering inside the layer gives kDragNone and not kDragMove.
        const std::optional<SceneRect> r = SelectedRect();
        if (r) SetDragMode(HandleZoneAt(*r, p.x, p.y));
    }
    CDialogEx::OnMouseMove(flags, p);
}

BOOL CPreviewPanel::OnSetCursor(CWnd* window, UINT hitTest, UINT message) {
    const std::optional<win::cursor_shape> cursor = DragCursor(dragMode_);
    if (!cursor) return CDialogEx::OnSetCursor(window, hitTest, message);
    win::set_cursor(*cursor);
    // Returning nonzero ends the processing, so the default handler does not put the window's own
    // cursor back.
    return 1;
}

void CPreviewPanel::OnLButtonUp(UINT flags, CPoint p) {
    // A resize mode stays until the pointer moves without a button.
    if (dragMode_ == kDragMove) SetDragMode(kDragNone);
    CDialogEx::OnLButtonUp(flags, p);
}

void CPreviewPanel::OnRButtonDown(UINT flags, CPoint p) {
    if (exactly(flags, win::MK_RBUTTON) && menu_.IsWindow()) {
        LayerNode* hit = HitTest(p);
        if (hit != nullptr) {
            CPoint screen = p;
            // The menu is placed in screen coordinates, while the hit test above needs the client
            // point. The node is set before the menu is shown for it.
            ClientToScreen(&screen);
            menu_.SetNode(hit);
            menu_.ShowForLayer(screen.x, screen.y);
        } else {
            menu_.Hide();
        }
    }
    CDialogEx::OnRButtonDown(flags, p);
}
