/*
 * Keeps a scrolling list of layer rows in step with the scene. Messages carrying a node pointer
 * reach CSceneCtrlPanel, which finds the row by that pointer and moves, selects or removes it.
 * Each change in the number of rows goes through SetContentHeight, which decides whether the
 * container shows its bar; in the other direction the slider's value comes back through
 * OnSliderPos to ScrollTo, which shifts the whole row panel. A released node is freed here, after
 * its row and the listeners have let go of it.
 */
#include <algorithm>

#include "brelvantopc/ui/layer_panels.h"

namespace win = platform::window;
using brelvantopc::ui::WM_SLIDER_POS;

namespace {

constexpr COLORREF kContainerBackground = 0x393A3E;
constexpr int kThumbMaxValue = 100;

// Both constructors call this, so the templates exist before either window is created; the static
// local makes the registration run once.
void register_tables() {
    static const bool registered = [] {
        // The slider's 1 by 1 rectangle is a placeholder: OnInitDialog sizes it to the thumb
        // picture.
        RegisterDialogTemplate(IDD_LAYOUT_PANEL,
                               {kRowPanelWidth, 604, win::WS_CHILD, 0, L"", true,
                                {{IDC_LAYOUT_SLIDER, "Button", L"", BS_OWNERDRAW, {0, 0, 1, 1}, true}}});
        RegisterDialogTemplate(IDD_SCENE_CTRL_PANEL, {kRowPanelWidth, 0, win::WS_CHILD, 0, L"", true, {}});
        return true;
    }();
    (void)registered;
}

}  // namespace

// CLayOutPanel

CLayOutPanel::CLayOutPanel(CWnd* parent) : CDialogEx(IDD_LAYOUT_PANEL, parent) {
    register_tables();
    OnMessage(WM_SLIDER_POS, [this](WPARAM, LPARAM value) { return OnSliderPos(value); });
}

CLayOutPanel::~CLayOutPanel() {
    if (IsWindow()) DestroyWindow();
}

BOOL CLayOutPanel::OnInitDialog() {
    CDialogEx::OnInitDialog();
    SetBackgroundColor(kContainerBackground);
    LoadSkinImage(track_, "scrollbar");
    // Loaded before the MoveWindow below, because ThumbWidth() and the slider's height are read
    // from this picture.
    LoadSkinImage(slider_.m_imgThumb, "scrollbarbtn");
    slider_.SubclassDlgItem(IDC_LAYOUT_SLIDER, this);
    slider_.m_bVertical = true;
    slider_.m_bReversed = true;
    slider_.m_nMinValue = 0;
    slider_.m_nMaxValue = kThumbMaxValue;
    slider_.MoveWindow(kRowPanelWidth - ThumbWidth(), 0, ThumbWidth(), slider_.m_imgThumb.GetHeight(), 0);
    slider_.ShowWindow(barShown_ ? win::SW_SHOWNA : win::SW_HIDE);
    return 1;
}

