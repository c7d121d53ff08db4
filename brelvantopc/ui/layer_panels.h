// The layer list of the main window's right area: a fixed container with a vertical scroll bar
// (CLayOutPanel), the panel of rows inside it that moves up to scroll (CSceneCtrlPanel), and one row
// per layer, top layer first (CLayerCtrlPanel), offering visibility, up, down, edit and delete.
// The rows follow the scene by the messages its posters send to both the list and the scene
// thread. UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/ui/layer_menu_panel.h"
#include "brelvantopc/ui/panel_interfaces.h"
#include "brelvantopc/ui/skinned_controls.h"

inline constexpr UINT IDD_LAYER_CTRL_PANEL = 151;
inline constexpr UINT IDC_LAYOUT_SLIDER = 1069;

inline constexpr int kLayerRowHeight = 34;
inline constexpr int kRowPanelWidth = 234;
inline constexpr int kRowPanelWidthWithBar = 225;
inline constexpr int kLayoutPanelX = 723;

class CSceneCtrlPanel;

// The container: background 0x393A3E, the scroll strip at its right edge with a reversed vertical
// slider (0 at the top, 100 at the bottom) whose value scrolls the rows.
class CLayOutPanel : public CDialogEx, public ILayoutPanel {
public:
    explicit CLayOutPanel(CWnd* parent = nullptr);
    ~CLayOutPanel() override;

    using CDialogEx::Create;
    bool Create(CWnd* parent) override { return CDialogEx::Create(IDD_LAYOUT_PANEL, parent) != 0; }
    CWnd* Window() override { return this; }
    void MoveTo(int x, int y) override;
    void Show(bool shown) override;
    SIZE Size() override;

    // A CSceneCtrlPanel; any other row panel is ignored.
    void SetRowPanel(ISceneRowsPanel* rows) override;
    // Places the container at (723, y) and lays the strip and the slider's track out for that
    // height; the rows' bar is worked out again for it, with the thumb and the rows at the top.
    void SetPlacement(int y, int width, int height) override;
    // Shows or hides the bar; either way the thumb goes to the top and the strip is repainted.
    void ShowScrollBar(bool shown);
    bool ScrollBarShown() const { return barShown_; }
    int ContainerHeight() const { return height_; }
    const CRect& ScrollStrip() const { return strip_; }
    // The thumb's value, 0 (top) to 100 (bottom).
    int ThumbValue() const { return slider_.GetPos(); }
    brelvantopc::ui::CSliderButton& Slider() { return slider_; }

protected:
    BOOL OnInitDialog() override;
    void OnPaint() override;
    void OnLButtonDown(UINT flags, CPoint p) override;

private:
    LRESULT OnSliderPos(LPARAM value);
    int ThumbWidth() const { return slider_.m_imgThumb.GetWidth(); }

    brelvantopc::ui::CImage track_;
    brelvantopc::ui::CSliderButton slider_{this};
    CRect strip_;
    bool barShown_ = false;
    int width_ = 0;
    int height_ = 0;
    CSceneCtrlPanel* rows_ = nullptr;
};

class CLayerCtrlPanel;

// The rows, 34 pixels each, 234 wide (225 while the bar shows), moved up by the scroll offset.
// It is also the window the scene hands deleted nodes back to (WM_SCENE_RELEASED): every holder
// of the node forgets it there before it is freed.
class CSceneCtrlPanel : public CDialogEx, public ISceneRowsPanel {
public:
    explicit CSceneCtrlPanel(CWnd* parent = nullptr);
    ~CSceneCtrlPanel() override;

    using CDialogEx::Create;
    bool Create(CWnd* parent) override { return CDialogEx::Create(IDD_SCENE_CTRL_PANEL, parent) != 0; }
    CWnd* Window() override { return this; }
    void MoveTo(int x, int y) override;
    void Show(bool shown) override;
    SIZE Size() override;
    // The layout panel must be a CLayOutPanel to scroll the rows.
    void Attach(CSceneCompositor* compositor, ILayoutPanel* layout) override;
    void AppendRow(LayerNode* node) override { AppendLayerRow(node); }

    // Once its window exists, this panel is the scene's layer list window and the window the
    // scene hands its deleted nodes back to.
    void SetCompositor(CSceneCompositor* compositor);
    void SetContainer(CLayOutPanel* container) { container_ = container; }
    void SetSettingsDialogs(ILayerSettingsDialogs* dialogs) { editing_.dialogs = dialogs; }
    // What a double click on a row's title does to the preview's selection.
    void SetPreviewSelect(std::function<void(LayerNode*)> select) { previewSelect_ = std::move(select); }
    // Called with each deleted node on the UI thread before it is freed (selection, menu).
    void AddReleaseListener(std::function<void(LayerNode*)> listener) { releaseListeners_.push_back(std::move(listener)); }

