// The scene: a BGR24 canvas, the ordered list of layers drawn onto it, and the scene thread that
// composes it 26 times a second, hands each picture to an attached live engine's video encoder and
// draws the preview. The user interface changes the list only through thread messages; camera
// threads reach the capture layers through DispatchDeviceFrame under the list's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/layers.h"
#include "brelvantopc/core/rw_lock.h"
#include "brelvantopc/core/scene_source.h"
#include "platform/window/window.h"
#include "zorv.h"

// Thread messages of the scene thread.
enum SceneMessage : unsigned {
    WM_SCENE_ATTACH = 1123,       // ISceneEncoder* or 0, start time in ms of GetQpcTime100ns
    WM_SCENE_ADD_TOP = 1124,      // LayerNode*
    WM_SCENE_ADD_BOTTOM = 1125,   // LayerNode*
    WM_SCENE_UP = 1126,           // LayerNode*
    WM_SCENE_DOWN = 1127,         // LayerNode*
    WM_SCENE_TOP = 1128,          // LayerNode*
    WM_SCENE_BOTTOM = 1129,       // LayerNode*
    WM_SCENE_MAIN = 1130,         // LayerNode*
    WM_SCENE_DELETE = 1131,       // LayerNode*
    WM_SCENE_RESIZE = 1132,       // width, height
    WM_LAYER_SELECTED = 1133,     // to the layer list window: LayerNode*
    WM_SCENE_REPLACE = 1134,      // LayerNode*, the new CBaseLayer* (taken over)
    WM_SCENE_INFO_TEXT = 1136,    // 0, std::wstring* (taken over)
    WM_SCENE_RELEASED = 1137,     // to the release window: an unlinked LayerNode* to free there
};
// Posted to the engine's window: LiveState, milliseconds since going live.
inline constexpr unsigned kSceneLiveStateMessage = 1541;

enum LayerKind : int32_t {
    LAYER_KIND_TOP_SENTINEL = 0,
    LAYER_KIND_SCREEN = 1,
    LAYER_KIND_DEVICE = 2,
    LAYER_KIND_PICTURE = 3,
    LAYER_KIND_PICTURE32 = 4,
    LAYER_KIND_TEXT = 5,
    LAYER_KIND_BOTTOM_SENTINEL = 8,
};

struct LayerNode {
    int32_t kind = 0;
    CBaseLayer* layer = nullptr;  // owned once the scene thread has inserted the node
    LayerNode* next = nullptr;    // the node above
    LayerNode* prev = nullptr;    // the node below
};

// What the scene thread needs of an attached live engine; called on the scene thread only.
class ISceneEncoder {
public:
    virtual ~ISceneEncoder() = default;
    virtual int32_t SceneLiveState() = 0;
    virtual bool SceneVideoEncoderOpen() = 0;
    // Writes stampMs into the PTS and DTS words of the engine's encoder record and encodes the YUY2
    // picture with it.
    virtual int SceneEncodeVideoFrame(av_picture* picture, int64_t stampMs) = 0;
    virtual platform::window::handle SceneStateWindow() = 0;
    // The millisecond clock (platform::tick_ms32) when the engine went live.
    virtual uint32_t SceneGoLiveTime() = 0;
};

// The preview panel, as the compositor uses it.
class IScenePreview {
public:
    virtual ~IScenePreview() = default;
    virtual void InitPreview(int canvasWidth, int canvasHeight, int previewWidth, int previewHeight, uint32_t fourcc,
                             int panelX, int panelY) = 0;
    virtual void DrawPreview(const av_picture* canvas) = 0;
    virtual LayerNode* SelectedNode() = 0;
    virtual void ClearSelection() = 0;
};

// Makes the layers this file does not: desktop, capture device, text and the information overlay.
class ISceneLayerFactory {
public:
    virtual ~ISceneLayerFactory() = default;
    virtual CBaseLayer* MakeLayer(int kind, const std::wstring& name, intptr_t param1, intptr_t param2,
                                  uint32_t fourcc) = 0;
    virtual CBaseLayer* MakeLayerFromSource(int kind, const SceneSource& source, uint32_t fourcc) = 0;
    // Kind 5: the text style into the source.
    virtual void SaveLayer(int kind, CBaseLayer* layer, SceneSource* source) = 0;
    // Kind 5: the colour key (0x00RRGGBB) its picture is drawn with.
    virtual uint32_t KeyColour(CBaseLayer* layer) = 0;
    virtual CBaseLayer* MakeInfoLayer(const std::wstring& text, uint32_t fourcc) = 0;
    virtual void SetInfoText(CBaseLayer* infoLayer, const std::wstring& text) = 0;
};

class CSceneCompositor;

// The scene thread's record.
class CSceneThread {
public:
    explicit CSceneThread(CSceneCompositor* compositor);
    ~CSceneThread();
    CSceneThread(const CSceneThread&) = delete;
    CSceneThread& operator=(const CSceneThread&) = delete;

    bool Started() const { return threadId != platform::window::no_window; }
    void Stop();

