/*
 * Emulates a DirectDraw 7 device in plain memory, with hooks that make chosen calls fail.
 * DirectDrawCreateEx hands out a direct_draw object, which creates the surfaces and clippers. A
 * blit checks its arguments, takes a plane_view of the source and passes it to scale_copy, which
 * turns source rows into B, G, R, X pixels and writes them in the destination's format. A primary
 * surface owns no pixels and asks its window for them during each blit, while an offscreen surface
 * owns a byte vector. The switches, the failure table and the set of live surfaces are
 * process-wide; SetCooperativeLevel must succeed before a primary surface can be created.
 */
#include "platform/ddraw/ddraw.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

// The three IDs differ only in the last digit of the first field, which is what QueryInterface and
// DirectDrawCreateEx have to tell them apart by.
const IID IID_IDirectDraw7 = {0x6d2f1a01, 0x44b0, 0x4c1e, {0x9a, 0x31, 0x5e, 0x0d, 0x7c, 0x11, 0x20, 0x07}};
const IID IID_IDirectDrawSurface7 = {0x6d2f1a02, 0x44b0, 0x4c1e, {0x9a, 0x31, 0x5e, 0x0d, 0x7c, 0x11, 0x20, 0x07}};
const IID IID_IDirectDrawClipper = {0x6d2f1a03, 0x44b0, 0x4c1e, {0x9a, 0x31, 0x5e, 0x0d, 0x7c, 0x11, 0x20, 0x07}};

