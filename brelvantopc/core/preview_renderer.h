// The preview: the panel's scaled copy of each composed canvas, with the information overlay and a
// frame around the selected layer, shown as YUY2 through a display surface of the panel's window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "brelvantopc/core/preview_surface.h"
#include "brelvantopc/core/scene_compositor.h"
#include "platform/window/window.h"
#include "zorv.h"

// The renderer of one panel window: the display object, the primary surface clipped to the window
// and the offscreen YUY2 surface of the preview size. Surfaces go before the display.
struct DDrawRender {
    platform::window::handle window = platform::window::no_window;
    std::unique_ptr<IPreviewDisplay> display;
    std::unique_ptr<IPreviewSurface> primary;
    std::unique_ptr<IPreviewSurface> offscreen;
    int width = 0;
    int height = 0;
};

// Null when there is no display or any surface cannot be made.
std::unique_ptr<DDrawRender> CreateDDrawRender(const PreviewDisplayMaker& makeDisplay, platform::window::handle window,
                                               int width, int height);
// Shows one YUY2 picture centred in the window (or stretched over it where the window is smaller);
// nothing for a null renderer. A lost offscreen surface is restored once for this picture; a lost
// primary surface is restored and the picture is not shown.
void DDrawRenderFrame(DDrawRender* renderer, const av_picture* yuy2);
// Where the picture lands in a window of `window` (screen coordinates).
SurfaceRect PreviewDestination(const SurfaceRect& window, int pictureWidth, int pictureHeight);

// Posted to the user-interface thread's target by InitPreview: the panel's new place and size,
// shown without activation or z-order change on a black background. wparam packs x and y, lparam
// the width and height (PanelPlacementOf reads them).
inline constexpr unsigned WM_PREVIEW_PLACE = 1139;
struct PanelPlacement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const PanelPlacement&, const PanelPlacement&) = default;
};
PanelPlacement PanelPlacementOf(const platform::window::posted_message& m);

// The preview panel's part on the scene side. InitPreview runs on the user-interface thread at start
// and on the scene thread for a resize, DrawPreview on the scene thread; the selection is written by
// the user-interface thread. The panel outlives the compositor that draws through it.
class CBGPanel : public IScenePreview {
public:
    // window: the panel's window, drawn into; uiTarget: where its placements are posted.
    CBGPanel(PreviewDisplayMaker makeDisplay, platform::window::handle window, platform::window::handle uiTarget);
    ~CBGPanel() override;
    CBGPanel(const CBGPanel&) = delete;
    CBGPanel& operator=(const CBGPanel&) = delete;

    void InitPreview(int canvasWidth, int canvasHeight, int previewWidth, int previewHeight, uint32_t fourcc,
                     int panelX, int panelY) override;
    void DrawPreview(const av_picture* canvas) override;
    LayerNode* SelectedNode() override { return selectedNode.load(std::memory_order_acquire); }
    void ClearSelection() override { selectedNode.store(nullptr, std::memory_order_release); }
    void SelectNode(LayerNode* node) { selectedNode.store(node, std::memory_order_release); }

    bool HasRenderer();

    std::atomic<CSceneCompositor*> compositor{nullptr};
    std::atomic<LayerNode*> selectedNode{nullptr};

private:
    void ReleasePreview();
    void DrawOverlay();
    void DrawSelection();

    PreviewDisplayMaker makeDisplay_;
    platform::window::handle window_;
    platform::window::handle uiTarget_;
    std::mutex lock_;  // InitPreview at start runs beside the scene thread's DrawPreview
    std::unique_ptr<DDrawRender> renderer_;
    chroma_xchange* scaler_ = nullptr;
    chroma_xchange* yuvConverter_ = nullptr;
    av_picture* previewPicture_ = nullptr;
    av_picture* previewYuy2_ = nullptr;
    uint32_t fourcc_ = 0;
    int canvasWidth_ = 0;
    int canvasHeight_ = 0;
};
