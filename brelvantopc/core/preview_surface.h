// The display surfaces the preview renderer draws through: a display object for one window, a
// primary surface clipped to that window and an offscreen YUY2 surface the renderer fills and blits
// onto the primary with scaling. A surface can be lost (the display was reset or taken by another
// program); it then refuses locks and blits until it is restored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/window/window.h"

enum class SurfaceStatus {
    ok,
    lost,    // the surface's memory is gone: Restore, then draw it again
    failed,  // any other refusal
};

// Screen coordinates, right and bottom exclusive.
struct SurfaceRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    friend bool operator==(const SurfaceRect&, const SurfaceRect&) = default;
};

// A locked surface's memory: rows top-down, `pitch` bytes apart.
struct SurfaceLock {
    uint8_t* bits = nullptr;
    int pitch = 0;
};

class IPreviewSurface {
public:
    virtual ~IPreviewSurface() = default;
    // Waits while the surface is busy; on ok, `out` holds the memory until Unlock.
    virtual SurfaceStatus Lock(SurfaceLock* out) = 0;
    virtual void Unlock() = 0;
    // Makes a lost surface usable again; its content is undefined until it is drawn again.
    virtual SurfaceStatus Restore() = 0;
    // Copies the whole of `source` onto `destination` of this surface, scaled to fit; waits while
    // either surface is busy. On the primary surface the destination is in screen coordinates and
    // only the window's part of it is drawn.
    virtual SurfaceStatus Blit(const SurfaceRect& destination, IPreviewSurface& source) = 0;
};

// The display object of one renderer, bound to one window.
class IPreviewDisplay {
public:
    virtual ~IPreviewDisplay() = default;
    // Shares the display with other programs and leaves the window as it is.
    virtual bool SetCooperativeLevel(platform::window::handle window) = 0;
    // The primary surface, clipped to `window`; null when it cannot be made.
    virtual std::unique_ptr<IPreviewSurface> CreatePrimary(platform::window::handle window) = 0;
    // An offscreen surface of width × height YUY2 pixels (two bytes each); null when it cannot be made.
    virtual std::unique_ptr<IPreviewSurface> CreateOffscreenYuy2(int width, int height) = 0;
    // The window's rectangle in screen coordinates; false when the window is gone.
    virtual bool WindowRect(platform::window::handle window, SurfaceRect* out) = 0;
};

// Makes the display object on the default display device; null when there is none.
using PreviewDisplayMaker = std::function<std::unique_ptr<IPreviewDisplay>()>;
