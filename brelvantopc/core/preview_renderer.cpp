/*
 * Turns each composed canvas into the picture shown in the panel's window. InitPreview builds the
 * buffers, converters and display surfaces for one pair of sizes, and DrawPreview then runs every
 * canvas through them: scale down, draw the information overlay and selection frame, convert to
 * YUY2, copy to the offscreen surface and blit to the primary. The panel's mutex guards all of
 * these resources, because they can be rebuilt while another thread draws. They exist as a
 * complete set or not at all, so a failed setup leaves a panel that draws nothing.
 */
#include "brelvantopc/core/preview_renderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "brelvantopc/core/image_ops.h"
#include "brelvantopc/core/layers.h"
#include "platform/ipp/ipp.h"

namespace {

void free_picture(av_picture*& picture) {
    if (picture != nullptr) {
        release_av_picture(picture);
        std::free(picture);
        picture = nullptr;
    }
}

void stop_converter(chroma_xchange*& converter) {
    if (converter != nullptr) {
        zorv_stop_chromaxchange(converter);
        converter = nullptr;
    }
}

// Both halves go through uint32_t so that a negative low value cannot spread its sign bits over
// the high half. pack(1, 40) gives 0x0000000100000028, from which high_of reads 1 and low_of reads
// 40. This needs a 64-bit intptr_t.
intptr_t pack(int high, int low) {
    return static_cast<intptr_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                 static_cast<uint32_t>(low));
}

int high_of(intptr_t v) { return static_cast<int32_t>(static_cast<uint64_t>(v) >> 32); }
int low_of(intptr_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// One axis of the destination: centred when the window is wider than the picture, else the window.
void place_axis(int windowStart, int windowEnd, int size, int* start, int* end) {
    const int room = windowEnd - windowStart;
    // A window from 100 to 900 with a 720 wide picture has room 800, so the picture runs from 140
    // to 860. With room 600 it takes the whole 600 and the blit shrinks it.
    if (room > size) {
        *start = windowStart + (room - size) / 2;
        *end = *start + size;
    } else {
        *start = windowStart;
        *end = windowEnd;
    }
}

// A lost surface gets one restore and one more lock; any other refusal, or a second one, gives up
// this picture.
bool fill_offscreen(IPreviewSurface& surface, int surfaceHeight, const av_picture* picture) {
    SurfaceLock locked;
    SurfaceStatus status = surface.Lock(&locked);
    if (status == SurfaceStatus::lost && surface.Restore() == SurfaceStatus::ok) {
        status = surface.Lock(&locked);
    }
    if (status != SurfaceStatus::ok) {
        return false;
    }
    const int rows = std::min(surfaceHeight, picture->height);
    // The picture's stride and the surface's pitch may differ, so rows are copied one at a time
    // and only as many bytes as both have. With a stride of 1440 and a pitch of 1536, 1440 bytes
    // are copied and the rest of the surface row is left alone.
    const size_t bytes = static_cast<size_t>(std::min(picture->strides[0], locked.pitch));
    for (int row = 0; row < rows; ++row) {
        std::memcpy(locked.bits + static_cast<ptrdiff_t>(row) * locked.pitch,
                    picture->planes[0] + static_cast<ptrdiff_t>(row) * picture->strides[0], bytes);
    }
    surface.Unlock();
    return true;
}

}  // namespace

// Each early return destroys the half-built renderer. Its members go in reverse order of
// declaration, which is what releases the surfaces ahead of the display; keep that order in the
// struct.
std::unique_ptr<DDrawRender> CreateDDrawRender(const PreviewDisplayMaker& makeDisplay, platform::window::handle window,
                                               int width, int height) {
    if (!makeDisplay || width <= 0 || height <= 0) {
        return nullptr;
    }
    auto renderer = std::make_unique<DDrawRender>();
    renderer->window = window;
    renderer->display = makeDisplay();
    if (renderer->display == nullptr || !renderer->display->SetCooperativeLevel(window)) {
        return nullptr;
    }
    renderer->primary = renderer->display->CreatePrimary(window);
    if (renderer->primary == nullptr) {
        return nullptr;
    }
    renderer->offscreen = renderer->display->CreateOffscreenYuy2(width, height);
    if (renderer->offscreen == nullptr) {
        return nullptr;
    }
    renderer->width = width;
    renderer->height = height;
    return renderer;
}

SurfaceRect PreviewDestination(const SurfaceRect& window, int pictureWidth, int pictureHeight) {
    SurfaceRect d;
    place_axis(window.left, window.right, pictureWidth, &d.left, &d.right);
    place_axis(window.top, window.bottom, pictureHeight, &d.top, &d.bottom);
    return d;
}

void DDrawRenderFrame(DDrawRender* renderer, const av_picture* yuy2) {
    if (renderer == nullptr || yuy2 == nullptr || yuy2->planes[0] == nullptr) {
        return;
    }
    SurfaceRect window;
    // The window is asked for at each picture, so the preview follows a moved or resized panel,
    // and nothing is copied once the window is gone.
    if (!renderer->display->WindowRect(renderer->window, &window)) {
        return;
    }
    if (!fill_offscreen(*renderer->offscreen, renderer->height, yuy2)) {
        return;
    }
    const SurfaceRect destination = PreviewDestination(window, yuy2->width, yuy2->height);
    // Restoring brings back the surface but not its content, so the picture appears again only
    // with the next frame's blit.
    if (renderer->primary->Blit(destination, *renderer->offscreen) == SurfaceStatus::lost) {
        renderer->primary->Restore();
    }
}

