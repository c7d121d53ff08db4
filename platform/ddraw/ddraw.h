// The DirectDraw 7 subset a picture display draws through: the DirectDraw object (cooperative
// level, capabilities, surfaces, clippers, FourCC codes), surfaces (lock, blit, pixel format, lost
// and restored) and a clipper bound to a window.
//
// Software surfaces. The primary surface is the client area of one window, reached through the
// window_target its handle points at, in the window's own depth (16 bits 5-6-5, 24 bits B, G, R or
// 32 bits B, G, R, X): its coordinates are screen coordinates, and only the window's client area
// exists (a blit is clipped to it). Offscreen surfaces live in memory with padded row pitches. A
// blit scales by nearest neighbour and converts YUY2, UYVY and YV12 to RGB (BT.601, limited range)
// when FourCC blits are on; they are on unless a test turns them off, and with them off no FourCC
// surface can be created and the capabilities say so.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

// ---- the window side ------------------------------------------------------------------------------

namespace ddraw {

// A window's client area: its size, the screen position of its top-left corner and the bits per
// pixel of its pixels.
struct client_area {
    int width = 0;
    int height = 0;
    int screen_x = 0;
    int screen_y = 0;
    int bits_per_pixel = 32;
};

// The client area's pixels while locked: rows top-down, `pitch` bytes apart.
struct client_pixels {
    uint8_t* pixels = nullptr;
    int pitch = 0;
};

// What a window handle points at. Called on the drawing thread only.
class window_target {
public:
    virtual ~window_target() = default;
    // False when the window is gone.
    virtual bool client(client_area* area) = 0;
    virtual bool lock_client(client_pixels* pixels) = 0;
    // Ends a lock; the client rectangle [left, right) x [top, bottom) changed and is to be shown.
    virtual void unlock_client(int left, int top, int right, int bottom) = 0;
};

}  // namespace ddraw

using HWND = ddraw::window_target*;
using HANDLE = void*;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// ---- codes ----------------------------------------------------------------------------------------

constexpr HRESULT make_ddhresult(unsigned code) { return static_cast<HRESULT>(0x88760000u | code); }
constexpr HRESULT DD_OK = S_OK;
constexpr HRESULT DDERR_INVALIDOBJECT = make_ddhresult(130);
constexpr HRESULT DDERR_INVALIDPIXELFORMAT = make_ddhresult(145);
constexpr HRESULT DDERR_INVALIDRECT = make_ddhresult(150);
constexpr HRESULT DDERR_NOCOOPERATIVELEVELSET = make_ddhresult(212);
constexpr HRESULT DDERR_SURFACEBUSY = make_ddhresult(430);
constexpr HRESULT DDERR_SURFACELOST = make_ddhresult(450);
constexpr HRESULT DDERR_PRIMARYSURFACEALREADYEXISTS = make_ddhresult(564);
constexpr HRESULT DDERR_NOTLOCKED = make_ddhresult(584);
constexpr HRESULT DDERR_INVALIDPARAMS = E_INVALIDARG;
constexpr HRESULT DDERR_UNSUPPORTED = E_NOTIMPL;
constexpr HRESULT DDERR_OUTOFMEMORY = E_OUTOFMEMORY;

constexpr DWORD DDSCL_NORMAL = 0x8;

constexpr DWORD DDCAPS_BLTFOURCC = 0x100;
constexpr DWORD DDCAPS_OVERLAY = 0x800;
constexpr DWORD DDCAPS_COLORKEY = 0x400000;

constexpr DWORD DDSD_CAPS = 0x1;
constexpr DWORD DDSD_HEIGHT = 0x2;
constexpr DWORD DDSD_WIDTH = 0x4;
constexpr DWORD DDSD_PITCH = 0x8;
constexpr DWORD DDSD_PIXELFORMAT = 0x1000;
constexpr DWORD DDSD_LPSURFACE = 0x800;

constexpr DWORD DDSCAPS_OFFSCREENPLAIN = 0x40;
constexpr DWORD DDSCAPS_PRIMARYSURFACE = 0x200;
constexpr DWORD DDSCAPS_SYSTEMMEMORY = 0x800;

constexpr DWORD DDPF_FOURCC = 0x4;
constexpr DWORD DDPF_RGB = 0x40;

constexpr DWORD DDLOCK_WAIT = 0x1;
constexpr DWORD DDLOCK_NOSYSLOCK = 0x800;

constexpr DWORD DDBLT_WAIT = 0x1000000;

// FOURCCs, first character in the lowest byte.
constexpr DWORD make_fourcc(char a, char b, char c, char d) {
    return static_cast<DWORD>(static_cast<uint8_t>(a)) | (static_cast<DWORD>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<DWORD>(static_cast<uint8_t>(c)) << 16) | (static_cast<DWORD>(static_cast<uint8_t>(d)) << 24);
}

// ---- records --------------------------------------------------------------------------------------

struct DDPIXELFORMAT {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwFourCC;
    union {
        DWORD dwRGBBitCount;
        DWORD dwYUVBitCount;
    };
    union {
        DWORD dwRBitMask;
        DWORD dwYBitMask;
    };
    union {
        DWORD dwGBitMask;
        DWORD dwUBitMask;
    };
    union {
        DWORD dwBBitMask;
        DWORD dwVBitMask;
    };
    DWORD dwRGBAlphaBitMask;
};
static_assert(sizeof(DDPIXELFORMAT) == 32);

