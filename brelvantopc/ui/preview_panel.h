// The preview panel: the borderless child of the main window (dialog 129) that the scene thread
// draws the preview into, and where the mouse selects a layer, moves it, resizes it by its eight
// handles and opens the layer menu with a right click. The window is made on the first
// InitPreview, which the compositor's Init calls on the UI thread once the main window exists;
// the scene thread's draws before that find nothing to draw into. The mouse handlers run on the UI
// thread and change the layer's rectangle directly; the scene thread reads it at its next pass.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "brelvantopc/core/preview_renderer.h"
#include "brelvantopc/ui/layer_menu_panel.h"
#include "platform/window/presenter.h"

inline constexpr UINT IDD_PREVIEW_PANEL = 129;

// The drag modes: the handle numbers of CBaseLayer::MoveResize, 0 for none.
enum PreviewDragMode : int {
    kDragNone = 0,
    kDragMove = 1,
    kDragLeft = 2,
    kDragTopLeft = 3,
    kDragTop = 4,
    kDragTopRight = 5,
    kDragRight = 6,
    kDragBottomRight = 7,
    kDragBottom = 8,
    kDragBottomLeft = 9,
};

// The handle of a layer rectangle (preview units) under the point: eight-pixel zones one pixel in
// from the edges, tested corner, edge, corner row by row, the first holding the point winning; the
// inside and everything else give kDragNone.
int HandleZoneAt(const SceneRect& r, int x, int y);
// Whether the point lies inside the rectangle shrunk by 10 on every side, where a press moves it.
bool InMoveArea(const SceneRect& r, int x, int y);
// The cursor of a drag mode; none for kDragNone (default processing).
std::optional<platform::window::cursor_shape> DragCursor(int mode);

// Outlives the compositor that draws through it and the layer list it is linked to.
class CPreviewPanel : public CDialogEx, public IScenePreview {
public:
    // mainWindow: the parent. compositorOf names the scene whose layers the mouse edits, asked when
    // the window is made. dialogs (borrowed, may be null) edit a layer's settings from the menu.
    CPreviewPanel(CWnd* mainWindow, PreviewDisplayMaker makeDisplay, std::function<CSceneCompositor*()> compositorOf,
                  ILayerSettingsDialogs* dialogs);
    ~CPreviewPanel() override;

    // The preview as the compositor drives it.
    void InitPreview(int canvasWidth, int canvasHeight, int previewWidth, int previewHeight, uint32_t fourcc, int panelX,
                     int panelY) override;
    void DrawPreview(const av_picture* canvas) override;
    LayerNode* SelectedNode() override;
    void ClearSelection() override;

    // Makes the window on the UI thread (once); true when it exists.
    bool Open();
    // The layer the handles and the preview's frame belong to (null: none).
    void Select(LayerNode* node);
    // The node is about to be freed: the selection and the menu let go of it.
    void ForgetNode(LayerNode* node);
    int DragMode() const { return dragMode_; }
    CMenuPanel& Menu() { return menu_; }
    // The scene side, drawn by the scene thread; null before the window is made.
    CBGPanel* Renderer() { return renderer_.load(std::memory_order_acquire); }

protected:
    BOOL OnInitDialog() override;
    void OnDestroy() override;
    void OnLButtonDown(UINT flags, CPoint p) override;
    void OnMouseMove(UINT flags, CPoint p) override;
    BOOL OnSetCursor(CWnd* window, UINT hitTest, UINT message) override;
    void OnLButtonUp(UINT flags, CPoint p) override;
    void OnRButtonDown(UINT flags, CPoint p) override;

private:
    void Place(const PanelPlacement& place);
    void SetDragMode(int mode);
    // The layer list's panel learns to tell this panel of deleted nodes and to select layers here;
    // without one this window takes the deleted nodes back itself.
    void LinkLayerList();
    void ReleaseNode(LayerNode* node);
    // The selected layer's rectangle, read under the list's lock; nullopt without a selection.
    std::optional<SceneRect> SelectedRect();
    LayerNode* HitTest(CPoint p);

    CWnd* mainWindow_;
    PreviewDisplayMaker makeDisplay_;
    std::function<CSceneCompositor*()> compositorOf_;
    ILayerSettingsDialogs* dialogs_;
    platform::window::thread_id uiThread_;
    CSceneCompositor* compositor_ = nullptr;
    std::unique_ptr<CBGPanel> ownedRenderer_;
    std::atomic<CBGPanel*> renderer_{nullptr};
    bool releasesHere_ = false;
    int dragMode_ = kDragNone;
    CPoint last_;
    CMenuPanel menu_{this};
};