namespace {

void move_panel(CWnd& panel, int x, int y) {
    panel.SetWindowPos(nullptr, x, y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
}

SIZE size_of(const CWnd& panel) {
    CRect r;
    panel.GetWindowRect(&r);
    return SIZE{r.Width(), r.Height()};
}

}  // namespace

void CLayOutPanel::MoveTo(int x, int y) { move_panel(*this, x, y); }
void CLayOutPanel::Show(bool shown) { ShowWindow(shown ? win::SW_SHOWNA : win::SW_HIDE); }
SIZE CLayOutPanel::Size() { return size_of(*this); }
// The cast gives null for another kind of row panel, and the slider then scrolls nothing.
void CLayOutPanel::SetRowPanel(ISceneRowsPanel* rows) { rows_ = dynamic_cast<CSceneCtrlPanel*>(rows); }

// The new height must be stored before SetContentHeight runs at the end, because that call
// compares the rows with ContainerHeight().
void CLayOutPanel::SetPlacement(int y, int width, int height) {
    width_ = width;
    height_ = height;
    MoveWindow(kLayoutPanelX, y, width, height);
    const int thumbHeight = slider_.m_imgThumb.GetHeight();
    strip_ = CRect(kRowPanelWidth - ThumbWidth(), 0, kRowPanelWidth, height);
    // Equal limits pin the thumb horizontally, so it travels only up and down.
    slider_.m_nMinX = slider_.m_nMaxX = kRowPanelWidth - ThumbWidth();
    slider_.m_nMinY = 0;
    // The lowest position of the thumb's top edge: a container 300 high with a thumb of 40 gives
    // 300 - 2 * 20 = 260.
    slider_.m_nMaxY = height - 2 * (thumbHeight / 2);
    // The thumb at the top: the rows start unscrolled in a container of the new height.
    slider_.SetPos(0);
    // The content has not changed; passing its height again works out the bar, width and scroll
    // range for the new container.
    if (rows_ != nullptr) rows_->SetContentHeight(rows_->ContentHeight());
    Invalidate();
}

void CLayOutPanel::ShowScrollBar(bool shown) {
    barShown_ = shown;
    slider_.ShowWindow(shown ? win::SW_SHOWNA : win::SW_HIDE);
    slider_.SetPos(0);
    InvalidateRect(&strip_);
}

// The unsigned cast below turns -1 into a huge number, so one comparison drops it together with
// values above 100.
LRESULT CLayOutPanel::OnSliderPos(LPARAM value) {
    // SetPos reports -1, which is no place to scroll to.
    if (static_cast<unsigned long>(value) <= kThumbMaxValue && rows_ != nullptr) rows_->ScrollTo(int(value));
    return 0;
}

void CLayOutPanel::OnLButtonDown(UINT flags, CPoint p) {
    // A press on the strip beside the thumb jumps the thumb there.
    if (barShown_ && strip_.PtInRect(p)) slider_.MoveThumbTo(p.x, p.y);
    CDialogEx::OnLButtonDown(flags, p);
}

void CLayOutPanel::OnPaint() {
    CPaintDC dc(this);
    if (barShown_ && !track_.IsNull()) track_.BitBlt(dc.m_hDC, strip_.left, strip_.top);
}

// CSceneCtrlPanel

CSceneCtrlPanel::CSceneCtrlPanel(CWnd* parent) : CDialogEx(IDD_SCENE_CTRL_PANEL, parent) {
    register_tables();
    OnNode(WM_SCENE_UP, &CSceneCtrlPanel::MoveRowUp);
    OnNode(WM_SCENE_DOWN, &CSceneCtrlPanel::MoveRowDown);
    OnNode(WM_SCENE_TOP, &CSceneCtrlPanel::MoveRowToTop);
    OnNode(WM_SCENE_BOTTOM, &CSceneCtrlPanel::MoveRowToBottom);
    // WM_SCENE_DELETE takes away only the row; the node itself lives on until WM_SCENE_RELEASED
    // arrives.
    OnNode(WM_SCENE_DELETE, &CSceneCtrlPanel::RemoveLayerRow);
    OnNode(WM_LAYER_SELECTED, &CSceneCtrlPanel::SelectRow);
    OnNode(WM_SCENE_RELEASED, &CSceneCtrlPanel::ReleaseNode);
}

CSceneCtrlPanel::~CSceneCtrlPanel() {
    // Destroyed here, while the object is still a CSceneCtrlPanel, so that its own OnDestroy
    // override can run.
    if (IsWindow()) DestroyWindow();
}

// Wraps a member function as a message handler. The move, select and remove functions only compare
// the pointer with the rows' nodes, so a message about a node without a row does nothing.
void CSceneCtrlPanel::OnNode(UINT message, void (CSceneCtrlPanel::*act)(LayerNode*)) {
    OnMessage(message, [this, act](WPARAM node, LPARAM) {
        if (node != 0) (this->*act)(reinterpret_cast<LayerNode*>(node));
        return LRESULT(0);
    });
}

void CSceneCtrlPanel::MoveTo(int x, int y) { move_panel(*this, x, y); }
void CSceneCtrlPanel::Show(bool shown) { ShowWindow(shown ? win::SW_SHOWNA : win::SW_HIDE); }
SIZE CSceneCtrlPanel::Size() { return size_of(*this); }

void CSceneCtrlPanel::Attach(CSceneCompositor* compositor, ILayoutPanel* layout) {
    SetCompositor(compositor);
    container_ = dynamic_cast<CLayOutPanel*>(layout);
}

void CSceneCtrlPanel::SetCompositor(CSceneCompositor* compositor) {
    editing_.compositor = compositor;
    ServeCompositor();
}

// Called both when the compositor is set and when the window is created, since either may come
// first; the handles are published once both exist.
void CSceneCtrlPanel::ServeCompositor() {
    if (editing_.compositor == nullptr || !IsWindow()) return;
    editing_.compositor->layerListWindow.store(m_hWnd);
    editing_.compositor->releaseWindow.store(m_hWnd);
}

BOOL CSceneCtrlPanel::OnInitDialog() {
    CDialogEx::OnInitDialog();
    SetBackgroundColor(kContainerBackground);
    ServeCompositor();
    return 1;
}

void CSceneCtrlPanel::OnDestroy() {
    if (editing_.compositor != nullptr) {
        win::handle self = m_hWnd;
        // Cleared only if it still names this window, so a panel that has since taken over keeps
        // its place. Withdrawing the handle comes before draining the queue: in the other order, a
        // node posted in between would be left behind.
        editing_.compositor->releaseWindow.compare_exchange_strong(self, win::no_window);
        // A failed exchange writes the value it found into self, so it is set again before the
        // second one.
        self = m_hWnd;
        editing_.compositor->layerListWindow.compare_exchange_strong(self, win::no_window);
    }
    // Nodes handed back but not yet taken: nobody holds them any more.
    win::message m;
    while (win::peek_message(m, m_hWnd, WM_SCENE_RELEASED, WM_SCENE_RELEASED))
        CSceneCompositor::FreeNode(reinterpret_cast<LayerNode*>(m.wparam));
    // The rows' windows go with this one and free themselves.
    rows_.clear();
    CDialogEx::OnDestroy();
}

CLayerCtrlPanel* CSceneCtrlPanel::RowOf(const LayerNode* node) const {
    const int i = IndexOf(node);
    return i < 0 ? nullptr : rows_[std::size_t(i)];
}

// Nodes are matched by address. The -1 for an unknown node is what the callers test before
// touching rows_.
int CSceneCtrlPanel::IndexOf(const LayerNode* node) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i]->Node() == node) return int(i);
    return -1;
}

