// Scene layers: the base class every source derives from and the two picture layers. A layer's
// rectangle is in preview units (the canvas is 720 wide); canvas pixels = units × scale, truncated.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "brelvantopc/core/scene_source.h"
#include "zorv.h"

namespace platform::gdi {
class image;
}

struct LayerPoint {
    int32_t x;
    int32_t y;
};

// A rectangle that the user-interface thread writes and the scene thread reads: each edge one
// relaxed atomic word.
class LayerRect {
public:
    SceneRect get() const;
    void set(const SceneRect& r);

private:
    std::atomic<int32_t> left_{0}, top_{0}, right_{0}, bottom_{0};
};

class CBaseLayer {
public:
    CBaseLayer() = default;
    virtual ~CBaseLayer();
    CBaseLayer(const CBaseLayer&) = delete;
    CBaseLayer& operator=(const CBaseLayer&) = delete;

    // The default rectangle: a picture larger than the canvas fitted to the preview, else its own
    // size on the canvas. Nothing without a picture.
    virtual void InitRect(int canvasWidth, int canvasHeight, int previewWidth, int previewHeight, float scale);
    virtual void PushFrame(const av_picture* picture);
    // The picture to draw at canvas size, or null to skip the layer this pass.
    virtual av_picture* GetFrame(float scale, uint32_t fourcc);
    virtual LayerPoint GetOrigin(float scale);

    // Mouse drag of handle 1 (move) or 2-9 (edges and corners, clockwise from the left edge).
    void MoveResize(int handle, int dx, int dy);

    std::wstring name;
    LayerRect rect;
    av_picture* picture = nullptr;
    std::atomic<uint8_t> dirty{0};
    std::atomic<uint8_t> keepRatio{1};
    std::atomic<float> aspect{1.0f};  // the user-interface thread reads it while resizing
    uint8_t bottomUp = 0;
    std::atomic<uint8_t> visible{1};

protected:
    // The default rectangle for a picture of w × h.
    void InitRectForSize(int w, int h, int canvasWidth, int canvasHeight, int previewWidth, int previewHeight,
                         float scale);
};

// How the picture layers scale: the Zandrelle converter; tests count the calls through it.
struct LayerConverter {
    chroma_xchange* (*open)(uint32_t, int, int, uint32_t, int, int) = zorv_open_chromaxchange;
    int (*convert)(chroma_xchange*, const av_picture*, av_picture*) = zorv_chromaxchange;
    void (*stop)(chroma_xchange*) = zorv_stop_chromaxchange;
};
extern LayerConverter g_layerConverter;

// A picture layer scaled to its rectangle: the shared part of the 24- and 32-bit layers.
class CScaledPictureLayer : public CBaseLayer {
public:
    ~CScaledPictureLayer() override;
    av_picture* GetFrame(float scale, uint32_t fourcc) override;

protected:
    CScaledPictureLayer(const std::wstring& path, const platform::gdi::image& loaded, uint32_t fourcc, int bpp);

    av_picture* scaled = nullptr;
    chroma_xchange* scaler = nullptr;

private:
    uint32_t fourcc_;
};

// A 24-bit picture drawn with a constant transparency (255 opaque, 0 invisible).
class CPicLayer : public CScaledPictureLayer {
public:
    CPicLayer(const std::wstring& path, const platform::gdi::image& loaded, int alpha, uint32_t fourcc);
    std::atomic<int32_t> alpha;
};

// A 32-bit picture (B, G, R, A) drawn with its own per-pixel alpha.
class CPic32Layer : public CScaledPictureLayer {
public:
    CPic32Layer(const std::wstring& path, const platform::gdi::image& loaded);
};

inline constexpr uint32_t kFourccRV24 = ZORV_FOURCC('R', 'V', '2', '4');
inline constexpr uint32_t kFourccRV32 = ZORV_FOURCC('R', 'V', '3', '2');
inline constexpr uint32_t kFourccYUY2 = ZORV_FOURCC('Y', 'U', 'Y', '2');
