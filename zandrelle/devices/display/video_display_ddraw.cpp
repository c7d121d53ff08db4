/*
 * Shows pictures by writing each one into an offscreen picture surface and blitting that onto the
 * primary surface at the window's place on the screen. init_display builds the DirectDraw object,
 * the primary surface, its clipper and the picture surface in that order; draw then runs lock,
 * fill, unlock and present for each picture. The two halves meet in dst_chroma: surface creation
 * may replace the requested format with the one it could get, and fill picks its conversion by the
 * pair src_chroma and dst_chroma. Until a picture surface exists, draw returns -1.
 */
#include "zandrelle/devices/display/video_display_ddraw.h"

#include <algorithm>
#include <vector>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/devices/display/display_conversions.h"
#include "zandrelle/devices/video_formats.h"

namespace zorv::display {
namespace {

// Chromas are held signed so that a negative value can mean no format. A code of four ASCII
// characters has its top bit clear, so the cast keeps it non-negative.
constexpr int32_t chroma(uint32_t fourcc) { return static_cast<int32_t>(fourcc); }
constexpr int32_t chroma_rgb2 = chroma(ZORV_FOURCC('R', 'G', 'B', '2'));
constexpr int32_t chroma_rv15 = chroma(ZORV_FOURCC('R', 'V', '1', '5'));
constexpr int32_t chroma_rv16 = chroma(ZORV_FOURCC('R', 'V', '1', '6'));
constexpr int32_t chroma_rv24 = chroma(fourcc_rv24);
constexpr int32_t chroma_rv32 = chroma(fourcc_rv32);
constexpr int32_t chroma_yuy2 = chroma(fourcc_yuy2);
constexpr int32_t chroma_uyvy = chroma(fourcc_uyvy);
constexpr int32_t chroma_hdyc = chroma(fourcc_hdyc);
constexpr int32_t chroma_yv12 = chroma(fourcc_yv12);
constexpr int32_t chroma_i420 = chroma(fourcc_i420);

// The trace names a FOURCC by its four characters; an unknown one (negative) by none.
struct fourcc_name {
    // The text lives inside this object, so c_str() of a temporary is valid only to the end of the
    // trace call it is written in.
    explicit fourcc_name(int32_t fourcc)
        : chars(fourcc < 0 ? devices::fourcc_chars{} : devices::fourcc_text(static_cast<uint32_t>(fourcc))) {}
    const char* c_str() const { return chars.text; }
    devices::fourcc_chars chars;
};

// HRESULT is a signed long while %x takes an unsigned int; E_INVALIDARG, for example, prints as
// 80070057.
unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

}  // namespace

// createSurface describes these chromas by primary_format instead of by a FOURCC code.
bool is_rgb_chroma(int32_t fourcc) {
    return fourcc == chroma_rgb2 || fourcc == chroma_rv15 || fourcc == chroma_rv16 || fourcc == chroma_rv24 ||
           fourcc == chroma_rv32;
}

video_display_ddraw::video_display_ddraw(zorv_window_surface* window_record, int size_code)
    : ifvideo_display(window_record, size_code) {
    trace::open_block(trace::detail, "new video_display_ddraw {");
    trace::close_block(trace::detail, "}");
}

// ddraw7 goes last because the clipper and both surfaces were created from it.
video_display_ddraw::~video_display_ddraw() {
    trace::open_block(trace::detail, "del video_display_ddraw {");
    com::safe_release(clipper);
    com::safe_release(picture_surface);
    com::safe_release(primary_surface);
    com::safe_release(ddraw7);
    trace::close_block(trace::detail, "}");
}

int video_display_ddraw::set_position(int, int, int, int) { return -1; }

// Sets up ddraw7 and can_bltfourcc, the flag that decides whether createPicutre tries a FOURCC
// surface at all. On -1 an object already created stays in ddraw7, and the destructor releases it.
int video_display_ddraw::create_directdraw() {
    HRESULT hr = DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&ddraw7), IID_IDirectDraw7, nullptr);
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::init_display::DirectDrawCreate() fail, hr=0x%x", hex(hr));
        return -1;
    }
    // DirectDraw refuses to create surfaces until a cooperative level is set. DDSCL_NORMAL leaves
    // the display mode alone and shares the screen with other windows.
    hr = ddraw7->SetCooperativeLevel(&window, DDSCL_NORMAL);
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::init_display::SetCooperativeLevel() fail, hr=0x%x", hex(hr));
        return -1;
    }
    DDCAPS caps{};
    // DirectDraw checks dwSize to tell which version of a structure it was given and rejects a
    // wrong value; the other descriptions here are prepared the same way.
    caps.dwSize = sizeof caps;
    hr = ddraw7->GetCaps(&caps, nullptr);
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::init_display::GetCaps() fail, hr=0x%x", hex(hr));
        return -1;
    }
    // This is only the driver's general ability to convert during a blit. Whether it takes one
    // particular FOURCC is settled in create_in_driver_fourcc.
    can_bltfourcc = (caps.dwCaps & DDCAPS_BLTFOURCC) != 0;
    trace_caps(caps);
    return 0;
}

