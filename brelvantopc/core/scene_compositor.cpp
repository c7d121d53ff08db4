/*
 * Keeps the scene's layers as a linked stack and paints them, bottom to top, onto one canvas that
 * also feeds the preview. Callers on other threads build nodes and post them, or post requests
 * about them, to the scene thread, where HandleSceneMessage changes the stack. Links are changed
 * under the write lock, and walks from other threads take the read lock. The canvas has its own
 * mutex, held for a whole composition. Layer rectangles are in preview pixels and are multiplied
 * by scale when drawn on the canvas.
 */
#include "brelvantopc/core/scene_compositor.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "brelvantopc/core/image_ops.h"
#include "platform/gdi/image.h"
#include "platform/text/wide_text.h"

CSceneCompositor* g_pSceneCompositor = nullptr;

namespace {

constexpr int kDefaultWidth = 1920;
constexpr int kDefaultHeight = 1080;

bool is_sentinel(const LayerNode* node) {
    return node->kind == LAYER_KIND_TOP_SENTINEL || node->kind == LAYER_KIND_BOTTOM_SENTINEL;
}

void free_picture(av_picture*& picture) {
    if (picture != nullptr) {
        release_av_picture(picture);
        std::free(picture);
        picture = nullptr;
    }
}

}  // namespace

CSceneCompositor::CSceneCompositor(platform::window::handle owner_, IScenePreview* preview,
                                   ISceneLayerFactory* factory)
    : owner(owner_), preview_(preview), factory_(factory) {
    // Only the inward links of the two sentinels are used. With them in place a listed node always
    // has two neighbours, so linking and unlinking need no null tests.
    top_.kind = LAYER_KIND_TOP_SENTINEL;
    bottom_.kind = LAYER_KIND_BOTTOM_SENTINEL;
    top_.prev = &bottom_;
    bottom_.next = &top_;
    // Made last, since the thread object is given this compositor and the empty list must be
    // usable by then.
    sceneThread_ = std::make_unique<CSceneThread>(this);
}

CSceneCompositor::~CSceneCompositor() {
    // The scene thread is stopped before anything is freed, because it walks the list and draws on
    // the canvas; DeleteAll takes no lock and relies on this.
    sceneThread_->Stop();
    sceneThread_.reset();
    DeleteAll();
    delete infoLayer_;
    free_picture(canvas_);
    lock_.Close();
}

void CSceneCompositor::DeleteAll() {
    for (LayerNode* node = bottom_.next; node != &top_;) {
        // The next link is read before the node that holds it is deleted.
        LayerNode* above = node->next;
        delete node->layer;
        delete node;
        node = above;
    }
    bottom_.next = &top_;
    top_.prev = &bottom_;
}

