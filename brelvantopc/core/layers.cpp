/*
 * Turns a layer's rectangle, kept in preview units, into the picture and origin to draw on the
 * canvas. InitRect gives the rectangle its default and MoveResize changes it; GetFrame and
 * GetOrigin later read it and apply the scale. The base class hands out its picture as it is,
 * while the picture layer keeps one scaled copy and rebuilds it when the target size changes.
 * Returned pictures stay owned by the layer.
 */
#include "brelvantopc/core/layers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/gdi/image.h"

LayerConverter g_layerConverter;

namespace {

// Clears the caller's pointer too, so a second call on the same member does nothing.
void free_picture(av_picture*& picture) {
    if (picture != nullptr) {
        release_av_picture(picture);
        std::free(picture);
        picture = nullptr;
    }
}

}  // namespace

SceneRect LayerRect::get() const {
    return {left_.load(std::memory_order_relaxed), top_.load(std::memory_order_relaxed),
            right_.load(std::memory_order_relaxed), bottom_.load(std::memory_order_relaxed)};
}

void LayerRect::set(const SceneRect& r) {
    left_.store(r.left, std::memory_order_relaxed);
    top_.store(r.top, std::memory_order_relaxed);
    right_.store(r.right, std::memory_order_relaxed);
    bottom_.store(r.bottom, std::memory_order_relaxed);
}

CBaseLayer::~CBaseLayer() { free_picture(picture); }

void CBaseLayer::InitRect(int cw, int ch, int pw, int ph, float scale) {
    if (picture != nullptr) {
        InitRectForSize(picture->width, picture->height, cw, ch, pw, ph, scale);
    }
}

// A picture that exceeds the canvas is fitted inside the preview with its proportions kept. With a
// 1280 x 720 canvas and a 720 x 405 preview, 2000 x 1000 has ratio 2.0 > 1.78, so the height is
// 720 * 1000 / 2000 = 360. Adding 0.49 before the cut rounds to nearest.
void CBaseLayer::InitRectForSize(int w, int h, int cw, int ch, int pw, int ph, float scale) {
    if (w <= 0 || h <= 0) {
        return;
    }
    if (w > cw || h > ch) {
        if (static_cast<float>(w) / static_cast<float>(h) > static_cast<float>(cw) / static_cast<float>(ch)) {
            const float fitted = static_cast<float>(pw * h) / static_cast<float>(w);
            rect.set({0, 0, pw, static_cast<int32_t>(static_cast<double>(fitted) + 0.49)});
        } else {
            const float fitted = static_cast<float>(ph * w) / static_cast<float>(h);
            rect.set({0, 0, static_cast<int32_t>(static_cast<double>(fitted) + 0.49), ph});
        }
        return;
    }
    // The division undoes the multiplication in GetFrame: at scale 2 a picture 641 wide gets 320
    // units and is later drawn 640 wide.
    rect.set({0, 0, static_cast<int32_t>(static_cast<float>(w) / scale),
              static_cast<int32_t>(static_cast<float>(h) / scale)});
}

void CBaseLayer::PushFrame(const av_picture*) {}

av_picture* CBaseLayer::GetFrame(float, uint32_t) { return picture; }

LayerPoint CBaseLayer::GetOrigin(float scale) {
    const SceneRect r = rect.get();
    return {static_cast<int32_t>(static_cast<float>(r.left) * scale),
            static_cast<int32_t>(static_cast<float>(r.top) * scale)};
}