void video_display_ddraw::trace_caps(const DDCAPS& caps) {
    trace::open_block(trace::detail, "video_display_ddraw::init_display::Caps {");
    trace::prefixed(trace::detail, "Overlay          =%d", (caps.dwCaps & DDCAPS_OVERLAY) ? 1 : 0);
    trace::prefixed(trace::detail, "ColorKey         =%d", (caps.dwCaps & DDCAPS_COLORKEY) ? 1 : 0);
    trace::prefixed(trace::detail, "BltFourcc        =%d", (caps.dwCaps & DDCAPS_BLTFOURCC) ? 1 : 0);
    // This line and the next print a fixed 0; they are not read from caps.
    trace::prefixed(trace::detail, "VideoMemory      =%d", 0);
    trace::prefixed(trace::detail, "Flip             =%d", 0);
    trace::prefixed(trace::detail, "AlignBoundarySrc =%u", caps.dwAlignBoundarySrc);
    trace::prefixed(trace::detail, "AlignBoundaryDest=%u", caps.dwAlignBoundaryDest);
    trace::prefixed(trace::detail, "AlignSizeSrc     =%u", caps.dwAlignSizeSrc);
    trace::prefixed(trace::detail, "AlignSizeDest    =%u", caps.dwAlignSizeDest);
    trace::prefixed(trace::detail, "NumFourCCCodes   =%u", caps.dwNumFourCCCodes);
    trace::prefixed(trace::detail, "MinOverlayStretch=%u", caps.dwMinOverlayStretch);
    trace::prefixed(trace::detail, "MaxOverlayStretch=%u", caps.dwMaxOverlayStretch);
    trace::close_block(trace::detail, "}");
}

// Makes blits to the primary surface follow the window's visible region. Without a clipper a blit
// would paint over windows lying on top of this one, and a target reaching past the screen edge
// would be refused. Failures are only traced, so init_display carries on either way.
void video_display_ddraw::attach_clipper() {
    HRESULT hr = ddraw7->CreateClipper(0, &clipper, nullptr);
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::init_display::CreateClipper() fail, hr=0x%x", hex(hr));
        return;
    }
    hr = clipper->SetHWnd(0, &window);
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::init_display::SetHWnd() fail, hr=0x%x", hex(hr));
    }
    hr = primary_surface->SetClipper(clipper);
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::init_display::SetClipper() fail, hr=0x%x", hex(hr));
    }
}