CLayerCtrlPanel* CSceneCtrlPanel::MakeRow(LayerNode* node) {
    // A node gets at most one row, and none before this panel has a window to be the row's parent.
    if (node == nullptr || IndexOf(node) >= 0 || !IsWindow()) return nullptr;
    // The editing context and preview callback go by address, so dialogs or a callback set later
    // also reach existing rows.
    auto* row = new CLayerCtrlPanel(editing_.compositor, node, &editing_, &previewSelect_);
    if (!row->Create(IDD_LAYER_CTRL_PANEL, this)) {
        delete row;
        return nullptr;
    }
    return row;
}

// Positions are relative to this panel and ignore scrolling, which moves the panel itself.
void CSceneCtrlPanel::PlaceRow(std::size_t i) {
    rows_[i]->SetWindowPos(nullptr, 0, int(i) * kLayerRowHeight, 0, 0,
                           win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
}

void CSceneCtrlPanel::PlaceRowsFrom(std::size_t first) {
    for (std::size_t i = first; i < rows_.size(); ++i) PlaceRow(i);
}

void CSceneCtrlPanel::InsertLayerRow(LayerNode* node) {
    CLayerCtrlPanel* row = MakeRow(node);
    if (row == nullptr) return;
    rows_.insert(rows_.begin(), row);
    // A new first row pushes every other row down one slot.
    PlaceRowsFrom(0);
    row->ShowWindow(win::SW_SHOWNA);
    SetContentHeight(contentHeight_ + kLayerRowHeight);
}

void CSceneCtrlPanel::AppendLayerRow(LayerNode* node) {
    CLayerCtrlPanel* row = MakeRow(node);
    if (row == nullptr) return;
    rows_.push_back(row);
    PlaceRow(rows_.size() - 1);
    SetContentHeight(contentHeight_ + kLayerRowHeight);
    row->ShowWindow(win::SW_SHOWNA);
}

void CSceneCtrlPanel::SetContentHeight(int height) {
    contentHeight_ = height;
    const bool overflows = container_ != nullptr && height > ContainerHeight();
    // Called only on a change, because ShowScrollBar sends the thumb to the top; calling it each
    // time would lose the scroll position whenever a row is added.
    if (container_ != nullptr && overflows != container_->ScrollBarShown()) container_->ShowScrollBar(overflows);
    width_ = overflows ? kRowPanelWidthWithBar : kRowPanelWidth;
    // Ten rows are 340 high; in a container of 300 they overflow by 40, and that is the range.
    scrollRange_ = overflows ? height - ContainerHeight() : 0;
    // The offset follows the thumb (at the top whenever the bar has just shown or hidden).
    ScrollTo(container_ != nullptr ? container_->ThumbValue() : 0);
}

void CSceneCtrlPanel::ScrollTo(int value) {
    // With a range of 40, thumb value 50 gives offset 20, and 100 gives 40, which brings the last
    // row's bottom to the container's bottom.
    scrollOffset_ = value * scrollRange_ / kThumbMaxValue;
    Place();
}

void CSceneCtrlPanel::Place() {
    SetWindowPos(nullptr, 0, -scrollOffset_, width_, contentHeight_, win::SWP_NOZORDER | win::SWP_NOACTIVATE);
}

// Both indices must be valid; the callers check them. Since the row is taken out first, `to` is
// its final index: moving 1 to 3 in A B C D leaves A C D, then A C D B. Rows before the smaller
// index keep their places.
void CSceneCtrlPanel::MoveRow(int from, int to) {
    CLayerCtrlPanel* row = rows_[std::size_t(from)];
    rows_.erase(rows_.begin() + from);
    rows_.insert(rows_.begin() + to, row);
    PlaceRowsFrom(std::size_t(std::min(from, to)));
}

void CSceneCtrlPanel::MoveRowUp(LayerNode* node) {
    // i > 0 rules out both an unknown node (-1) and the row already at the top.
    if (const int i = IndexOf(node); i > 0) MoveRow(i, i - 1);
}

void CSceneCtrlPanel::MoveRowDown(LayerNode* node) {
    if (const int i = IndexOf(node); i >= 0 && i + 1 < int(rows_.size())) MoveRow(i, i + 1);
}

void CSceneCtrlPanel::MoveRowToTop(LayerNode* node) {
    if (const int i = IndexOf(node); i > 0) MoveRow(i, 0);
}

void CSceneCtrlPanel::MoveRowToBottom(LayerNode* node) {
    if (const int i = IndexOf(node); i >= 0 && i + 1 < int(rows_.size())) MoveRow(i, int(rows_.size()) - 1);
}

void CSceneCtrlPanel::RemoveLayerRow(LayerNode* node) {
    const int i = IndexOf(node);
    // Also the normal path when WM_SCENE_DELETE removed the row before ReleaseNode asks for it.
    if (i < 0) return;
    CLayerCtrlPanel* row = rows_[std::size_t(i)];
    row->ShowWindow(win::SW_HIDE);
    // Out of the list before DestroyWindow deletes the object, so rows_ holds no dangling pointer.
    rows_.erase(rows_.begin() + i);
    row->DestroyWindow();  // frees the row
    SetContentHeight(contentHeight_ - kLayerRowHeight);
    PlaceRowsFrom(std::size_t(i));
}

void CSceneCtrlPanel::SelectRow(LayerNode* node) {
    if (IndexOf(node) < 0) return;
    // Visits every row, so the previously active one is switched off in the same pass.
    for (CLayerCtrlPanel* row : rows_) row->SetActive(row->Node() == node);
}

// The order matters: the row and the listeners may still hold the pointer, so FreeNode comes last.
void CSceneCtrlPanel::ReleaseNode(LayerNode* node) {
    RemoveLayerRow(node);
    for (const auto& listener : releaseListeners_) listener(node);
    CSceneCompositor::FreeNode(node);
}