// Works on a copy of the rectangle and stores it once at the end. dirty becomes 1 for a resize and
// 0 for a move; an unknown handle also clears it but leaves the rectangle alone.
void CBaseLayer::MoveResize(int handle, int dx, int dy) {
    constexpr int kMin = 20;
    dirty.store(handle >= 2 && handle <= 9 ? 1 : 0, std::memory_order_relaxed);
    SceneRect r = rect.get();
    const bool ratio = keepRatio.load(std::memory_order_relaxed) != 0;
    // Clamping against the opposite edge keeps the dragged side at least 20 units long: with left
    // 100, right 200 and dx 150 the left edge stops at 180.
    auto drag_left = [&] { r.left = std::min(r.right - kMin, r.left + dx); };
    auto drag_top = [&] { r.top = std::min(r.bottom - kMin, r.top + dy); };
    auto drag_right = [&] { r.right = std::max(r.left + kMin, r.right + dx); };
    auto drag_bottom = [&] { r.bottom = std::max(r.top + kMin, r.bottom + dy); };
    // Both helpers read r when called, so they must run after the drag; a width of 320 at aspect
    // 2.0 gives a height of 160.
    auto height_from_width = [&] { return static_cast<int32_t>(static_cast<float>(r.right - r.left) / aspect); };
    auto width_from_height = [&] { return static_cast<int32_t>(static_cast<float>(r.bottom - r.top) * aspect); };
    switch (handle) {
        case 1:
            r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
            break;
        case 2:
        case 9:
            drag_left();
            if (ratio) {
                r.bottom = r.top + height_from_width();
            } else if (handle == 9) {
                drag_bottom();
            }
            break;
        case 3:
            drag_left();
            if (ratio) {
                // At a top corner the bottom edge stays put and the top follows from the new
                // width, so dy has no effect while the ratio is kept.
                r.top = r.bottom - height_from_width();
            } else {
                drag_top();
            }
            break;
        case 4:
            drag_top();
            if (ratio) {
                r.right = r.left + width_from_height();
            }
            break;
        case 5:
            drag_right();
            if (ratio) {
                r.top = r.bottom - height_from_width();
            } else {
                drag_top();
            }
            break;
        case 6:
        case 7:
            drag_right();
            if (ratio) {
                r.bottom = r.top + height_from_width();
            } else if (handle == 7) {
                drag_bottom();
            }
            break;
        case 8:
            drag_bottom();
            if (ratio) {
                r.right = r.left + width_from_height();
            }
            break;
        default:
            return;
    }
    rect.set(r);
}

CScaledPictureLayer::CScaledPictureLayer(const std::wstring& path, const platform::gdi::image& loaded,
                                         uint32_t fourcc, int bpp)
    : fourcc_(fourcc) {
    name = path;
    const int w = loaded.GetWidth(), h = loaded.GetHeight();
    picture = create_av_picture(w, h, fourcc);
    if (picture == nullptr) {
        return;
    }
    aspect = static_cast<float>(w) / static_cast<float>(h);
    if (loaded.GetBPP() != bpp) {
        return;  // left blank
    }
    const size_t row_bytes = static_cast<size_t>(w) * static_cast<size_t>(bpp / 8);
    // Rows are copied singly because the picture's stride and the image's pitch may differ.
    for (int y = 0; y < h; ++y) {
        std::memcpy(picture->planes[0] + static_cast<ptrdiff_t>(y) * picture->strides[0],
                    loaded.GetBits() + static_cast<ptrdiff_t>(y) * loaded.GetPitch(), row_bytes);
    }
}

CScaledPictureLayer::~CScaledPictureLayer() {
    g_layerConverter.stop(scaler);
    free_picture(scaled);
}

// The format argument is ignored: the copy keeps the format given at construction. The returned
// pointer is good until a call with another target size frees the copy.
av_picture* CScaledPictureLayer::GetFrame(float scale, uint32_t) {
    if (picture == nullptr) {
        return nullptr;
    }
    const SceneRect r = rect.get();
    const int tw = static_cast<int>(static_cast<float>(r.right - r.left) * scale);
    const int th = static_cast<int>(static_cast<float>(r.bottom - r.top) * scale);
    if (tw <= 0 || th <= 0) {
        return nullptr;
    }
    if (tw == picture->width && th == picture->height) {
        return picture;
    }
    if (scaled != nullptr && scaled->width == tw && scaled->height == th) {
        return scaled;
    }
    g_layerConverter.stop(scaler);
    scaler = nullptr;
    free_picture(scaled);
    scaled = create_av_picture(tw, th, fourcc_);
    if (scaled == nullptr) {
        return nullptr;
    }
    scaler = g_layerConverter.open(fourcc_, picture->width, picture->height, fourcc_, tw, th);
    // A failed conversion drops the new copy, so the next pass tries again instead of finding a
    // cached picture of the right size.
    if (scaler == nullptr || g_layerConverter.convert(scaler, picture, scaled) < 0) {
        free_picture(scaled);
        return nullptr;
    }
    return scaled;
}

CPicLayer::CPicLayer(const std::wstring& path, const platform::gdi::image& loaded, int alpha_, uint32_t fourcc)
    : CScaledPictureLayer(path, loaded, fourcc, 24), alpha(alpha_) {}

CPic32Layer::CPic32Layer(const std::wstring& path, const platform::gdi::image& loaded)
    : CScaledPictureLayer(path, loaded, kFourccRV32, 32) {}
