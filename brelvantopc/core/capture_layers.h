// The two layers whose pictures change all the time: a capture device's (the camera's reader thread
// pushes each picture; the scene thread converts the latest one when it composes) and the desktop's
// (the primary screen with the cursor, captured each time the scene thread asks).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "brelvantopc/core/layers.h"
#include "brelvantopc/core/rw_lock.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/screen.h"
#include "zorv.h"

// A camera or capture card. Its pictures come in its own format and size ('YUY2' top row first,
// 'RV24' bottom row first, as the capture library delivers them) and leave as 'RV24' at the
// layer's canvas size, in the same row order: bottomUp tells the compositor to flip them.
class CDevLayer : public CBaseLayer {
public:
    // latest starts as a blank width × height picture in `fourcc`; nothing is drawn before the
    // first push.
    CDevLayer(const std::wstring& deviceName, int width, int height, uint32_t fourcc);
    ~CDevLayer() override;

    // The default rectangle for the latest picture's size (user-interface thread).
    void InitRect(int canvasWidth, int canvasHeight, int previewWidth, int previewHeight, float scale) override;
    // Camera reader thread, under the compositor's read lock: copies the picture into latest,
    // remade when the size or format changes.
    void PushFrame(const av_picture* picture) override;
    // Scene thread: the latest picture at the rectangle's canvas size, converted again only after a
    // push or a resize; null before the first picture and for an empty rectangle.
    av_picture* GetFrame(float scale, uint32_t fourcc) override;

    av_picture* output = nullptr;
    chroma_xchange* scaler = nullptr;  // without UseIpp
    av_picture* latest = nullptr;      // under lock
    std::atomic<uint8_t> newFrame{0};
    std::atomic<uint8_t> formatChanged{0};
    CRWLock lock;

private:
    av_picture* ConvertLatest(float scale, uint32_t fourcc);
    void ConvertWithIpp();
    void ConvertWithScaler(uint32_t fourcc, int width, int height);
    void StopScaler();
};

// The primary screen, cursor included, at the layer's canvas size. With no screen (0 × 0) it has
// no picture and is skipped. Used by the scene thread only after construction.
class CScrLayer : public CBaseLayer {
public:
    explicit CScrLayer(uint32_t fourcc);
    ~CScrLayer() override;

    av_picture* GetFrame(float scale, uint32_t fourcc) override;

private:
    bool MakeBitmap(int width, int height);
    void Capture();
    void StopScaler();

    platform::gdi::HDC screenDC_ = nullptr;
    platform::gdi::HDC memDC_ = nullptr;
    platform::gdi::BITMAPINFO header_{};
    platform::gdi::HBITMAP dib_ = nullptr;
    uint8_t* bits_ = nullptr;
    platform::gdi::HGDIOBJ oldBitmap_ = nullptr;
    av_picture* scaled_ = nullptr;
    platform::gdi::CURSORINFO cursor_{};
    chroma_xchange* scaler_ = nullptr;  // without UseIpp
    uint32_t fourcc_;
};