void CSceneCompositor::MakeCanvas(int width, int height) {
    // A size that is not positive keeps the canvas there is; only when there is none yet does the
    // default size apply.
    if (width <= 0 || height <= 0) {
        if (canvas_ != nullptr) {
            return;
        }
        width = kDefaultWidth;
        height = kDefaultHeight;
    }
    // The new picture is made before the old one is freed, so a failed allocation leaves the old
    // canvas and its sizes in use.
    av_picture* made = create_av_picture(width, height, canvasFourcc);
    if (made == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(canvasLock_);
    free_picture(canvas_);
    canvas_ = made;
    canvasWidth.store(width);
    canvasHeight.store(height);
    previewWidth.store(720);
    // The preview is always 720 wide and keeps the canvas's shape: 1920 × 1080 gives 1080 * 720 /
    // 1920 = 405 rows and a scale of about 2.667. Multiplying first matters, as 1080 / 1920 alone
    // is 0 in integers.
    previewHeight.store(height * 720 / width);
    scale.store(static_cast<float>(width) / 720.0f);
}

void CSceneCompositor::Init(int width, int height, int panelY_) {
    panelX = 1;
    panelY = panelY_;
    MakeCanvas(width, height);
    if (preview_ != nullptr) {
        // The stored sizes are passed rather than the arguments, since MakeCanvas may have chosen
        // the default or kept the old canvas.
        preview_->InitPreview(canvasWidth.load(), canvasHeight.load(), 720, previewHeight.load(), canvasFourcc, panelX,
                              panelY);
    }
}

void CSceneCompositor::Resize(int width, int height) {
    if (width <= 0 || height <= 0) {
        return;
    }
    if (sceneThread_ != nullptr && sceneThread_->engine != nullptr) {
        // The encoder's picture follows the canvas only at attach: wait for the detach.
        resizePending_ = true;
        // Only the latest size is remembered: of two resizes during one attachment, the second is
        // carried out.
        pendingWidth_ = width;
        pendingHeight_ = height;
        return;
    }
    MakeCanvas(width, height);
    if (preview_ != nullptr) {
        preview_->InitPreview(canvasWidth.load(), canvasHeight.load(), 720, previewHeight.load(), canvasFourcc, panelX,
                              panelY);
    }
    // Rectangles are left as they are, being in preview pixels, but the scale from preview to
    // canvas may have changed, so text layers are marked dirty.
    for (LayerNode* node = bottom_.next; node != &top_; node = node->next) {
        if (node->kind == LAYER_KIND_TEXT) {
            node->layer->dirty.store(1);
        }
    }
}

// Takes ownership of the layer: it is deleted if no node can be made. A null layer gives a null
// node, so callers test just the result.
LayerNode* CSceneCompositor::MakeNode(int kind, CBaseLayer* layer) {
    if (layer == nullptr) {
        return nullptr;
    }
    auto* node = new (std::nothrow) LayerNode;
    if (node == nullptr) {
        delete layer;
        return nullptr;
    }
    node->kind = kind;
    node->layer = layer;
    return node;
}

CBaseLayer* CSceneCompositor::MakePictureLayer(int* kind, const std::wstring& name, int alpha) {
    platform::gdi::image loaded;
    if (loaded.Load(platform::narrow(name)) != 0) {
        return nullptr;
    }
    // The file's colour depth picks the layer class and is reported back through kind, which the
    // node and its drawing depend on. Depths other than 24 and 32 bits are refused.
    if (loaded.GetBPP() == 24) {
        *kind = LAYER_KIND_PICTURE;
        return new (std::nothrow) CPicLayer(name, loaded, alpha, canvasFourcc);
    }
    if (loaded.GetBPP() == 32) {
        *kind = LAYER_KIND_PICTURE32;
        return new (std::nothrow) CPic32Layer(name, loaded);
    }
    return nullptr;
}

LayerNode* CSceneCompositor::AddLayer(int kind, const std::wstring& name, intptr_t param1, intptr_t param2) {
    if (name.empty() && kind != LAYER_KIND_SCREEN) {
        return nullptr;
    }
    CBaseLayer* layer = nullptr;
    if (kind == LAYER_KIND_PICTURE) {
        layer = MakePictureLayer(&kind, name, static_cast<int>(param1));
    } else if (factory_ != nullptr && (kind == LAYER_KIND_SCREEN || kind == LAYER_KIND_DEVICE || kind == LAYER_KIND_TEXT)) {
        layer = factory_->MakeLayer(kind, name, param1, param2, canvasFourcc);
    }
    LayerNode* node = MakeNode(kind, layer);
    if (node == nullptr) {
        return nullptr;
    }
    // The rectangle must be set before the post, because from then on the scene thread may draw
    // the node.
    node->layer->InitRect(canvasWidth.load(), canvasHeight.load(), previewWidth.load(), previewHeight.load(),
                          scale.load());
    // A failed post means the node never left this thread, so it is deleted here.
    if (!PostToScene(WM_SCENE_ADD_TOP, reinterpret_cast<intptr_t>(node), 0)) {
        delete node->layer;
        delete node;
        return nullptr;
    }
    if (kind == LAYER_KIND_SCREEN) {
        hasScreenLayer.store(1);  // before the scene thread takes it: a second screen is refused meanwhile
    }
    return node;
}

LayerNode* CSceneCompositor::AddLayerFromSource(int kind, const SceneSource& source) {
    if (source.strSourceName.empty() && kind != LAYER_KIND_SCREEN) {
        return nullptr;
    }
    CBaseLayer* layer = nullptr;
    if (kind == LAYER_KIND_PICTURE) {
        layer = MakePictureLayer(&kind, source.strSourceName, source.nAlpha);
    } else if (factory_ != nullptr && (kind == LAYER_KIND_SCREEN || kind == LAYER_KIND_DEVICE || kind == LAYER_KIND_TEXT)) {
        layer = factory_->MakeLayerFromSource(kind, source, canvasFourcc);
    }
    LayerNode* node = MakeNode(kind, layer);
    if (node == nullptr) {
        return nullptr;
    }
    // A saved layer keeps its stored rectangle, so InitRect is not called.
    node->layer->rect.set(source.rect);
    if (kind == LAYER_KIND_TEXT) {
        node->layer->dirty.store(1);
    }
    node->layer->keepRatio.store(source.bKeepRatio ? 1 : 0);
    node->layer->visible.store(source.bVisible ? 1 : 0);
    // Saved sources are listed from the top down, so each goes in at the bottom. Adding A, B, C in
    // turn puts B under A and C under B, which is the order SaveScene read.
    if (!PostToScene(WM_SCENE_ADD_BOTTOM, reinterpret_cast<intptr_t>(node), 0)) {
        delete node->layer;
        delete node;
        return nullptr;
    }
    return node;
}

bool CSceneCompositor::SaveScene(CSceneBase* scene) {
    if (scene == nullptr) {
        return false;
    }
    scene->RemoveAll();
    lock_.ReadLock();
    for (LayerNode* node = top_.prev; node != &bottom_; node = node->prev) {
        auto source = std::make_unique<SceneSource>();
        switch (node->kind) {
            case LAYER_KIND_SCREEN: source->nType = SOURCE_TYPE_SCREEN; break;
            case LAYER_KIND_DEVICE: source->nType = SOURCE_TYPE_DEVICE; break;
            case LAYER_KIND_PICTURE:
                source->nType = SOURCE_TYPE_PICTURE;
                source->nAlpha = static_cast<CPicLayer*>(node->layer)->alpha.load();
                break;
            // Both picture kinds are saved as one source type; when the scene is loaded,
            // MakePictureLayer tells them apart again by the file's depth.
            case LAYER_KIND_PICTURE32:
                source->nType = SOURCE_TYPE_PICTURE;
                source->nAlpha = 255;
                break;
            case LAYER_KIND_TEXT:
                source->nType = SOURCE_TYPE_TEXT;
                if (factory_ != nullptr) {
                    factory_->SaveLayer(node->kind, node->layer, source.get());
                }
                break;
            default: break;
        }
        source->strSourceName = node->layer->name;
        source->bKeepRatio = node->layer->keepRatio.load() != 0;
        source->bVisible = node->layer->visible.load() != 0;
        source->rect = node->layer->rect.get();
        scene->AddSource(source.release());
    }
    lock_.Unlock();
    return true;
}

void CSceneCompositor::SetInfoText(const std::wstring& text) {
    // The text crosses threads as a heap copy. A successful post passes it to the handler, which
    // deletes it; after a failed one it is deleted here.
    auto* copy = new (std::nothrow) std::wstring(text);
    if (copy != nullptr && !PostToScene(WM_SCENE_INFO_TEXT, 0, reinterpret_cast<intptr_t>(copy))) {
        delete copy;
    }
}

// Takes ownership of a non-null layer, whether or not the post succeeds.
void CSceneCompositor::ReplaceLayer(LayerNode* node, CBaseLayer* layer) {
    if (layer != nullptr && !PostToScene(WM_SCENE_REPLACE, reinterpret_cast<intptr_t>(node),
                                         reinterpret_cast<intptr_t>(layer))) {
        delete layer;
    }
}

void CSceneCompositor::MoveLayerUp(LayerNode* node) {
    // The layer list window and the scene each get their own message, so both can make the same
    // move in their own order of rows or nodes.
    platform::window::post_message(layerListWindow.load(), WM_SCENE_UP, reinterpret_cast<intptr_t>(node), 0);
    PostToScene(WM_SCENE_UP, reinterpret_cast<intptr_t>(node), 0);
}

void CSceneCompositor::MoveLayerDown(LayerNode* node) {
    platform::window::post_message(layerListWindow.load(), WM_SCENE_DOWN, reinterpret_cast<intptr_t>(node), 0);
    PostToScene(WM_SCENE_DOWN, reinterpret_cast<intptr_t>(node), 0);
}

void CSceneCompositor::DeleteLayer(LayerNode* node) {
    platform::window::post_message(layerListWindow.load(), WM_SCENE_DELETE, reinterpret_cast<intptr_t>(node), 0);
    PostToScene(WM_SCENE_DELETE, reinterpret_cast<intptr_t>(node), 0);
}

void CSceneCompositor::FreeNode(LayerNode* node) {
    if (node != nullptr) {
        delete node->layer;
        delete node;
    }
}

// Walks from the top, so of overlapping layers the uppermost visible one wins. Right and bottom
// are exclusive: a layer from 10 to 20 is hit at 10 and at 19, not at 20. The point is in preview
// pixels, like the rectangles.
LayerNode* CSceneCompositor::HitTest(int x, int y) {
    LayerNode* hit = nullptr;
    lock_.ReadLock();
    for (LayerNode* node = top_.prev; node != &bottom_; node = node->prev) {
        const SceneRect r = node->layer->rect.get();
        if (node->layer->visible.load() != 0 && x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
            hit = node;
            break;
        }
    }
    lock_.Unlock();
    if (hit != nullptr) {
        platform::window::post_message(layerListWindow.load(), WM_LAYER_SELECTED, reinterpret_cast<intptr_t>(hit), 0);
    }
    return hit;
}

int CSceneCompositor::DispatchDeviceFrame(const std::wstring& deviceName, const av_picture* picture) {
    // A waiting or active writer makes this give up, so the calling thread is not held up and the
    // frame is dropped. The result -1 means that, while 0 means no layer has this device name.
    if (!lock_.TryReadLock()) {
        return -1;
    }
    int count = 0;
    for (LayerNode* node = bottom_.next; node != &top_; node = node->next) {
        if (node->kind == LAYER_KIND_DEVICE && node->layer->name == deviceName) {
            node->layer->PushFrame(picture);
            ++count;
        }
    }
    lock_.Unlock();
    return count;
}

std::vector<LayerNode*> CSceneCompositor::Nodes() {
    std::vector<LayerNode*> nodes;
    lock_.ReadLock();
    for (LayerNode* node = top_.prev; node != &bottom_; node = node->prev) {
        nodes.push_back(node);
    }
    lock_.Unlock();
    return nodes;
}

// On false the message was not queued, and whatever its parameters point to still belongs to the
// caller.
bool CSceneCompositor::PostToScene(unsigned message, intptr_t wparam, intptr_t lparam) {
    return sceneThread_ != nullptr && sceneThread_->Started() &&
           platform::window::post_thread_message(sceneThread_->threadId, message, wparam, lparam);
}

// Compares addresses and never looks into the given node, so it may be asked about a pointer whose
// node is already deleted. The sentinels are not found. It takes no lock and is meant for the
// thread that changes the list.
bool CSceneCompositor::Contains(const LayerNode* node) const {
    for (const LayerNode* n = bottom_.next; n != &top_; n = n->next) {
        if (n == node) {
            return true;
        }
    }
    return false;
}

// The node must be listed and the write lock held. Its own links are cleared, so a caller that
// needs a neighbour must read it first.
void CSceneCompositor::Unlink(LayerNode* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}

void CSceneCompositor::InsertBelowTop(LayerNode* node) {
    node->next = &top_;
    node->prev = top_.prev;
    // The old topmost node is reached through top_.prev, so it is linked to the new one before
    // top_.prev is overwritten.
    top_.prev->next = node;
    top_.prev = node;
}

void CSceneCompositor::InsertAboveBottom(LayerNode* node) {
    node->prev = &bottom_;
    node->next = bottom_.next;
    bottom_.next->prev = node;
    bottom_.next = node;
}

void CSceneCompositor::HandleSceneMessage(const platform::window::posted_message& m) {
    // For an attach or a resize wparam is an encoder or a width, so this pointer may be used only
    // in the cases that carry a node.
    auto* node = reinterpret_cast<LayerNode*>(m.wparam);
    // Node messages for a node not in the list (null, a sentinel, already deleted) change nothing;
    // an add is the one message whose node must not be in it yet.
    const bool add = m.message == WM_SCENE_ADD_TOP || m.message == WM_SCENE_ADD_BOTTOM;
    // This relies on the node messages having numbers between the add-top and the delete message.
    const bool about_node = m.message >= WM_SCENE_ADD_TOP && m.message <= WM_SCENE_DELETE;
    const bool listed = about_node && !add && node != nullptr && Contains(node);
    switch (m.message) {
        case WM_SCENE_ATTACH:
            sceneThread_->engine = reinterpret_cast<ISceneEncoder*>(m.wparam);
            if (sceneThread_->engine != nullptr) {
                sceneThread_->AttachEngine(static_cast<uint64_t>(m.lparam));
            } else if (resizePending_) {
                resizePending_ = false;
                Resize(pendingWidth_, pendingHeight_);
            }
            break;
        case WM_SCENE_ADD_TOP:
        case WM_SCENE_ADD_BOTTOM:
            // A second insertion of a listed node would break the links of its neighbours, and a
            // sentinel must never be moved.
            if (node != nullptr && !is_sentinel(node) && !Contains(node)) {
                lock_.WriteLock();
                m.message == WM_SCENE_ADD_TOP ? InsertBelowTop(node) : InsertAboveBottom(node);
                lock_.Unlock();
                if (node->kind == LAYER_KIND_SCREEN) {
                    hasScreenLayer.store(1);
                }
            }
            break;
        case WM_SCENE_UP:
            if (listed && node->next != &top_) {
                lock_.WriteLock();
                // From the bottom up A, B, C, moving A: B is remembered, A is unlinked, then A
                // goes between B and C, giving B, A, C. The neighbour must be read before Unlink
                // clears the links.
                LayerNode* above = node->next;
                Unlink(node);
                node->prev = above;
                node->next = above->next;
                above->next->prev = node;
                above->next = node;
                lock_.Unlock();
            }
            break;
        case WM_SCENE_DOWN:
            // The mirror of the move up; a node already at the bottom stays, since nothing may go
            // below the sentinel.
            if (listed && node->prev != &bottom_) {
                lock_.WriteLock();
                LayerNode* below = node->prev;
                Unlink(node);
                node->next = below;
                node->prev = below->prev;
                below->prev->next = node;
                below->prev = node;
                lock_.Unlock();
            }
            break;
        case WM_SCENE_TOP:
            if (listed && node->next != &top_) {
                lock_.WriteLock();
                Unlink(node);
                InsertBelowTop(node);
                lock_.Unlock();
            }
            break;
        case WM_SCENE_BOTTOM:
            if (listed && node->prev != &bottom_) {
                lock_.WriteLock();
                Unlink(node);
                InsertAboveBottom(node);
                lock_.Unlock();
            }
            break;
        case WM_SCENE_MAIN:
            if (listed) {
                // The move to the bottom is posted to the list window and to the scene itself, so
                // it takes effect when that later message is handled. The rectangle changes at
                // once to the whole preview, which scale turns into the whole canvas.
                platform::window::post_message(layerListWindow.load(), WM_SCENE_BOTTOM, m.wparam, 0);
                PostToScene(WM_SCENE_BOTTOM, m.wparam, 0);
                node->layer->rect.set({0, 0, previewWidth.load(), previewHeight.load()});
                node->layer->dirty.store(1);
            }
            break;
        case WM_SCENE_DELETE:
            if (listed) {
                // The selection is dropped before the node goes, so that the preview does not keep
                // pointing at it.
                if (preview_ != nullptr && preview_->SelectedNode() == node) {
                    preview_->ClearSelection();
                }
                lock_.WriteLock();
                Unlink(node);
                lock_.Unlock();
                if (node->kind == LAYER_KIND_SCREEN) {
                    hasScreenLayer.store(0);
                }
                // The node is off the list by now. The release window is given it to free; if the
                // post fails, nobody else will, so it is freed here.
                if (!platform::window::post_message(releaseWindow.load(), WM_SCENE_RELEASED, m.wparam, 0)) {
                    FreeNode(node);
                }
            }
            break;
        case WM_SCENE_RESIZE:
            Resize(static_cast<int>(m.wparam), static_cast<int>(m.lparam));
            break;
        case WM_SCENE_REPLACE: {
            auto* layer = reinterpret_cast<CBaseLayer*>(m.lparam);
            if (node != nullptr && Contains(node)) {
                lock_.WriteLock();
                // After the swap the local pointer holds the old layer, so the one delete below
                // serves both cases: the replaced layer, or the new one when its node is gone.
                std::swap(node->layer, layer);
                lock_.Unlock();
            }
            delete layer;
            break;
        }
        case WM_SCENE_INFO_TEXT: {
            // Owning the text from the start frees it on each way out, also when there is no
            // factory.
            std::unique_ptr<std::wstring> text(reinterpret_cast<std::wstring*>(m.lparam));
            if (factory_ == nullptr || text == nullptr) {
                break;
            }
            if (infoLayer_ == nullptr) {
                infoLayer_ = factory_->MakeInfoLayer(*text, canvasFourcc);
            } else {
                factory_->SetInfoText(infoLayer_, *text);
                infoLayer_->dirty.store(1);
            }
            break;
        }
        default:
            break;
    }
    // Counts each handled message, including those that changed nothing.
    handled_.fetch_add(1);
}

void CSceneCompositor::DrawLayer(const LayerNode* node, av_picture* frame) {
    const bool ipp = g_bUseIpp.load(std::memory_order_relaxed) != 0;
    const float s = scale.load();
    const LayerPoint at = node->layer->GetOrigin(s);
    uint8_t* dst = canvas_->planes[0];
    const int W = canvas_->width, H = canvas_->height;
    const uint8_t* src = frame->planes[0];
    const int w = frame->width, h = frame->height;
    switch (node->kind) {
        case LAYER_KIND_PICTURE: {
            const auto* picture = dynamic_cast<const CPicLayer*>(node->layer);
            // A layer of another class under this kind is drawn opaque, with 255.
            const int alpha = picture != nullptr ? picture->alpha.load(std::memory_order_relaxed) : 255;
            ipp ? IppBlendConstAlpha(dst, W, H, src, w, h, at.x, at.y, alpha)
                : BlendConstAlpha(dst, W, H, src, w, h, at.x, at.y, alpha);
            break;
        }
        case LAYER_KIND_PICTURE32:
            ipp ? IppBlendAlpha(dst, W, H, src, w, h, at.x, at.y) : BlendAlpha(dst, W, H, src, w, h, at.x, at.y);
            break;
        case LAYER_KIND_TEXT: {
            const SceneRect r = node->layer->rect.get();
            // The clip rectangle goes from preview to canvas pixels and is cut to whole numbers:
            // at a scale of 2.667 a left edge of 100 becomes 266.
            const ImageRect clip{static_cast<int32_t>(static_cast<float>(r.left) * s),
                                 static_cast<int32_t>(static_cast<float>(r.top) * s),
                                 static_cast<int32_t>(static_cast<float>(r.right) * s),
                                 static_cast<int32_t>(static_cast<float>(r.bottom) * s)};
            const uint32_t key = factory_ != nullptr ? factory_->KeyColour(node->layer) : 0;
            ipp ? IppBlendColorKey(dst, W, H, src, w, h, at.x, at.y, clip, key)
                : BlendColorKey(dst, W, H, src, w, h, at.x, at.y, clip, key);
            break;
        }
        default:
            // Screen and device layers come here. Their frames may be stored with the bottom row
            // first, and those are copied flipped.
            if (node->layer->bottomUp != 0) {
                ipp ? IppCopyLayerFlipped(dst, W, H, src, w, h, at.x, at.y)
                    : CopyLayerFlipped(dst, W, H, src, w, h, at.x, at.y);
            } else {
                ipp ? IppCopyLayer(dst, W, H, src, w, h, at.x, at.y) : CopyLayer(dst, W, H, src, w, h, at.x, at.y);
            }
            break;
    }
}

// Holds the canvas mutex throughout, so MakeCanvas cannot free the picture and CanvasCopy cannot
// read it half drawn. The list is walked without its lock, which is right only on the scene
// thread, where the list is changed.
void CSceneCompositor::Compose() {
    std::lock_guard<std::mutex> hold(canvasLock_);
    if (canvas_ == nullptr) {
        return;
    }
    // Clearing to zero keeps the previous composition from showing where no layer covers the
    // canvas.
    std::memset(canvas_->planes[0], 0, static_cast<size_t>(canvas_->strides[0]) * static_cast<size_t>(canvas_->height));
    const float s = scale.load();
    for (LayerNode* node = bottom_.next; node != &top_; node = node->next) {
        if (node->layer->visible.load(std::memory_order_relaxed) == 0) {
            continue;
        }
        av_picture* frame = node->layer->GetFrame(s, canvasFourcc);
        // A layer that has no picture yet is left out of this composition without holding up the
        // others.
        if (frame == nullptr || frame->planes[0] == nullptr) {
            continue;
        }
        DrawLayer(node, frame);
    }
    if (previewOn.load(std::memory_order_relaxed) != 0 && preview_ != nullptr) {
        // The panel takes its own mutex inside the canvas mutex. Code that holds the panel's mutex
        // must therefore not wait for the canvas one.
        preview_->DrawPreview(canvas_);
    }
    compositions_.fetch_add(1);
}

std::vector<uint8_t> CSceneCompositor::CanvasCopy() {
    std::lock_guard<std::mutex> hold(canvasLock_);
    if (canvas_ == nullptr) {
        return {};
    }
    // The copy has full strides, so any padding at the row ends is included; without a canvas it
    // is empty.
    const size_t bytes = static_cast<size_t>(canvas_->strides[0]) * static_cast<size_t>(canvas_->height);
    return std::vector<uint8_t>(canvas_->planes[0], canvas_->planes[0] + bytes);
}
