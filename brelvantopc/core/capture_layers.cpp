/*
 * Supplies scaled pictures for two kinds of layer: frames pushed in from a capture device, and
 * shots of the screen. CDevLayer copies each pushed frame into latest under the write lock, and
 * GetFrame converts it under the read lock, with the newFrame, dirty and formatChanged flags
 * passing the news between them. CScrLayer takes a new shot inside each GetFrame that has a
 * picture to fill. Both scale with IPP or with g_layerConverter, depending on g_bUseIpp, and
 * return pictures the layer keeps, so callers must not free them.
 */
#include "brelvantopc/core/capture_layers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "brelvantopc/core/image_ops.h"
#include "platform/ipp/ipp.h"

namespace gdi = platform::gdi;

namespace {

// Takes the pointer by reference and nulls it, so a repeated call does nothing and the null tests
// elsewhere lead to a new allocation. The struct is freed separately from what release_av_picture
// lets go.
void free_picture(av_picture*& picture) {
    if (picture != nullptr) {
        release_av_picture(picture);
        std::free(picture);
        picture = nullptr;
    }
}

bool use_ipp() { return g_bUseIpp.load(std::memory_order_relaxed) != 0; }

// The rectangle's size in canvas pixels, truncated.
void target_size(const CBaseLayer& layer, float scale, int* width, int* height) {
    // The rectangle is read once, so both dimensions come from the same state. A width of 333 at
    // scale 0.5 is 166.5 and becomes 166.
    const SceneRect r = layer.rect.get();
    *width = static_cast<int>(static_cast<float>(r.right - r.left) * scale);
    *height = static_cast<int>(static_cast<float>(r.bottom - r.top) * scale);
}

bool same_size(const av_picture* picture, int width, int height) {
    return picture->width == width && picture->height == height;
}

int resize24(const av_picture* from, av_picture* to) {
    return IppResize24(from->planes[0], from->width, from->height, from->strides[0], to->planes[0], to->width,
                       to->height, to->strides[0]);
}

}  // namespace

CDevLayer::CDevLayer(const std::wstring& deviceName, int width, int height, uint32_t fourcc) {
    name = deviceName;
    latest = create_av_picture(width, height, fourcc);
    if (height > 0) {
        aspect = static_cast<float>(width) / static_cast<float>(height);
    }
    bottomUp = 1;
}

CDevLayer::~CDevLayer() {
    // The scaler and the pictures go first; the lock is closed last.
    StopScaler();
    free_picture(output);
    free_picture(latest);
    lock.Close();
}

void CDevLayer::StopScaler() {
    g_layerConverter.stop(scaler);
    // Null makes ConvertWithScaler open a new scaler for the current sizes and formats.
    scaler = nullptr;
}

void CDevLayer::InitRect(int cw, int ch, int pw, int ph, float scale) {
    // PushFrame may replace latest, so even reading its size needs the lock.
    lock.ReadLock();
    if (latest != nullptr) {
        InitRectForSize(latest->width, latest->height, cw, ch, pw, ph, scale);
    }
    lock.Unlock();
}

void CDevLayer::PushFrame(const av_picture* p) {
    if (p == nullptr || p->planes[0] == nullptr || p->strides[0] <= 0 || p->width <= 0 || p->height <= 0) {
        return;
    }
    lock.WriteLock();
    // A change of size or format discards the old picture; the new one sets formatChanged so that
    // the next conversion drops what it had prepared for the old source.
    if (latest != nullptr && (latest->width != p->width || latest->height != p->height || latest->fourcc != p->fourcc)) {
        free_picture(latest);
    }
    if (latest == nullptr) {
        latest = create_av_picture(p->width, p->height, p->fourcc);
        formatChanged.store(1);
    }
    // If the allocation failed, this frame is dropped and the next push tries again.
    if (latest != nullptr) {
        // Packed formats: one plane, rows of the same length on both sides.
        const size_t row = static_cast<size_t>(std::min(p->strides[0], latest->strides[0]));
        for (int y = 0; y < p->height; ++y) {
            std::memcpy(latest->planes[0] + static_cast<ptrdiff_t>(y) * latest->strides[0],
                        p->planes[0] + static_cast<ptrdiff_t>(y) * p->strides[0], row);
        }
        newFrame.store(1);
    }
    lock.Unlock();
}

av_picture* CDevLayer::GetFrame(float scale, uint32_t fourcc) {
    // Without a new frame or the dirty flag the earlier result is returned, and scale and fourcc
    // are not looked at. A change of either therefore needs dirty set to take effect.
    if (newFrame.load() == 0 && dirty.load() == 0) {
        return output;
    }
    // Cleared before the lock: a push that lands meanwhile is in this conversion or the next.
    newFrame.store(0);
    dirty.store(0);
    lock.ReadLock();
    av_picture* result = ConvertLatest(scale, fourcc);
    lock.Unlock();
    return result;
}