    // A row for a new layer at the top, or for a restored layer at the end.
    void InsertLayerRow(LayerNode* node) override;
    void AppendLayerRow(LayerNode* node);
    void SetContentHeight(int height);
    // Scroll to a thumb value of 0-100.
    void ScrollTo(int value);

    int ContentHeight() const { return contentHeight_; }
    int ScrollOffset() const { return scrollOffset_; }
    int ScrollRange() const { return scrollRange_; }
    int Width() const { return width_; }
    const std::vector<CLayerCtrlPanel*>& Rows() const { return rows_; }
    CLayerCtrlPanel* RowOf(const LayerNode* node) const;

protected:
    BOOL OnInitDialog() override;
    void OnDestroy() override;

private:
    void ServeCompositor();
    CLayerCtrlPanel* MakeRow(LayerNode* node);
    int IndexOf(const LayerNode* node) const;
    // Row i to its slot (y = 34 × i).
    void PlaceRow(std::size_t i);
    void PlaceRowsFrom(std::size_t first);
    void MoveRow(int from, int to);
    void MoveRowUp(LayerNode* node);
    void MoveRowDown(LayerNode* node);
    void MoveRowToTop(LayerNode* node);
    void MoveRowToBottom(LayerNode* node);
    void RemoveLayerRow(LayerNode* node);
    void SelectRow(LayerNode* node);
    void ReleaseNode(LayerNode* node);
    void Place();
    int ContainerHeight() const { return container_ != nullptr ? container_->ContainerHeight() : 0; }
    // Handles a message about a node (wParam); 0 is ignored.
    void OnNode(UINT message, void (CSceneCtrlPanel::*act)(LayerNode*));

    LayerSettingsEditing editing_;
    CLayOutPanel* container_ = nullptr;
    std::vector<CLayerCtrlPanel*> rows_;  // windows that free themselves once destroyed
    std::function<void(LayerNode*)> previewSelect_;
    std::vector<std::function<void(LayerNode*)>> releaseListeners_;
    int scrollOffset_ = 0;
    int contentHeight_ = 0;
    int width_ = kRowPanelWidth;
    int scrollRange_ = 0;
};

// One row. Its zones come from the picture sizes: 1 eye, 2 title, 3 up, 4 down, 5 edit, 6 delete.
// A press acts on the zone last hovered (hover after 10 ms of rest), not on the point.
class CLayerCtrlPanel : public CDialogEx {
public:
    enum Zone { kNone = 0, kEye, kTitle, kUp, kDown, kEdit, kDelete, kZoneCount };

    // Borrowed: the compositor, the node, the editing context and the preview selection.
    CLayerCtrlPanel(CSceneCompositor* compositor, LayerNode* node, const LayerSettingsEditing* editing,
                    const std::function<void(LayerNode*)>* previewSelect);

    LayerNode* Node() const { return node_; }
    const std::wstring& Title() const { return title_; }
    int HoverZone() const { return hoverZone_; }
    bool EyeOpen() const { return eye_; }
    bool Active() const { return active_; }
    // Sets the active flag; repaints when it changed.
    void SetActive(bool active);
    const CRect& ZoneRect(int zone) const { return zones_[zone]; }

protected:
    BOOL OnInitDialog() override;
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return 1; }
    void OnMouseMove(UINT flags, CPoint p) override;
    void OnMouseHover(UINT flags, CPoint p) override;
    void OnMouseLeave() override;
    void OnLButtonDown(UINT flags, CPoint p) override;
    void OnLButtonDblClk(UINT flags, CPoint p) override;
    void PostNcDestroy() override { delete this; }

private:
    friend class CSceneCtrlPanel;  // frees a row whose window could not be made
    ~CLayerCtrlPanel() override;
    void LoadPictures();
    void LayOutZones();
    void SetHoverZone(int zone);
    void ToggleEye();
    bool EditableKind() const { return node_->kind == LAYER_KIND_PICTURE || node_->kind == LAYER_KIND_TEXT; }

    struct pictures {
        brelvantopc::ui::CImage background, backgroundActive;
        brelvantopc::ui::CImage eyeClosed, eyeOpen, eyeActiveClosed, eyeActiveOpen;
        brelvantopc::ui::CImage up, upHover, upActive;
        brelvantopc::ui::CImage down, downHover, downActive;
        brelvantopc::ui::CImage edit, editHover, editActive;
        brelvantopc::ui::CImage remove, removeHover, removeActive;
    };

    CSceneCompositor* compositor_;
    LayerNode* node_;
    const LayerSettingsEditing* editing_;
    const std::function<void(LayerNode*)>* previewSelect_;
    int hoverZone_ = kNone;
    bool tracking_ = false;
    bool eye_ = true;
    bool active_ = false;
    std::wstring title_ = L"视频源";
    HFONT font_ = nullptr;
    pictures pictures_;
    CRect zones_[kZoneCount];
};