namespace ddraw {
namespace {

constexpr DWORD fourcc_yuy2 = make_fourcc('Y', 'U', 'Y', '2');
constexpr DWORD fourcc_uyvy = make_fourcc('U', 'Y', 'V', 'Y');
constexpr DWORD fourcc_yv12 = make_fourcc('Y', 'V', '1', '2');
// GetCaps reports the size of this list and GetFourCCCodes copies it, but format_layout has its
// own switch. A new code has to be added to both, and given a layout.
constexpr std::array<DWORD, 3> driver_fourccs = {fourcc_yuy2, fourcc_uyvy, fourcc_yv12};
// Bounds each side of an offscreen surface, which keeps the int pitch arithmetic in range: 16384
// pixels of 32 bits give a pitch of 65600, and 16384 such rows take about 1.07 billion bytes.
constexpr int max_side = 16384;

// ---- switches ---------------------------------------------------------------------------------

std::atomic<bool> fourcc_blits_on{true};
std::atomic<bool> nosyslock_refused{false};
std::atomic<int> restores{0};

// The setup for one call; `after` is the number of successes still to come before hr is returned.
struct failure_entry {
    bool armed = false;
    HRESULT hr = S_OK;
    int after = 0;
};
// Sizes the failure table from the last enumerator, so blt must stay last in `call` or a later
// value would index past the end.
constexpr int call_count = static_cast<int>(call::blt) + 1;
std::mutex failures_lock;
std::array<failure_entry, call_count> failures;

// The result a test set up for this call, else S_OK.
HRESULT injected(call which) {
    // The lock covers the countdown as well as the read. With after = 2, the first two calls lower
    // it to 1 and 0 and get S_OK; the third and later ones get hr until the entry is reset.
    // Callers test with FAILED, so a success code stored here has no effect.
    std::lock_guard<std::mutex> hold(failures_lock);
    failure_entry& f = failures[static_cast<int>(which)];
    if (!f.armed) {
        return S_OK;
    }
    if (f.after > 0) {
        --f.after;
        return S_OK;
    }
    return f.hr;
}

// ---- pixel formats ----------------------------------------------------------------------------

enum class layout { rgb16, rgb24, rgb32, yuy2, uyvy, yv12 };

// Any depth other than 16 gets 8-bit masks, so callers pass only depths that rgb_layout accepts.
DDPIXELFORMAT rgb_format(int bits) {
    DDPIXELFORMAT f{};
    f.dwSize = sizeof f;
    f.dwFlags = DDPF_RGB;
    f.dwRGBBitCount = static_cast<DWORD>(bits);
    if (bits == 16) {
        f.dwRBitMask = 0xF800;
        f.dwGBitMask = 0x07E0;
        f.dwBBitMask = 0x001F;
    } else {
        f.dwRBitMask = 0xFF0000;
        f.dwGBitMask = 0x00FF00;
        f.dwBBitMask = 0x0000FF;
    }
    return f;
}

DDPIXELFORMAT fourcc_format(DWORD fourcc) {
    DDPIXELFORMAT f{};
    f.dwSize = sizeof f;
    f.dwFlags = DDPF_FOURCC;
    f.dwFourCC = fourcc;
    // YV12 has 8 bits of luma per pixel plus two chroma samples shared by four pixels, 8 + 16 / 4
    // = 12. The packed formats spend 4 bytes on two pixels, which is 16.
    f.dwYUVBitCount = fourcc == fourcc_yv12 ? 12 : 16;
    return f;
}

// On false, *out is left unset, so callers must return before they use it.
bool rgb_layout(int bits, layout* out) {
    switch (bits) {
        case 16: *out = layout::rgb16; return true;
        case 24: *out = layout::rgb24; return true;
        case 32: *out = layout::rgb32; return true;
        default: return false;
    }
}

// The RGB flag is tested first and wins if both flags are set. The channel masks are not looked
// at: 16 bits is taken as 5-6-5 whatever the caller's masks say.
bool format_layout(const DDPIXELFORMAT& f, layout* out) {
    if (f.dwFlags & DDPF_RGB) {
        return rgb_layout(static_cast<int>(f.dwRGBBitCount), out);
    }
    // The switch is read only when a surface is created, so a FourCC surface that already exists
    // still blits after it is turned off.
    if (!(f.dwFlags & DDPF_FOURCC) || !fourcc_blits_on.load()) {
        return false;
    }
    switch (f.dwFourCC) {
        case fourcc_yuy2: *out = layout::yuy2; return true;
        case fourcc_uyvy: *out = layout::uyvy; return true;
        case fourcc_yv12: *out = layout::yv12; return true;
        default: return false;
    }
}

bool is_rgb(layout l) { return l == layout::rgb16 || l == layout::rgb24 || l == layout::rgb32; }

// Bytes of one row's pixels (the luma plane for YV12).
int row_bytes(layout l, int width) {
    switch (l) {
        case layout::rgb16: return 2 * width;
        case layout::rgb24: return 3 * width;
        case layout::rgb32: return 4 * width;
        case layout::yuy2:
        // Two pixels share 4 bytes, so an odd width needs a whole last pair: 5 pixels take 3
        // pairs, 12 bytes.
        case layout::uyvy: return 4 * ((width + 1) / 2);
        case layout::yv12: return width;
    }
    return 0;
}

// Rows are padded: rounded up to 64 bytes, then 64 more, so that a reader that takes the pitch for
// the row length shows it.
int padded_pitch(layout l, int width) { return (row_bytes(l, width) + 63) / 64 * 64 + 64; }

// For YV12 the two chroma planes follow the luma, each with half the pitch and half the rows,
// rounded up. Width 100 and height 5 give a pitch of 192, so 192 * 5 + 2 * 96 * 3 = 1536 bytes.
// The pitch is a multiple of 64, so halving it loses nothing.
size_t surface_bytes(layout l, int pitch, int height) {
    const size_t rows = static_cast<size_t>(height);
    if (l == layout::yv12) {
        return static_cast<size_t>(pitch) * rows + 2 * static_cast<size_t>(pitch / 2) * ((rows + 1) / 2);
    }
    return static_cast<size_t>(pitch) * rows;
}

// ---- colour -----------------------------------------------------------------------------------

uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 limited range, 8-bit fixed point. Writes B, G, R, X.
void yuv_to_bgrx(int y, int u, int v, uint8_t* out) {
    // The factors are the BT.601 coefficients times 256, and the 128 added before each shift
    // rounds to nearest. With neutral chroma (128), luma 16 gives 0 and luma 235 gives (298 * 219
    // + 128) >> 8 = 255. Luma 255 would give 278, and low luma goes negative, hence the clamp.
    const int c = 298 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    out[0] = clamp8((c + 516 * d + 128) >> 8);
    out[1] = clamp8((c - 100 * d - 208 * e + 128) >> 8);
    out[2] = clamp8((c + 409 * e + 128) >> 8);
    out[3] = 255;
}

// One source row as B, G, R, X pixels.
struct plane_view {
    // Borrowed memory: a view is valid only while the surface's vector or the window's lock behind
    // it lasts. The same type describes the source and the destination of a copy.
    uint8_t* base;
    int pitch;
    int width;
    // Needed to find the chroma planes of YV12, which start after pitch * height bytes of luma.
    int height;
    layout kind;
};

// Pixels [first, first + count) of one source row as B, G, R, X pixels.
void decode_row(const plane_view& s, int row, int first, int count, uint8_t* out) {
    // Neither the row nor the columns are checked here; Blt has already refused source rectangles
    // that reach outside the surface.
    const uint8_t* p = s.base + static_cast<size_t>(row) * static_cast<size_t>(s.pitch);
    const int end = first + count;
    switch (s.kind) {
        case layout::rgb16:
            for (int x = first; x < end; ++x, out += 4) {
                const int v = p[2 * x] | (p[2 * x + 1] << 8);
                const int r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
                // The top bits are repeated in the low ones so that the full range is reached: 31
                // becomes 248 | 7 = 255 and 16 becomes 128 | 4 = 132. A plain shift would turn
                // white into 248.
                out[0] = static_cast<uint8_t>((b << 3) | (b >> 2));
                out[1] = static_cast<uint8_t>((g << 2) | (g >> 4));
                out[2] = static_cast<uint8_t>((r << 3) | (r >> 2));
                out[3] = 255;
            }
            return;
        case layout::rgb24:
            for (int x = first; x < end; ++x, out += 4) {
                out[0] = p[3 * x];
                out[1] = p[3 * x + 1];
                out[2] = p[3 * x + 2];
                out[3] = 255;
            }
            return;
        case layout::rgb32:
            for (int x = 0; x < count; ++x) {
                uint32_t pixel;
                // memcpy reads the pixel without assuming that the row is aligned for a uint32_t.
                std::memcpy(&pixel, p + 4 * static_cast<size_t>(first + x), 4);
                pixel |= 0xFF000000u;  // X, the fourth byte (little endian)
                std::memcpy(out + 4 * static_cast<size_t>(x), &pixel, 4);
            }
            return;
        case layout::yuy2:
        case layout::uyvy: {
            // YUY2 stores a pair as Y0 U Y1 V, UYVY as U Y0 V Y1. V is two bytes after U in both.
            const int y_at = s.kind == layout::yuy2 ? 0 : 1;
            const int u_at = s.kind == layout::yuy2 ? 1 : 0;
            for (int x = first; x < end; ++x, out += 4) {
                // The pair is found from the absolute column, so `first` may be odd. Column 5 is
                // the second pixel of the pair at byte 8; in YUY2 its luma is m[2], with m[1] and
                // m[3] shared with column 4.
                const uint8_t* m = p + 4 * (x / 2);
                yuv_to_bgrx(m[y_at + (x & 1) * 2], m[u_at], m[u_at + 2], out);
            }
            return;
        }
        case layout::yv12: {
            // The V plane comes before the U plane. With pitch 192, height 5 and row 3, luma is
            // 960 bytes, a chroma plane 288 and the chroma row offset 96, so V is read at 1056 and
            // U at 1344. Swapping the two would exchange red and blue tints.
            const size_t luma = static_cast<size_t>(s.pitch) * static_cast<size_t>(s.height);
            const size_t chroma_plane = static_cast<size_t>(s.pitch / 2) * static_cast<size_t>((s.height + 1) / 2);
            const size_t chroma_row = static_cast<size_t>(s.pitch / 2) * static_cast<size_t>(row / 2);
            const uint8_t* v_row = s.base + luma + chroma_row;
            const uint8_t* u_row = s.base + luma + chroma_plane + chroma_row;
            for (int x = first; x < end; ++x, out += 4) {
                yuv_to_bgrx(p[x], u_row[x / 2], v_row[x / 2], out);
            }
            return;
        }
    }
}

// The destination is one of the RGB layouts here, so the default case means 32 bits. For 16 bits
// the low bits are dropped, which undoes the expansion in decode_row: 132 >> 3 is 16 again.
void encode_pixel(layout kind, const uint8_t* bgrx, uint8_t* out) {
    switch (kind) {
        case layout::rgb16: {
            const int v = ((bgrx[2] & 0xF8) << 8) | ((bgrx[1] & 0xFC) << 3) | (bgrx[0] >> 3);
            out[0] = static_cast<uint8_t>(v);
            out[1] = static_cast<uint8_t>(v >> 8);
            break;
        }
        case layout::rgb24: std::memcpy(out, bgrx, 3); break;
        default: std::memcpy(out, bgrx, 4); break;
    }
}

int bytes_per_pixel(layout kind) { return kind == layout::rgb16 ? 2 : kind == layout::rgb24 ? 3 : 4; }

// Nearest-neighbour copy of source rectangle `from` onto destination rectangle `to`, of which only
// the part inside `clip` is written.
void scale_copy(const plane_view& source, const RECT& from, const plane_view& destination, const RECT& to,
                const RECT& clip) {
    // `to` must not be empty, since its sides are divisors below, and `clip` must be non-empty and
    // lie within both `to` and the destination. Both blit functions check this before they call.
    const long to_w = to.right - to.left, to_h = to.bottom - to.top;
    const long from_w = from.right - from.left, from_h = from.bottom - from.top;
    const int bpp = bytes_per_pixel(destination.kind);
    std::vector<int> column_of(static_cast<size_t>(clip.right - clip.left));
    for (long dx = clip.left; dx < clip.right; ++dx) {
        // Columns are measured from to.left, not from clip.left, so clipping cuts the picture
        // without shifting it. With 10 source columns onto -10..10 and the clip starting at 0, the
        // first column written is 10 * 10 / 20 = 5.
        column_of[static_cast<size_t>(dx - clip.left)] = static_cast<int>(from.left + (dx - to.left) * from_w / to_w);
    }
    // Without horizontal scaling into 32 bits, rows decode straight into the destination.
    const bool direct = destination.kind == layout::rgb32 && from_w == to_w;
    // 16 and 24 bits onto the same format without horizontal scaling: whole rows.
    const bool same_format = source.kind == destination.kind && from_w == to_w;
    // Holds a full source row because column_of contains absolute source columns. Both vectors are
    // allocated before the first write, so running out of memory leaves the destination untouched.
    std::vector<uint8_t> decoded(direct ? 0 : static_cast<size_t>(source.width) * 4);
    int decoded_row = -1;
    for (long dy = clip.top; dy < clip.bottom; ++dy) {
        const int sy = static_cast<int>(from.top + (dy - to.top) * from_h / to_h);
        uint8_t* out = destination.base + static_cast<size_t>(dy) * static_cast<size_t>(destination.pitch) +
                       static_cast<size_t>(clip.left) * static_cast<size_t>(bpp);
        if (direct) {
            // With equal widths the source columns are consecutive, so the first one and their
            // number describe the row. This path also takes 32-bit sources and sets their fourth
            // byte to 255.
            decode_row(source, sy, column_of.front(), static_cast<int>(column_of.size()), out);
            continue;
        }
        if (same_format) {
            std::memcpy(out, source.base + static_cast<size_t>(sy) * static_cast<size_t>(source.pitch) +
                                 static_cast<size_t>(column_of.front()) * static_cast<size_t>(bpp),
                        column_of.size() * static_cast<size_t>(bpp));
            continue;
        }
        // When the picture is enlarged vertically, several destination rows share one source row,
        // which is decoded just once.
        if (sy != decoded_row) {
            decode_row(source, sy, 0, source.width, decoded.data());
            decoded_row = sy;
        }
        for (size_t i = 0; i < column_of.size(); ++i, out += bpp) {
            encode_pixel(destination.kind, decoded.data() + 4 * static_cast<size_t>(column_of[i]), out);
        }
    }
}

// Rectangles that don't overlap give one of zero width or height, not an inverted one, so the
// sides can be subtracted safely.
RECT intersect(const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

bool empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// ---- objects ----------------------------------------------------------------------------------

template <class Interface>
class com_object : public Interface {
public:
    // The reference is added before the pointer is handed out, and the caller must release it. An
    // unknown ID sets *ppv to null.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == own_iid()) {
            this->AddRef();
            *ppv = static_cast<Interface*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override {
        // The count is kept in a local because the object, count_ included, is gone after the
        // delete.
        const ULONG left = count_.drop();
        if (left == 0) delete this;
        return left;
    }

protected:
    // Lets the single QueryInterface above serve all three object types.
    virtual const IID& own_iid() const = 0;

private:
    // New objects are handed out without an AddRef, so the creator's reference has to be in the
    // starting count.
    com::ref_count count_;
};

// Holds a window and no clip list. The surface asks for the window at each blit, so a later
// SetHWnd takes effect on surfaces that already use this clipper. The window is not owned and must
// outlive its use.
class clipper final : public com_object<IDirectDrawClipper> {
public:
    HRESULT SetHWnd(DWORD, HWND window) override {
        if (HRESULT hr = injected(call::set_hwnd); FAILED(hr)) return hr;
        window_ = window;
        return DD_OK;
    }
    HRESULT GetHWnd(HWND* window) override {
        if (window == nullptr) return DDERR_INVALIDPARAMS;
        *window = window_;
        return DD_OK;
    }
    HWND window() const { return window_; }

private:
    const IID& own_iid() const override { return IID_IDirectDrawClipper; }
    HWND window_ = nullptr;
};

class surface;

// Live surfaces, so that a test can lose them all at once.
std::mutex surfaces_lock;
// Plain pointers that hold no reference. The constructors insert and the destructor erases under
// surfaces_lock, so the set doesn't keep a surface alive.
std::set<surface*> live_surfaces;

// Two kinds in one class: an offscreen surface owns pixels_, while a primary one leaves it empty
// with a pitch of 0 and goes through its window.
class surface final : public com_object<IDirectDrawSurface7> {
public:
    // An offscreen surface.
    surface(layout kind, const DDPIXELFORMAT& format, int width, int height)
        : kind_(kind), format_(format), width_(width), height_(height), pitch_(padded_pitch(kind, width)),
          pixels_(surface_bytes(kind, pitch_, height)) {
        enlist();
    }
    // The primary surface of a window.
    surface(HWND window, layout kind, const DDPIXELFORMAT& format, int width, int height)
        : primary_(true), window_(window), kind_(kind), format_(format), width_(width), height_(height) {
        enlist();
    }
    ~surface() override {
        {
            // The inner scope ends the lock before the clipper is released, so no other object's
            // destructor runs under it.
            std::lock_guard<std::mutex> hold(surfaces_lock);
            live_surfaces.erase(this);
        }
        com::safe_release(clipper_);
    }

    // Only the flag changes; the old bytes stay until Restore clears them.
    void lose() { lost_.store(true); }

    HRESULT Blt(RECT* destination, IDirectDrawSurface7* source, RECT* source_rect, DWORD, DDBLTFX*) override;
    HRESULT GetPixelFormat(DDPIXELFORMAT* format) override {
        if (format == nullptr) return DDERR_INVALIDPARAMS;
        *format = format_;
        return DD_OK;
    }
    HRESULT GetSurfaceDesc(DDSURFACEDESC2* d) override {
        // The caller fills in dwSize beforehand; describe then overwrites the whole record.
        if (d == nullptr || d->dwSize != sizeof(DDSURFACEDESC2)) return DDERR_INVALIDPARAMS;
        describe(d);
        return DD_OK;
    }
    HRESULT IsLost() override { return lost_.load() ? DDERR_SURFACELOST : DD_OK; }
    HRESULT Lock(RECT* rect, DDSURFACEDESC2* d, DWORD flags, HANDLE) override {
        // The order of these checks decides which error is seen: a surface that is both lost and
        // locked reports that it is lost.
        if (d == nullptr || d->dwSize != sizeof(DDSURFACEDESC2) || rect != nullptr) return DDERR_INVALIDPARAMS;
        if ((flags & DDLOCK_NOSYSLOCK) && nosyslock_refused.load()) return DDERR_INVALIDPARAMS;
        if (primary_) return DDERR_UNSUPPORTED;
        if (lost_.load()) return DDERR_SURFACELOST;
        if (locked_) return DDERR_SURFACEBUSY;
        locked_ = true;
        // describe zeroes the record, so the pixel pointer and its flag have to be set after it.
        describe(d);
        d->dwFlags |= DDSD_LPSURFACE | DDSD_PITCH;
        d->lpSurface = pixels_.data();
        return DD_OK;
    }
    HRESULT Unlock(RECT*) override {
        // Independent of lost_: a surface lost while locked must still be unlocked, as Restore
        // doesn't end the lock.
        if (!locked_) return DDERR_NOTLOCKED;
        locked_ = false;
        return DD_OK;
    }
    HRESULT Restore() override {
        // Counts each call, including one on a surface that was not lost.
        ++restores;
        // Only a surface that was lost is cleared, so a needless Restore keeps the picture. Zero
        // bytes are black in the RGB layouts, but in the YUV ones they decode to green: B 0, G
        // 135, R 0.
        if (lost_.exchange(false)) {
            std::fill(pixels_.begin(), pixels_.end(), uint8_t{0});
        }
        return DD_OK;
    }
    HRESULT SetClipper(IDirectDrawClipper* c) override {
        if (HRESULT hr = injected(call::set_clipper); FAILED(hr)) return hr;
        // The new reference is taken before the old one is dropped; otherwise setting the same
        // clipper again could delete it in between. Null detaches the clipper.
        if (c != nullptr) c->AddRef();
        com::safe_release(clipper_);
        clipper_ = c;
        return DD_OK;
    }

private:
    const IID& own_iid() const override { return IID_IDirectDrawSurface7; }
    void enlist() {
        std::lock_guard<std::mutex> hold(surfaces_lock);
        live_surfaces.insert(this);
    }
    void describe(DDSURFACEDESC2* d) const {
        std::memset(d, 0, sizeof *d);
        d->dwSize = sizeof *d;
        // A primary surface has no pitch of its own, so its flag is left out and lPitch is 0.
        d->dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT | (primary_ ? 0 : DDSD_PITCH);
        d->dwWidth = static_cast<DWORD>(width_);
        d->dwHeight = static_cast<DWORD>(height_);
        d->lPitch = pitch_;
        d->ddpfPixelFormat = format_;
        d->ddsCaps.dwCaps = primary_ ? DDSCAPS_PRIMARYSURFACE : (DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
    }
    // The window whose client area a primary surface shows: the clipper's, else the cooperative one.
    HWND shown_window() const {
        // The cast requires that the clipper came from CreateClipper; another implementation of
        // the interface would be read as the wrong type.
        if (clipper_ != nullptr && static_cast<clipper*>(clipper_)->window() != nullptr) {
            return static_cast<clipper*>(clipper_)->window();
        }
        return window_;
    }
    HRESULT blt_to_primary(const plane_view& from_view, const RECT& from, RECT* destination);
    HRESULT blt_to_offscreen(const plane_view& from_view, const RECT& from, RECT* destination);

    bool primary_ = false;
    HWND window_ = nullptr;
    layout kind_;
    DDPIXELFORMAT format_;
    int width_;
    int height_;
    // Must stay declared before pixels_: members are initialised in declaration order, and the
    // vector's size is computed from the pitch.
    int pitch_ = 0;
    std::vector<uint8_t> pixels_;
    std::atomic<bool> lost_{false};
    // A plain bool, unlike lost_, so Lock, Unlock and Blt on one surface must not run
    // concurrently.
    bool locked_ = false;
    IDirectDrawClipper* clipper_ = nullptr;

    friend HRESULT source_view(IDirectDrawSurface7*, plane_view*, int*, int*);
};

// A primary surface can't be a source because it has no pixels in memory. The view takes neither a
// reference nor a lock, so the source must stay alive and unlocked until the copy ends.
HRESULT source_view(IDirectDrawSurface7* source, plane_view* view, int* width, int* height) {
    auto* s = static_cast<surface*>(source);
    if (s->primary_) return DDERR_UNSUPPORTED;
    if (s->lost_.load()) return DDERR_SURFACELOST;
    if (s->locked_) return DDERR_SURFACEBUSY;
    *view = plane_view{s->pixels_.data(), s->pitch_, s->width_, s->height_, s->kind_};
    *width = s->width_;
    *height = s->height_;
    return DD_OK;
}

HRESULT surface::Blt(RECT* destination, IDirectDrawSurface7* source, RECT* source_rect, DWORD, DDBLTFX*) {
    if (HRESULT hr = injected(call::blt); FAILED(hr)) return hr;
    if (source == nullptr) return DDERR_INVALIDPARAMS;
    // The destination is tested before the source, and both give the same code, so a caller has to
    // ask IsLost to learn which one to restore.
    if (lost_.load()) return DDERR_SURFACELOST;
    plane_view from_view{};
    int source_width = 0, source_height = 0;
    if (HRESULT hr = source_view(source, &from_view, &source_width, &source_height); FAILED(hr)) return hr;
    RECT from = source_rect ? *source_rect : RECT{0, 0, source_width, source_height};
    // A source rectangle that reaches outside is refused, not clipped as the destination is. This
    // is what keeps the reads in decode_row within the surface.
    if (empty(from) || from.left < 0 || from.top < 0 || from.right > source_width || from.bottom > source_height) {
        return DDERR_INVALIDRECT;
    }
    // The vectors in scale_copy can throw, and the interface reports errors only as an HRESULT.
    try {
        return primary_ ? blt_to_primary(from_view, from, destination) : blt_to_offscreen(from_view, from, destination);
    } catch (const std::bad_alloc&) {
        return DDERR_OUTOFMEMORY;
    }
}

HRESULT surface::blt_to_primary(const plane_view& from_view, const RECT& from, RECT* destination) {
    window_target* window = shown_window();
    // Size, position and depth are asked for anew at each blit, so a moved or resized window is
    // followed. The values stored at creation serve only GetSurfaceDesc and GetPixelFormat.
    client_area area;
    if (window == nullptr || !window->client(&area)) return DDERR_INVALIDOBJECT;
    layout kind;
    if (!rgb_layout(area.bits_per_pixel, &kind)) return DDERR_INVALIDPIXELFORMAT;
    // Screen coordinates into client coordinates.
    RECT to = destination ? *destination : RECT{area.screen_x, area.screen_y, area.screen_x + area.width,
                                                area.screen_y + area.height};
    if (empty(to)) return DDERR_INVALIDRECT;
    // With the client area at screen position (300, 200), a destination of 300..620 by 200..440
    // becomes 0..320 by 0..240.
    to = RECT{to.left - area.screen_x, to.top - area.screen_y, to.right - area.screen_x, to.bottom - area.screen_y};
    const RECT clip = intersect(to, RECT{0, 0, area.width, area.height});
    // A destination wholly outside the client area counts as success, and the window is not
    // locked.
    if (empty(clip)) return DD_OK;
    client_pixels pixels;
    // Taken after all the checks, so that no early return has to end the lock. The clip comes from
    // the earlier client() call, so the locked pixels must cover that area.
    if (!window->lock_client(&pixels)) return DDERR_SURFACEBUSY;
    try {
        scale_copy(from_view, from, plane_view{pixels.pixels, pixels.pitch, area.width, area.height, kind}, to, clip);
    } catch (...) {
        window->unlock_client(0, 0, 0, 0);  // nothing changed; the lock ends all the same
        throw;
    }
    // Only the clipped part was written, so only that part is reported as changed.
    window->unlock_client(clip.left, clip.top, clip.right, clip.bottom);
    return DD_OK;
}

HRESULT surface::blt_to_offscreen(const plane_view& from_view, const RECT& from, RECT* destination) {
    // encode_pixel writes no YUV layout, so a FourCC surface is filled through Lock and serves
    // only as a source.
    if (!is_rgb(kind_)) return DDERR_UNSUPPORTED;
    if (locked_) return DDERR_SURFACEBUSY;
    const RECT to = destination ? *destination : RECT{0, 0, width_, height_};
    if (empty(to)) return DDERR_INVALIDRECT;
    const RECT clip = intersect(to, RECT{0, 0, width_, height_});
    if (!empty(clip)) {
        scale_copy(from_view, from, plane_view{pixels_.data(), pitch_, width_, height_, kind_}, to, clip);
    }
    return DD_OK;
}

// Surfaces and clippers keep no pointer to this object, so they stay usable after it is released.
class direct_draw final : public com_object<IDirectDraw7> {
public:
    HRESULT SetCooperativeLevel(HWND window, DWORD flags) override {
        if (HRESULT hr = injected(call::cooperative_level); FAILED(hr)) return hr;
        if (!(flags & DDSCL_NORMAL)) return DDERR_INVALIDPARAMS;
        window_ = window;
        // Kept apart from window_ so that create_primary can tell a level never set from one set
        // with a null window, which is accepted here and refused there.
        level_set_ = true;
        return DD_OK;
    }
    HRESULT GetCaps(DDCAPS* driver, DDCAPS* emulation) override {
        if (HRESULT hr = injected(call::get_caps); FAILED(hr)) return hr;
        if (driver == nullptr && emulation == nullptr) return DDERR_INVALIDPARAMS;
        for (DDCAPS* caps : {driver, emulation}) {
            if (caps == nullptr) continue;
            // Each record is checked and cleared in turn, so a wrong size in `emulation` fails the
            // call after `driver` has been zeroed.
            if (caps->dwSize != sizeof(DDCAPS)) return DDERR_INVALIDPARAMS;
            std::memset(caps, 0, sizeof *caps);
            caps->dwSize = sizeof *caps;
        }
        // Only the driver record gets the FourCC capability; the emulation record stays zero apart
        // from its size.
        if (driver != nullptr && fourcc_blits_on.load()) {
            driver->dwCaps = DDCAPS_BLTFOURCC;
            driver->dwNumFourCCCodes = static_cast<DWORD>(driver_fourccs.size());
        }
        return DD_OK;
    }
    HRESULT CreateSurface(DDSURFACEDESC2* d, IDirectDrawSurface7** out, IUnknown* outer) override {
        if (d == nullptr || out == nullptr || outer != nullptr || d->dwSize != sizeof(DDSURFACEDESC2) ||
            !(d->dwFlags & DDSD_CAPS)) {
            return DDERR_INVALIDPARAMS;
        }
        *out = nullptr;
        // Primary wins if both flags are set, and the size and format in the description are then
        // ignored in favour of the window's.
        if (d->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE) return create_primary(out);
        if (d->ddsCaps.dwCaps & DDSCAPS_OFFSCREENPLAIN) return create_offscreen(*d, out);
        return DDERR_INVALIDPARAMS;
    }
    HRESULT CreateClipper(DWORD, IDirectDrawClipper** out, IUnknown* outer) override {
        if (out == nullptr || outer != nullptr) return DDERR_INVALIDPARAMS;
        *out = nullptr;
        if (HRESULT hr = injected(call::create_clipper); FAILED(hr)) return hr;
        *out = new (std::nothrow) clipper;
        return *out ? DD_OK : DDERR_OUTOFMEMORY;
    }
    HRESULT GetFourCCCodes(DWORD* count, DWORD* codes) override {
        if (HRESULT hr = injected(call::get_fourcc_codes); FAILED(hr)) return hr;
        if (count == nullptr) return DDERR_INVALIDPARAMS;
        const DWORD have = fourcc_blits_on.load() ? static_cast<DWORD>(driver_fourccs.size()) : 0;
        if (codes != nullptr) {
            // Copies no more than the caller has room for, while *count still gets the full
            // number: room for 2 of 3 codes yields two codes and a count of 3.
            std::copy_n(driver_fourccs.begin(), std::min(*count, have), codes);
        }
        *count = have;
        return DD_OK;
    }

private:
    const IID& own_iid() const override { return IID_IDirectDraw7; }

    HRESULT create_primary(IDirectDrawSurface7** out) {
        if (HRESULT hr = injected(call::create_primary); FAILED(hr)) return hr;
        if (!level_set_) return DDERR_NOCOOPERATIVELEVELSET;
        client_area area;
        layout kind;
        if (window_ == nullptr || !window_->client(&area)) return DDERR_INVALIDOBJECT;
        if (!rgb_layout(area.bits_per_pixel, &kind)) return DDERR_INVALIDPIXELFORMAT;
        try {
            *out = new surface(window_, kind, rgb_format(area.bits_per_pixel), area.width, area.height);
        } catch (const std::bad_alloc&) {
            return DDERR_OUTOFMEMORY;
        }
        return DD_OK;
    }
    HRESULT create_offscreen(const DDSURFACEDESC2& d, IDirectDrawSurface7** out) {
        if (HRESULT hr = injected(call::create_offscreen); FAILED(hr)) return hr;
        // The sides are compared as unsigned values before they are cast to int, so a huge one is
        // refused and can't turn negative.
        if (!(d.dwFlags & DDSD_WIDTH) || !(d.dwFlags & DDSD_HEIGHT) || d.dwWidth < 1 || d.dwHeight < 1 ||
            d.dwWidth > max_side || d.dwHeight > max_side) {
            return DDERR_INVALIDPARAMS;
        }
        const DDPIXELFORMAT format = (d.dwFlags & DDSD_PIXELFORMAT) ? d.ddpfPixelFormat : rgb_format(32);
        layout kind;
        if (!format_layout(format, &kind)) return DDERR_INVALIDPIXELFORMAT;
        // The stored format is rebuilt from the depth or code alone, so GetPixelFormat reports the
        // masks the pixels really use and not what the caller passed in.
        const DDPIXELFORMAT own = is_rgb(kind) ? rgb_format(static_cast<int>(format.dwRGBBitCount)) : fourcc_format(format.dwFourCC);
        // Catching is needed as well as testing for null, because the constructor itself allocates
        // the pixels. *out was set to null by CreateSurface and stays so on failure.
        try {
            *out = new surface(kind, own, static_cast<int>(d.dwWidth), static_cast<int>(d.dwHeight));
        } catch (const std::bad_alloc&) {
            return DDERR_OUTOFMEMORY;
        }
        return DD_OK;
    }

    HWND window_ = nullptr;
    bool level_set_ = false;
};

}  // namespace

void set_fourcc_blits(bool on) { fourcc_blits_on.store(on); }
bool fourcc_blits() { return fourcc_blits_on.load(); }

void lose_all_surfaces() {
    // While the lock is held, a surface being destroyed waits at its erase, so each pointer
    // visited is still valid. lose() takes no lock itself and can't deadlock here.
    std::lock_guard<std::mutex> hold(surfaces_lock);
    for (surface* s : live_surfaces) s->lose();
}

scoped_failure::scoped_failure(call which, HRESULT hr, int after) : which_(which) {
    std::lock_guard<std::mutex> hold(failures_lock);
    // There is one slot per call: a second scoped_failure for the same call replaces the first,
    // and whichever ends first disarms it.
    failures[static_cast<int>(which)] = failure_entry{true, hr, after};
}
scoped_failure::~scoped_failure() {
    std::lock_guard<std::mutex> hold(failures_lock);
    failures[static_cast<int>(which_)] = failure_entry{};
}

scoped_nosyslock_refusal::scoped_nosyslock_refusal() { nosyslock_refused.store(true); }
scoped_nosyslock_refusal::~scoped_nosyslock_refusal() { nosyslock_refused.store(false); }

int restore_count() { return restores.load(); }

}  // namespace ddraw

// The device argument is ignored. *object is cleared before the other checks, so later failures
// leave it null, and a set-up failure is consulted only once the arguments have passed.
HRESULT DirectDrawCreateEx(GUID*, void** object, REFIID iid, IUnknown* outer) {
    if (object == nullptr) return DDERR_INVALIDPARAMS;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (iid != IID_IDirectDraw7) return E_NOINTERFACE;
    if (HRESULT hr = ddraw::injected(ddraw::call::create); FAILED(hr)) return hr;
    IDirectDraw7* dd = new (std::nothrow) ddraw::direct_draw;
    if (dd == nullptr) return DDERR_OUTOFMEMORY;
    *object = dd;
    return DD_OK;
}