int video_display_ddraw::init_display() {
    trace::prefixed(trace::detail, "video_display_ddraw::init_display::using DirectDraw");
    if (src_chroma >= 0) {
        trace::prefixed(trace::detail, "video_display_ddraw::init_display::src_chroma=%s", fourcc_name(src_chroma).c_str());
    }
    if (dst_chroma >= 0) {
        trace::prefixed(trace::detail, "video_display_ddraw::init_display::dst_chroma=%s", fourcc_name(dst_chroma).c_str());
    }
    if (create_directdraw() != 0) {
        return -1;
    }
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS;
    // The primary surface is the visible desktop, so neither size nor pixel format is given: both
    // are whatever the desktop has.
    d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    const HRESULT hr = ddraw7->CreateSurface(&d, &primary_surface, nullptr);
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::init_display::Create PrimarySurface fail, hr=0x%x", hex(hr));
        return -1;
    }
    // The clipper is set on primary_surface, so this has to follow its creation.
    attach_clipper();
    const int result = createPicutre();
    if (result == 0) {
        return 0;
    }
    const int32_t wanted = dst_chroma;
    if (wanted != chroma_rv24 && wanted != chroma_rv32 && wanted != chroma_yuy2) {
        dst_chroma = chroma_yuy2;
        if (createPicutre() == 0) {
            return 0;
        }
        dst_chroma = wanted;
    }
    return result;
}

// The surface has the size of the video, not of the window; stretching to the window is left to
// the blit in present.
int video_display_ddraw::createSurface(int32_t fourcc, IDirectDrawSurface7** surface) {
    trace::prefixed(trace::lifecycle, "video_display_ddraw::createSurface::chroma=%s, overlay=%d, backbuffers=%d",
                    fourcc_name(fourcc).c_str(), 0, 0);
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    // DirectDraw reads only the members whose flag is set here, so a new member needs its flag as
    // well.
    d.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    d.dwWidth = static_cast<DWORD>(video_width);
    d.dwHeight = static_cast<DWORD>(video_height);
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    if (is_rgb_chroma(fourcc)) {
        // Taking the desktop's own description, colour masks included, means the blit has no pixel
        // format to convert. primary_format must be filled in beforehand, as
        // create_in_primary_format does.
        d.ddpfPixelFormat = primary_format;
    } else {
        d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
        d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
        d.ddpfPixelFormat.dwFourCC = static_cast<DWORD>(fourcc);
    }
    const HRESULT hr = ddraw7->CreateSurface(&d, surface, nullptr);
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::createSurface::Create Surface fail, hr=0x%x", hex(hr));
        return -1;
    }
    return 0;
}

// Creates the picture surface in dst_chroma if the driver lists that code. False covers a failed
// query, an empty list, a code not listed and a surface that could not be made; createPicutre
// answers them all by falling back to the primary format.
bool video_display_ddraw::create_in_driver_fourcc() {
    DWORD count = 0;
    // With a null array the call reports only how many codes there are, which sizes the vector for
    // the second call.
    HRESULT hr = ddraw7->GetFourCCCodes(&count, nullptr);
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::createPicutre::GetFourCCCodes() fail, hr=0x%x", hex(hr));
        return false;
    }
    if (count == 0) {
        trace::prefixed(trace::detail, "video_display_ddraw::createPicutre::Fourccs equal zero");
        return false;
    }
    std::vector<DWORD> codes(count);
    hr = ddraw7->GetFourCCCodes(&count, codes.data());
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::createPicutre::GetFourCCCodes() fail, hr=0x%x", hex(hr));
        return false;
    }
    // The second call writes count again, and it may differ from the first. Taking the smaller
    // number drops unwritten entries (5 allocated, 3 returned, 3 kept) and never grows the list
    // past what was allocated.
    codes.resize(std::min<size_t>(count, codes.size()));
    bool offered = false;
    // The loop does not stop at a match, so the trace lists each code the driver reported.
    for (DWORD code : codes) {
        trace::prefixed(trace::detail, "video_display_ddraw::createPicutre::Enum::chroma=%s",
                        fourcc_name(static_cast<int32_t>(code)).c_str());
        offered = offered || static_cast<int32_t>(code) == dst_chroma;
    }
    return offered && createSurface(dst_chroma, &picture_surface) == 0;
}