    platform::window::thread_id threadId = platform::window::no_window;
    std::atomic<uint8_t> running{1};
    CSceneCompositor* compositor;
    av_picture* encodePicture = nullptr;
    chroma_xchange* converter = nullptr;
    ISceneEncoder* engine = nullptr;
    int attachedWidth = 0;
    int attachedHeight = 0;
    int64_t lastStamp = 0;
    uint64_t startTime = 0;

    void AttachEngine(uint64_t start);

private:
    void Run(std::promise<platform::window::thread_id>* started);
    void EncodeComposed();
    void ReportState(uint32_t now);

    std::thread thread_;
    uint32_t lastCompose_ = 0;
    uint32_t lastReport_ = 0;
};

class CSceneCompositor {
public:
    // owner: the main window's handle. preview and factory may be null (no preview; only picture
    // layers). Starts the scene thread; Started() tells whether it runs.
    CSceneCompositor(platform::window::handle owner, IScenePreview* preview = nullptr,
                     ISceneLayerFactory* factory = nullptr);
    ~CSceneCompositor();
    CSceneCompositor(const CSceneCompositor&) = delete;
    CSceneCompositor& operator=(const CSceneCompositor&) = delete;

    bool Started() const { return sceneThread_->Started(); }
    // Sizes of 0 or below are refused: the canvas stays, or is 1920 × 1080 when there is none.
    void Init(int width, int height, int panelY);
    LayerNode* AddLayer(int kind, const std::wstring& name, intptr_t param1, intptr_t param2);
    LayerNode* AddLayerFromSource(int kind, const SceneSource& source);
    bool SaveScene(CSceneBase* scene);
    // Through the scene thread: the overlay is made or changed between two compositions.
    void SetInfoText(const std::wstring& text);
    // Through the scene thread: node's layer becomes `layer` (taken over); the old one is deleted.
    void ReplaceLayer(LayerNode* node, CBaseLayer* layer);
    void MoveLayerUp(LayerNode* node);
    void MoveLayerDown(LayerNode* node);
    void DeleteLayer(LayerNode* node);
    LayerNode* HitTest(int x, int y);
    // Frees a node handed back by WM_SCENE_RELEASED, with its layer.
    static void FreeNode(LayerNode* node);
    int DispatchDeviceFrame(const std::wstring& deviceName, const av_picture* picture);
    // The nodes from the top layer down, read under the lock (the user interface's walks).
    std::vector<LayerNode*> Nodes();
    bool PostToScene(unsigned message, intptr_t wparam, intptr_t lparam);

    // Scene thread.
    void Compose();
    // Whether node is in the list now (the scene thread alone changes the list).
    bool IsListed(const LayerNode* node) const { return Contains(node); }
    void HandleSceneMessage(const platform::window::posted_message& m);

    platform::window::handle owner;
    std::atomic<platform::window::handle> layerListWindow{platform::window::no_window};
    // When set, a deleted node is unlinked on the scene thread and posted here as
    // WM_SCENE_RELEASED; that window's thread drops its own references and frees it with
    // FreeNode. Unset (or the post refused), the scene thread frees it.
    std::atomic<platform::window::handle> releaseWindow{platform::window::no_window};
    std::atomic<int32_t> canvasWidth{0}, canvasHeight{0};
    int32_t panelX = 1, panelY = 0;
    std::atomic<int32_t> previewWidth{720}, previewHeight{0};
    std::atomic<float> scale{1.0f};
    int32_t frameRate = 25;
    const uint32_t canvasFourcc = kFourccRV24;
    std::atomic<uint8_t> previewOn{1};
    std::atomic<uint8_t> hasScreenLayer{0};

    // For tests: messages the scene thread has handled, compositions made.
    uint64_t HandledMessages() const { return handled_.load(); }
    uint64_t Compositions() const { return compositions_.load(); }
    // For tests: a copy of the last composed canvas.
    std::vector<uint8_t> CanvasCopy();
    CBaseLayer* InfoLayer() const { return infoLayer_; }
    // The list's lock, for walks of the list from other threads.
    CRWLock& ListLock() { return lock_; }

private:
    friend class CSceneThread;
    bool Contains(const LayerNode* node) const;
    void Unlink(LayerNode* node);
    void InsertBelowTop(LayerNode* node);
    void InsertAboveBottom(LayerNode* node);
    void Resize(int width, int height);
    void MakeCanvas(int width, int height);
    void DrawLayer(const LayerNode* node, av_picture* frame);
    LayerNode* MakeNode(int kind, CBaseLayer* layer);
    CBaseLayer* MakePictureLayer(int* kind, const std::wstring& name, int alpha);
    void DeleteAll();

    IScenePreview* preview_;
    ISceneLayerFactory* factory_;
    LayerNode top_;
    LayerNode bottom_;
    CRWLock lock_;
    std::mutex canvasLock_;
    av_picture* canvas_ = nullptr;
    CBaseLayer* infoLayer_ = nullptr;
    bool resizePending_ = false;
    int pendingWidth_ = 0, pendingHeight_ = 0;
    std::atomic<uint64_t> handled_{0};
    std::atomic<uint64_t> compositions_{0};
    std::unique_ptr<CSceneThread> sceneThread_;
};

extern CSceneCompositor* g_pSceneCompositor;
