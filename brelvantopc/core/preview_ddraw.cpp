/*
 * Implements the preview's display and surface interfaces on DirectDraw 7, with window target
 * objects standing where DirectDraw takes a window. The maker at the end creates the DirectDraw
 * object and hands it to a display, which in turn makes a primary surface clipped to a window and
 * YUY2 offscreen surfaces. A picture is written into a locked offscreen surface, unlocked, then
 * blitted to the primary at a rectangle in screen coordinates. Display and surfaces share
 * ownership of the window targets, because DirectDraw is given only bare pointers to them.
 */
#include "brelvantopc/core/preview_ddraw.h"

#include <memory>
#include <utility>

namespace {

// A window handle as DirectDraw sees it: the handle's target, looked up at each call.
class handle_window final : public ddraw::window_target {
public:
    handle_window(WindowTargetOf targets, platform::window::handle window)
        : targets_(std::move(targets)), window_(window) {}

    bool client(ddraw::client_area* area) override {
        ddraw::window_target* t = targets_(window_);
        return t != nullptr && t->client(area);
    }
    bool lock_client(ddraw::client_pixels* pixels) override {
        // The target found here is remembered until unlock_client, so the unlock reaches the
        // object that was locked even if a fresh look-up would give another. A refused lock clears
        // it, which turns a following unlock into a no-op.
        locked_ = targets_(window_);
        if (locked_ != nullptr && !locked_->lock_client(pixels)) {
            locked_ = nullptr;
        }
        return locked_ != nullptr;
    }
    void unlock_client(int left, int top, int right, int bottom) override {
        if (locked_ != nullptr) {
            locked_->unlock_client(left, top, right, bottom);
            locked_ = nullptr;
        }
    }
    platform::window::handle handle() const { return window_; }

private:
    WindowTargetOf targets_;
    platform::window::handle window_;
    ddraw::window_target* locked_ = nullptr;
};

// A lost surface is kept apart from other failures because Restore can bring its memory back; the
// picture in it must then be drawn again.
SurfaceStatus status_of(HRESULT hr) {
    if (SUCCEEDED(hr)) {
        return SurfaceStatus::ok;
    }
    return hr == DDERR_SURFACELOST ? SurfaceStatus::lost : SurfaceStatus::failed;
}

class ddraw_surface final : public IPreviewSurface {
public:
    // Takes over the reference; keeps the window the surface shows alive with it.
    ddraw_surface(IDirectDrawSurface7* surface, std::shared_ptr<handle_window> window)
        : surface_(surface), window_(std::move(window)) {}
    // The body runs before the members are destroyed, so the surface is released while its window
    // target still exists.
    ~ddraw_surface() override { com::safe_release(surface_); }
    ddraw_surface(const ddraw_surface&) = delete;
    ddraw_surface& operator=(const ddraw_surface&) = delete;

    SurfaceStatus Lock(SurfaceLock* out) override {
        DDSURFACEDESC2 d{};
        // DirectDraw checks dwSize to recognise the structure, so it must be set before the call.
        d.dwSize = sizeof d;
        const HRESULT hr = surface_->Lock(nullptr, &d, DDLOCK_WAIT, nullptr);
        // The output is written only on success. Rows must be stepped by lPitch, in bytes, which
        // can exceed the two bytes per pixel that YUY2 needs.
        if (SUCCEEDED(hr)) {
            *out = SurfaceLock{static_cast<uint8_t*>(d.lpSurface), d.lPitch};
        }
        return status_of(hr);
    }
    void Unlock() override { surface_->Unlock(nullptr); }
    SurfaceStatus Restore() override { return status_of(surface_->Restore()); }
    SurfaceStatus Blit(const SurfaceRect& destination, IPreviewSurface& source) override {
        RECT to{destination.left, destination.top, destination.right, destination.bottom};
        // The cast is unchecked, so the source must be a surface made by this implementation. The
        // null source rectangle below means the whole source, stretched if the destination differs
        // in size.
        auto& from = static_cast<ddraw_surface&>(source);
        return status_of(surface_->Blt(&to, from.surface_, nullptr, DDBLT_WAIT, nullptr));
    }

private:
    IDirectDrawSurface7* surface_;
    std::shared_ptr<handle_window> window_;
};

class ddraw_display final : public IPreviewDisplay {
public:
    ddraw_display(IDirectDraw7* dd, WindowTargetOf targets) : dd_(dd), targets_(std::move(targets)) {}
    ~ddraw_display() override { com::safe_release(dd_); }
    ddraw_display(const ddraw_display&) = delete;
    ddraw_display& operator=(const ddraw_display&) = delete;