// Gives the picture surface the desktop's RGB format and overwrites dst_chroma to match, which
// makes fill do the colour conversion. A 32-bit desktop gives RV32, for example, so an I420
// picture then goes through i420_to_bgr with 4 bytes a pixel.
int video_display_ddraw::create_in_primary_format() {
    can_bltfourcc = false;
    DDPIXELFORMAT format{};
    format.dwSize = sizeof format;
    if (FAILED(primary_surface->GetPixelFormat(&format)) || !(format.dwFlags & DDPF_RGB)) {
        return -1;
    }
    trace::prefixed(trace::detail, "video_display_ddraw::createPicutre::dwRGBBitCount=%u", format.dwRGBBitCount);
    switch (format.dwRGBBitCount) {
        case 16: dst_chroma = chroma_rv16; break;
        case 24: dst_chroma = chroma_rv24; break;
        case 32: dst_chroma = chroma_rv32; break;
        // fill has no conversion for other depths; an 8-bit desktop ends here with dst_chroma
        // unchanged.
        default: return -1;
    }
    // Has to be set before the call below, which copies it into the surface description.
    primary_format = format;
    return createSurface(dst_chroma, &picture_surface);
}

// Replaces the picture surface, releasing the old one first, and leaves dst_chroma naming the
// format obtained. It returns -1 only when the fallback to the primary format fails too.
int video_display_ddraw::createPicutre() {
    trace::prefixed(trace::detail, "video_display_ddraw::createPicutre::chroma=%s", fourcc_name(dst_chroma).c_str());
    com::safe_release(picture_surface);
    if (!(can_bltfourcc && create_in_driver_fourcc()) && create_in_primary_format() != 0) {
        return -1;
    }
    trace::prefixed(trace::detail, "video_display_ddraw::createPicutre::Create PlainSurface, chroma=%s",
                    fourcc_name(dst_chroma).c_str());
    // Still true only if the FOURCC surface was made, because the fallback clears the flag.
    if (can_bltfourcc) {
        trace_surface_description();
    }
    return 0;
}

void video_display_ddraw::trace_surface_description() {
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    if (FAILED(picture_surface->GetSurfaceDesc(&d))) {
        return;
    }
    trace::prefixed(trace::detail, "dwWidth      =%u", d.dwWidth);
    trace::prefixed(trace::detail, "dwHeight     =%u", d.dwHeight);
    trace::prefixed(trace::detail, "lPitch       =%d", d.lPitch);
    trace::prefixed(trace::detail, "dwYUVBitCount=%u", d.ddpfPixelFormat.dwYUVBitCount);
    trace::prefixed(trace::detail, "dwYBitMask   =%u", d.ddpfPixelFormat.dwYBitMask);
    trace::prefixed(trace::detail, "dwUBitMask   =%u", d.ddpfPixelFormat.dwUBitMask);
    trace::prefixed(trace::detail, "dwVBitMask   =%u", d.ddpfPixelFormat.dwVBitMask);
    trace::prefixed(trace::detail, "dwFourCC     =%s", fourcc_name(static_cast<int32_t>(d.ddpfPixelFormat.dwFourCC)).c_str());
}

// Locks the whole surface and leaves its address, pitch and size in d. On 0 the caller owes an
// unlock.
int video_display_ddraw::lock(IDirectDrawSurface7* surface, DDSURFACEDESC2* d) {
    *d = DDSURFACEDESC2{};
    d->dwSize = sizeof *d;
    HRESULT hr = surface->Lock(nullptr, d, DDLOCK_WAIT | DDLOCK_NOSYSLOCK, nullptr);
    // DirectDraw's invalid-parameter answer has this same value. It is taken as a refusal of
    // DDLOCK_NOSYSLOCK, so the lock is tried again without that flag.
    if (hr == E_INVALIDARG) {
        hr = surface->Lock(nullptr, d, DDLOCK_WAIT, nullptr);
    }
    if (hr == DDERR_SURFACELOST) {
        trace::prefixed(trace::detail, "video_display_ddraw::lock::Surface Lost");
        // draw passes picture_surface in, so this restores the surface being locked. Restore
        // brings back the memory but not its contents; draw writes the picture after locking.
        picture_surface->Restore();
        hr = surface->Lock(nullptr, d, DDLOCK_WAIT, nullptr);
    }
    return SUCCEEDED(hr) ? 0 : -1;
}

void video_display_ddraw::unlock(IDirectDrawSurface7* surface) {
    if (surface != nullptr) {
        surface->Unlock(nullptr);
    }
}

