// The display that draws through DirectDraw 7: an offscreen picture surface, in the picture's own
// FourCC format when the driver blits from it (the blit converts and scales) or else in the
// primary surface's RGB format (the display converts), blitted to the window's client area through
// a clipper bound to the window.
#pragma once

#include "platform/ddraw/ddraw.h"
#include "zandrelle/devices/display/ifvideo_display.h"

namespace zorv::display {

// True for the FOURCCs that name the primary surface's own format: RGB2, RV15, RV16, RV24, RV32.
bool is_rgb_chroma(int32_t fourcc);

class video_display_ddraw final : public ifvideo_display {
public:
    video_display_ddraw(zorv_window_surface* window, int size_code);
    ~video_display_ddraw() override;

    int init_display() override;
    int draw(const av_picture* picture, int x, int y, int w, int h, int repaint) override;
    // -1, nothing changes: the picture moves with the next draw.
    int set_position(int x, int y, int w, int h) override;

    DDPIXELFORMAT primary_format{};
    bool can_bltfourcc = false;
    IDirectDraw7* ddraw7 = nullptr;
    IDirectDrawSurface7* primary_surface = nullptr;
    IDirectDrawSurface7* picture_surface = nullptr;
    IDirectDrawClipper* clipper = nullptr;

private:
    int create_directdraw();
    void attach_clipper();
    void trace_caps(const DDCAPS& caps);
    // An offscreen surface of video_width x video_height in fourcc: 0, or -1.
    int createSurface(int32_t fourcc, IDirectDrawSurface7** surface);
    int createPicutre();
    bool create_in_driver_fourcc();
    int create_in_primary_format();
    void trace_surface_description();
    int lock(IDirectDrawSurface7* surface, DDSURFACEDESC2* description);
    void unlock(IDirectDrawSurface7* surface);
    // Converts or copies picture into the locked surface; false when no conversion applies.
    bool fill(const av_picture& picture, const DDSURFACEDESC2& description);
    void present(int x, int y, int w, int h);
};

}  // namespace zorv::display