PanelPlacement PanelPlacementOf(const platform::window::posted_message& m) {
    return {high_of(m.wparam), low_of(m.wparam), high_of(m.lparam), low_of(m.lparam)};
}

CBGPanel::CBGPanel(PreviewDisplayMaker makeDisplay, platform::window::handle window, platform::window::handle uiTarget)
    : makeDisplay_(std::move(makeDisplay)), window_(window), uiTarget_(uiTarget) {}

CBGPanel::~CBGPanel() {
    std::lock_guard<std::mutex> hold(lock_);
    ReleasePreview();
}

// The caller must hold lock_, which is not recursive and so is not taken here. Each resource is
// set to null as it goes, so calling this on an empty or half-built preview does no harm.
void CBGPanel::ReleasePreview() {
    renderer_.reset();
    stop_converter(scaler_);
    stop_converter(yuvConverter_);
    free_picture(previewPicture_);
    free_picture(previewYuy2_);
}

bool CBGPanel::HasRenderer() {
    std::lock_guard<std::mutex> hold(lock_);
    return renderer_ != nullptr;
}

void CBGPanel::InitPreview(int cw, int ch, int pw, int ph, uint32_t fourcc, int x, int y) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ReleasePreview();
        fourcc_ = fourcc;
        canvasWidth_ = cw;
        canvasHeight_ = ch;
        previewPicture_ = create_av_picture(pw, ph, fourcc);
        previewYuy2_ = create_av_picture(pw, ph, kFourccYUY2);
        if (previewPicture_ != nullptr && previewYuy2_ != nullptr) {
            scaler_ = zorv_open_chromaxchange(fourcc, cw, ch, fourcc, pw, ph);
            yuvConverter_ = zorv_open_chromaxchange(fourcc, pw, ph, kFourccYUY2, pw, ph);
            renderer_ = CreateDDrawRender(makeDisplay_, window_, pw, ph);
        }
        // One missing part releases the others too. DrawPreview can therefore rely on both
        // pictures and yuvConverter_ when it finds a renderer and a scaler.
        if (scaler_ == nullptr || yuvConverter_ == nullptr || renderer_ == nullptr) {
            ReleasePreview();
        }
    }
    // Posted after the lock is given back, and also when the setup failed, so the panel is placed
    // either way.
    platform::window::post_message(uiTarget_, WM_PREVIEW_PLACE, pack(x, y), pack(pw, ph));
}

void CBGPanel::DrawOverlay() {
    CSceneCompositor* scene = compositor.load();
    CBaseLayer* info = scene != nullptr ? scene->InfoLayer() : nullptr;
    av_picture* overlay = info != nullptr ? info->GetFrame(1.0f, fourcc_) : nullptr;
    if (overlay == nullptr || overlay->planes[0] == nullptr) {
        return;
    }
    // The overlay is drawn at scale 1 because layer rectangles are kept in preview pixels, the
    // units of previewPicture_. The clip rectangle needs no conversion for the same reason.
    const LayerPoint at = info->GetOrigin(1.0f);
    const SceneRect r = info->rect.get();
    const ImageRect clip{r.left, r.top, r.right, r.bottom};
    constexpr uint32_t kBlack = 0;
    auto blend = g_bUseIpp.load() != 0 ? IppBlendColorKey : BlendColorKey;
    blend(previewPicture_->planes[0], previewPicture_->width, previewPicture_->height, overlay->planes[0],
          overlay->width, overlay->height, at.x, at.y, clip, kBlack);
}

void CBGPanel::DrawSelection() {
    CSceneCompositor* scene = compositor.load();
    LayerNode* node = selectedNode.load(std::memory_order_acquire);
    // The pointer may be stale (deleted on this thread since): only a listed node is looked at.
    if (scene == nullptr || node == nullptr || !scene->IsListed(node) || node->layer->visible.load() == 0) {
        return;
    }
    // The rectangle is already in preview pixels, so the frame is drawn without scaling.
    const SceneRect r = node->layer->rect.get();
    auto frame = g_bUseIpp.load() != 0 ? IppDrawFrame : DrawFrame;
    frame(previewPicture_->planes[0], previewPicture_->width, previewPicture_->height,
          ImageRect{r.left, r.top, r.right, r.bottom});
}

void CBGPanel::DrawPreview(const av_picture* canvas) {
    std::lock_guard<std::mutex> hold(lock_);
    // The scaler was opened for one canvas size. A canvas of another size, as can come between a
    // canvas change and the matching InitPreview, is skipped.
    if (renderer_ == nullptr || scaler_ == nullptr || canvas == nullptr || canvas->width != canvasWidth_ ||
        canvas->height != canvasHeight_) {
        return;
    }
    const bool ipp = g_bUseIpp.load() != 0;
    if (ipp) {
        IppResize24(canvas->planes[0], canvas->width, canvas->height, canvas->strides[0], previewPicture_->planes[0],
                    previewPicture_->width, previewPicture_->height, previewPicture_->strides[0]);
    } else {
        zorv_chromaxchange(scaler_, canvas, previewPicture_);
    }
    // Both draw into the preview's own picture and never into the canvas, so the composed image
    // stays without them. The selection frame comes second and lies over the overlay.
    DrawOverlay();
    DrawSelection();
    if (ipp) {
        ippiBGRToYCbCr422_8u_C3C2R(previewPicture_->planes[0], previewPicture_->strides[0], previewYuy2_->planes[0],
                                   previewYuy2_->strides[0], IppiSize{previewYuy2_->width, previewYuy2_->height});
    } else {
        zorv_chromaxchange(yuvConverter_, previewPicture_, previewYuy2_);
    }
    DDrawRenderFrame(renderer_.get(), previewYuy2_);
}