bool video_display_ddraw::fill(const av_picture& p, const DDSURFACEDESC2& d) {
    if (p.planes[0] == nullptr) {
        return false;
    }
    // The pitch travels with the view because a surface row may be longer than its pixels: 720
    // pixels of YUY2 need 1440 bytes, but the driver may pad the row.
    const surface_view s{static_cast<uint8_t*>(d.lpSurface), d.lPitch, static_cast<int>(d.dwWidth),
                         static_cast<int>(d.dwHeight)};
    const int32_t from = src_chroma;
    const int32_t to = dst_chroma;
    if (from == chroma_i420) {
        switch (to) {
            case chroma_yv12: i420_to_yv12(p, s); return true;
            case chroma_yuy2: i420_to_yuy2(p, s); return true;
            case chroma_rv16: i420_to_rgb565(p, s); return true;
            case chroma_rv24: i420_to_bgr(p, s, 3); return true;
            case chroma_rv32: i420_to_bgr(p, s, 4); return true;
            default: return false;
        }
    }
    // HDYC has the byte layout of UYVY and differs only in its colour matrix, so both are copied
    // as they are at 2 bytes a pixel.
    if ((from == chroma_uyvy || from == chroma_hdyc) && to == chroma_uyvy) {
        copy_rows(p, s, 2);
        return true;
    }
    if (from == chroma_yuy2 && to == chroma_yuy2) {
        copy_rows(p, s, 2);
        return true;
    }
    // RV24 goes to RGB surfaces only; with a YUY2 surface the result is false and draw traces a
    // mismatch.
    if (from == chroma_rv24) {
        switch (to) {
            case chroma_rv24: copy_rows(p, s, 3); return true;
            case chroma_rv32: rv24_to_rv32(p, s); return true;
            case chroma_rv16: rv24_to_rv16(p, s); return true;
            default: return false;
        }
    }
    return false;
}

void video_display_ddraw::present(int x, int y, int w, int h) {
    ddraw::client_area area;
    if (!window.client(&area)) {
        area = ddraw::client_area{};
    }
    // The primary surface is addressed in screen coordinates, so the client area's origin is
    // added. With the client area at 100,50, a 320x240 picture at 10,20 goes to left 110, top 70,
    // right 430, bottom 310.
    RECT to{x + area.screen_x, y + area.screen_y, x + area.screen_x + w, y + area.screen_y + h};
    // The null source rectangle takes the whole picture surface, so Blt scales it to w x h.
    // DDBLT_WAIT makes the call wait for a busy blitter instead of returning at once.
    const HRESULT hr = primary_surface->Blt(&to, picture_surface, nullptr, DDBLT_WAIT, nullptr);
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "video_display_ddraw::draw::Blt by Surface fail, hr=0x%x", hex(hr));
    }
}

// Returns -1 only without a picture surface or when the lock fails. A missing conversion or a
// failed blit is traced and still gives 0. picture is dereferenced unchecked, so it must not be
// null.
int video_display_ddraw::draw(const av_picture* picture, int x, int y, int w, int h, int) {
    if (picture_surface == nullptr) {
        return -1;
    }
    // A primary surface can lose its memory, for instance when the display mode changes, and blits
    // to it fail until it is restored.
    if (primary_surface->IsLost() == DDERR_SURFACELOST) {
        trace::prefixed(trace::detail, "video_display_ddraw::draw::PrimarySurface Lost");
        primary_surface->Restore();
    }
    IDirectDrawSurface7* target = picture_surface;
    DDSURFACEDESC2 d;
    if (lock(target, &d) != 0) {
        return -1;
    }
    const bool filled = d.lpSurface != nullptr && fill(*picture, d);
    // Must come before present, since DirectDraw will not blit from a locked surface, and it must
    // run even if fill returned false.
    unlock(target);
    if (!filled) {
        trace::prefixed(trace::detail, "video_display_ddraw::draw::chroma mismatch::%s --> %s",
                        fourcc_name(src_chroma).c_str(), fourcc_name(dst_chroma).c_str());
    }
    present(x, y, w, h);
    return 0;
}

}  // namespace zorv::display