    bool SetCooperativeLevel(platform::window::handle window) override {
        cooperative_ = std::make_shared<handle_window>(targets_, window);
        return SUCCEEDED(dd_->SetCooperativeLevel(cooperative_.get(), DDSCL_NORMAL));
    }
    std::unique_ptr<IPreviewSurface> CreatePrimary(platform::window::handle window) override {
        DDSURFACEDESC2 d{};
        d.dwSize = sizeof d;
        d.dwFlags = DDSD_CAPS;
        d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
        IDirectDrawSurface7* primary = nullptr;
        if (FAILED(dd_->CreateSurface(&d, &primary, nullptr))) {
            return nullptr;
        }
        // When the window is the one given to SetCooperativeLevel, its target is shared, so both
        // uses see the same lock state; another window gets a target of its own.
        auto clipped = cooperative_ != nullptr && cooperative_->handle() == window
                           ? cooperative_
                           : std::make_shared<handle_window>(targets_, window);
        // Wrapping the primary before the clipper is made lets each later failure return release
        // it through the destructor.
        auto surface = std::make_unique<ddraw_surface>(primary, clipped);
        IDirectDrawClipper* clipper = nullptr;
        if (FAILED(dd_->CreateClipper(0, &clipper, nullptr))) {
            return nullptr;
        }
        const bool bound = SUCCEEDED(clipper->SetHWnd(0, clipped.get())) && SUCCEEDED(primary->SetClipper(clipper));
        // SetClipper takes its own reference, so the local one is dropped whether or not the
        // binding worked.
        clipper->Release();
        return bound ? std::move(surface) : nullptr;
    }
    std::unique_ptr<IPreviewSurface> CreateOffscreenYuy2(int width, int height) override {
        // Checked before the casts to DWORD, where a width of -1 would turn into 4294967295.
        if (width <= 0 || height <= 0) {
            return nullptr;
        }
        DDSURFACEDESC2 d{};
        d.dwSize = sizeof d;
        d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
        d.dwWidth = static_cast<DWORD>(width);
        d.dwHeight = static_cast<DWORD>(height);
        d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
        d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
        d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
        d.ddpfPixelFormat.dwFourCC = make_fourcc('Y', 'U', 'Y', '2');
        IDirectDrawSurface7* surface = nullptr;
        if (FAILED(dd_->CreateSurface(&d, &surface, nullptr))) {
            return nullptr;
        }
        return std::make_unique<ddraw_surface>(surface, nullptr);
    }
    bool WindowRect(platform::window::handle window, SurfaceRect* out) override {
        ddraw::window_target* t = targets_(window);
        ddraw::client_area area;
        // The client area's origin and size become edges: origin 100,50 with size 640x480 gives
        // 100,50,740,530, right and bottom lying just outside.
        if (t == nullptr || !t->client(&area)) {
            return false;
        }
        *out = SurfaceRect{area.screen_x, area.screen_y, area.screen_x + area.width, area.screen_y + area.height};
        return true;
    }

private:
    IDirectDraw7* dd_;
    WindowTargetOf targets_;
    std::shared_ptr<handle_window> cooperative_;
};

}  // namespace

PreviewDisplayMaker DirectDrawPreviewDisplayMaker(WindowTargetOf targets) {
    return [targets = std::move(targets)]() -> std::unique_ptr<IPreviewDisplay> {
        IDirectDraw7* dd = nullptr;
        // The empty-function test comes first, so no DirectDraw object is created that nobody
        // would release. On success the display takes over the reference and a copy of the look-up
        // function, so the maker can be called again.
        if (!targets || FAILED(DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&dd), IID_IDirectDraw7, nullptr))) {
            return nullptr;
        }
        return std::make_unique<ddraw_display>(dd, targets);
    };
}