av_picture* CDevLayer::ConvertLatest(float scale, uint32_t fourcc) {
    if (latest == nullptr) {
        return output;
    }
    if (latest->height > 0) {
        aspect = static_cast<float>(latest->width) / static_cast<float>(latest->height);
    }
    const bool ipp = use_ipp();
    // Consumes the flag, then drops the helper built for the old source: the RGB intermediate for
    // IPP, or the scaler.
    if (formatChanged.exchange(0) != 0) {
        bottomUp = latest->fourcc == kFourccRV24 ? 1 : 0;  // the capture library delivers RV24 bottom row first
        ipp ? free_picture(picture) : StopScaler();
    }
    int tw = 0, th = 0;
    target_size(*this, scale, &tw, &th);
    // A rectangle that truncates to nothing gives no picture at all; the old output is freed so it
    // cannot be returned later.
    if (tw <= 0 || th <= 0) {
        StopScaler();
        free_picture(output);
        return nullptr;
    }
    // The scaler is opened for one target size, so it goes together with the output.
    if (output != nullptr && !same_size(output, tw, th)) {
        if (!ipp) {
            StopScaler();
        }
        free_picture(output);
    }
    if (output == nullptr) {
        output = create_av_picture(tw, th, fourcc);
        if (output == nullptr) {
            return nullptr;
        }
    }
    ipp ? ConvertWithIpp() : ConvertWithScaler(fourcc, tw, th);
    return output;
}

void CDevLayer::ConvertWithIpp() {
    // RV24 is already 24-bit and is resized directly. YUY2 is first converted at source size into
    // picture and then resized; if a step before the resize fails, output keeps its earlier
    // content.
    if (latest->fourcc == kFourccRV24) {
        resize24(latest, output);
        return;
    }
    if (latest->fourcc != kFourccYUY2) {
        return;  // no IPP path for this format: the previous picture stays
    }
    if (picture != nullptr && !same_size(picture, latest->width, latest->height)) {
        free_picture(picture);
    }
    if (picture == nullptr) {
        picture = create_av_picture(latest->width, latest->height, kFourccRV24);
        if (picture == nullptr) {
            return;
        }
    }
    if (ippiYCbCr422ToBGR_8u_C2C3R(latest->planes[0], latest->strides[0], picture->planes[0], picture->strides[0],
                                   {latest->width, latest->height}) == ippStsNoErr) {
        resize24(picture, output);
    }
}

void CDevLayer::ConvertWithScaler(uint32_t fourcc, int width, int height) {
    // Opened on first use for one fixed pair of sizes and formats. If opening fails, output is
    // left as it is and the next conversion tries again.
    if (scaler == nullptr) {
        scaler = g_layerConverter.open(latest->fourcc, latest->width, latest->height, fourcc, width, height);
    }
    if (scaler != nullptr) {
        g_layerConverter.convert(scaler, latest, output);
    }
}

CScrLayer::CScrLayer(uint32_t fourcc) : fourcc_(fourcc) {
    // A null window gives the device context of the whole screen; the memory context made from it
    // holds the bitmap that Capture draws into.
    screenDC_ = gdi::GetDC(nullptr);
    memDC_ = gdi::CreateCompatibleDC(screenDC_);
    const int width = gdi::GetSystemMetrics(gdi::SM_CXSCREEN);
    const int height = gdi::GetSystemMetrics(gdi::SM_CYSCREEN);
    picture = create_av_picture(width, height, fourcc_);
    if (picture == nullptr) {
        return;  // no screen: the layer stays empty
    }
    if (MakeBitmap(width, height)) {
        Capture();
    }
    aspect = static_cast<float>(width) / static_cast<float>(height);
}

CScrLayer::~CScrLayer() {
    // GDI does not delete a bitmap that is selected into a context, so the original one is put
    // back before the context and the DIB section go.
    if (oldBitmap_ != nullptr) {
        gdi::SelectObject(memDC_, oldBitmap_);
    }
    gdi::DeleteDC(memDC_);
    gdi::ReleaseDC(nullptr, screenDC_);
    gdi::DeleteObject(dib_);
    StopScaler();
    free_picture(scaled_);
}

void CScrLayer::StopScaler() {
    g_layerConverter.stop(scaler_);
    scaler_ = nullptr;
}