struct DDSCAPS2 {
    DWORD dwCaps;
    DWORD dwCaps2;
    DWORD dwCaps3;
    DWORD dwCaps4;
};

struct DDSURFACEDESC2 {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwHeight;
    DWORD dwWidth;
    LONG lPitch;
    void* lpSurface;
    DDPIXELFORMAT ddpfPixelFormat;
    DDSCAPS2 ddsCaps;
};

// The capabilities a display reads; dwSize must be sizeof(DDCAPS).
struct DDCAPS {
    DWORD dwSize;
    DWORD dwCaps;
    DWORD dwCaps2;
    DWORD dwAlignBoundarySrc;
    DWORD dwAlignSizeSrc;
    DWORD dwAlignBoundaryDest;
    DWORD dwAlignSizeDest;
    DWORD dwNumFourCCCodes;
    DWORD dwMinOverlayStretch;
    DWORD dwMaxOverlayStretch;
    DWORD dwVidMemTotal;
    DWORD dwVidMemFree;
};

struct DDBLTFX {
    DWORD dwSize;
    DWORD dwFillColor;
};

// ---- interfaces -----------------------------------------------------------------------------------

extern const IID IID_IDirectDraw7;
extern const IID IID_IDirectDrawSurface7;
extern const IID IID_IDirectDrawClipper;

struct IDirectDrawClipper : IUnknown {
    // Binds the clipper to a window; blits through it are confined to the window's client area.
    virtual HRESULT SetHWnd(DWORD flags, HWND window) = 0;
    virtual HRESULT GetHWnd(HWND* window) = 0;
};

struct IDirectDrawSurface7 : IUnknown {
    // Copies src's rectangle (all of src when null) into this surface's rectangle (all of it when
    // null), scaling by nearest neighbour and converting the pixel format.
    virtual HRESULT Blt(RECT* destination, IDirectDrawSurface7* source, RECT* source_rect, DWORD flags,
                        DDBLTFX* fx) = 0;
    virtual HRESULT GetPixelFormat(DDPIXELFORMAT* format) = 0;
    virtual HRESULT GetSurfaceDesc(DDSURFACEDESC2* description) = 0;
    // DD_OK, or DDERR_SURFACELOST once the surface was lost and until it is restored.
    virtual HRESULT IsLost() = 0;
    // Locks the whole surface (rect must be null): lpSurface, lPitch and the description.
    virtual HRESULT Lock(RECT* rect, DDSURFACEDESC2* description, DWORD flags, HANDLE event) = 0;
    virtual HRESULT Unlock(RECT* rect) = 0;
    // Gives a lost surface its memory back; the pixels are then undefined.
    virtual HRESULT Restore() = 0;
    virtual HRESULT SetClipper(IDirectDrawClipper* clipper) = 0;
};

struct IDirectDraw7 : IUnknown {
    virtual HRESULT SetCooperativeLevel(HWND window, DWORD flags) = 0;
    virtual HRESULT GetCaps(DDCAPS* driver, DDCAPS* emulation) = 0;
    virtual HRESULT CreateSurface(DDSURFACEDESC2* description, IDirectDrawSurface7** surface, IUnknown* outer) = 0;
    virtual HRESULT CreateClipper(DWORD flags, IDirectDrawClipper** clipper, IUnknown* outer) = 0;
    // With codes null: *count = the number of codes. Otherwise fills up to *count codes and sets
    // *count to the number there are.
    virtual HRESULT GetFourCCCodes(DWORD* count, DWORD* codes) = 0;
};

// Creates the DirectDraw object of the default device (device null) and hands out iid
// (IID_IDirectDraw7 only).
HRESULT DirectDrawCreateEx(GUID* device, void** object, REFIID iid, IUnknown* outer);

// ---- switches for tests ---------------------------------------------------------------------------

namespace ddraw {

// The calls a test can make fail.
enum class call { create, cooperative_level, get_caps, create_primary, create_offscreen, create_clipper,
                  set_hwnd, set_clipper, get_fourcc_codes, blt };

// Process-wide; FourCC blits are on after load.
void set_fourcc_blits(bool on);
bool fourcc_blits();

// Every surface that exists now is lost: IsLost, Lock and Blt report DDERR_SURFACELOST until
// Restore.
void lose_all_surfaces();

// While it lives, the named call fails with hr (the first `after` calls still succeed).
class scoped_failure {
public:
    scoped_failure(call which, HRESULT hr, int after = 0);
    ~scoped_failure();
    scoped_failure(const scoped_failure&) = delete;
    scoped_failure& operator=(const scoped_failure&) = delete;

private:
    call which_;
};

// While it lives, Lock refuses DDLOCK_NOSYSLOCK with DDERR_INVALIDPARAMS.
class scoped_nosyslock_refusal {
public:
    scoped_nosyslock_refusal();
    ~scoped_nosyslock_refusal();
    scoped_nosyslock_refusal(const scoped_nosyslock_refusal&) = delete;
    scoped_nosyslock_refusal& operator=(const scoped_nosyslock_refusal&) = delete;
};

// Counts of calls since load, for tests: restores made, locks refused.
int restore_count();

}  // namespace ddraw