// A 24-bit bottom-up DIB section of the screen's size, selected into the memory context in place
// of the one before.
bool CScrLayer::MakeBitmap(int width, int height) {
    if (oldBitmap_ != nullptr) {
        gdi::SelectObject(memDC_, oldBitmap_);
        oldBitmap_ = nullptr;
    }
    gdi::DeleteObject(dib_);
    dib_ = nullptr;
    // The pixel memory belongs to the DIB section deleted above. While bits_ is null, Capture
    // returns without drawing.
    bits_ = nullptr;
    header_ = {};
    header_.bmiHeader.biSize = sizeof(gdi::BITMAPINFOHEADER);
    header_.bmiHeader.biWidth = width;
    header_.bmiHeader.biHeight = height;  // positive: rows bottom-up
    header_.bmiHeader.biPlanes = 1;
    header_.bmiHeader.biBitCount = 24;
    header_.bmiHeader.biCompression = gdi::BI_RGB;
    void* bits = nullptr;
    dib_ = gdi::CreateDIBSection(screenDC_, &header_, gdi::DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dib_ == nullptr) {
        return false;
    }
    bits_ = static_cast<uint8_t*>(bits);
    oldBitmap_ = gdi::SelectObject(memDC_, dib_);
    return oldBitmap_ != nullptr;
}

void CScrLayer::Capture() {
    const int width = picture->width, height = picture->height;
    // A missing bitmap, or one of another size, leaves the picture unchanged instead of copying
    // out of bounds.
    if (bits_ == nullptr || header_.bmiHeader.biWidth != width || header_.bmiHeader.biHeight != height) {
        return;
    }
    gdi::BitBlt(memDC_, 0, 0, width, height, screenDC_, 0, 0, gdi::SRCCOPY);
    // GetCursorInfo requires the size field to be set beforehand. The cursor is drawn separately
    // because the blit does not bring it along.
    cursor_.cbSize = sizeof cursor_;
    if (gdi::GetCursorInfo(&cursor_) != 0) {
        gdi::DrawIcon(memDC_, cursor_.ptScreenPos.x, cursor_.ptScreenPos.y, cursor_.hCursor);
    }
    // Bottom-up bitmap rows to top-down picture rows.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    // Bitmap rows are padded to 4 bytes, but only the pixels are copied: at width 1366 a row has
    // 4098 bytes and the stride is 4100. Picture row 0 comes from bitmap row height - 1.
    const size_t row = static_cast<size_t>(width) * 3;
    for (int j = 0; j < height; ++j) {
        std::memcpy(picture->planes[0] + static_cast<ptrdiff_t>(j) * picture->strides[0],
                    bits_ + static_cast<size_t>(height - 1 - j) * stride, row);
    }
}

av_picture* CScrLayer::GetFrame(float scale, uint32_t fourcc) {
    if (picture == nullptr) {
        return nullptr;
    }
    const bool ipp = use_ipp();
    const int width = gdi::GetSystemMetrics(gdi::SM_CXSCREEN);
    const int height = gdi::GetSystemMetrics(gdi::SM_CYSCREEN);
    // The screen resolution has changed, so picture, bitmap and scaler are all rebuilt.
    // MakeBitmap's result is not needed here, because Capture checks the bitmap itself.
    if (!same_size(picture, width, height)) {
        if (height > 0) {
            aspect = static_cast<float>(width) / static_cast<float>(height);
        }
        free_picture(picture);
        picture = create_av_picture(width, height, fourcc_);
        MakeBitmap(width, height);
        if (!ipp) {
            StopScaler();
        }
        if (picture == nullptr) {
            return nullptr;
        }
    }
    Capture();
    int tw = 0, th = 0;
    target_size(*this, scale, &tw, &th);
    if (tw <= 0 || th <= 0) {
        return nullptr;
    }
    // At equal size the shot itself is returned, in fourcc_ and not in the requested fourcc.
    if (same_size(picture, tw, th)) {
        return picture;
    }
    // The scaler was opened for the old target size and must go with the old picture.
    if (scaled_ != nullptr && !same_size(scaled_, tw, th)) {
        if (!ipp) {
            StopScaler();
        }
        free_picture(scaled_);
    }
    if (scaled_ == nullptr) {
        scaled_ = create_av_picture(tw, th, fourcc);
        if (scaled_ == nullptr) {
            return nullptr;
        }
    }
    if (ipp) {
        resize24(picture, scaled_);
        return scaled_;
    }
    if (scaler_ == nullptr) {
        scaler_ = g_layerConverter.open(fourcc_, width, height, fourcc, tw, th);
    }
    if (scaler_ != nullptr) {
        g_layerConverter.convert(scaler_, picture, scaled_);
    }
    return scaled_;
}
