// What a headless window shows against the skin pictures: each picture as the controls draw it
// (a plain copy onto a bitmap of the rectangle's size) and which of some candidates a rectangle of
// the presented framebuffer matches best, with the pixels that differ (drawn text).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brelvantopc/ui/skin.h"
#include "platform/window/headless.h"

namespace shown_pictures {

namespace gdi = platform::gdi;
namespace win = platform::window;

// Pixels as 0xRRGGBB, row by row.
using pixels = std::vector<std::uint32_t>;

// A picture as the controls draw it: copied onto a white bitmap of that size.
inline pixels drawn_pixels(const brelvantopc::ui::CImage& picture, int width, int height) {
    gdi::BITMAPINFO info{};
    info.bmiHeader = {sizeof(gdi::BITMAPINFOHEADER), width, -height, 1, 32, gdi::BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
    gdi::HBITMAP bitmap = gdi::CreateDIBSection(dc, &info, gdi::DIB_RGB_COLORS, &bits, nullptr, 0);
    gdi::HGDIOBJ old = gdi::SelectObject(dc, bitmap);
    picture.BitBlt(dc, 0, 0);
    pixels out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out.push_back(reinterpret_cast<const std::uint32_t*>(bitmap->row(y))[x] & 0xFFFFFF);
    gdi::SelectObject(dc, old);
    gdi::DeleteObject(bitmap);
    gdi::DeleteDC(dc);
    return out;
}

inline pixels picture_pixels(const std::wstring& path, int width, int height) {
    brelvantopc::ui::CImage picture;
    picture.Load(path);
    return drawn_pixels(picture, width, height);
}

// What a window shows in a rectangle of its client area.
inline pixels shown_pixels(win::handle top, const gdi::RECT& r) {
    const auto shown = win::headless().shown(top);
    pixels out;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) out.push_back(shown.at(x, y) & 0xFFFFFF);
    return out;
}

inline std::size_t equal_pixels(const pixels& a, const pixels& b) {
    std::size_t equal = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) equal += a[i] == b[i];
    return equal;
}

// 0xRRGGBB of a COLORREF.
inline std::uint32_t rgb(gdi::COLORREF c) {
    return (std::uint32_t(gdi::GetRValue(c)) << 16) | (gdi::GetGValue(c) << 8) | gdi::GetBValue(c);
}

// What a rectangle shows: the candidate picture it matches best (empty when none matches better
// than the others), and the pixels that differ from that picture.
struct seen {
    std::wstring picture;
    std::map<std::uint32_t, int> other_pixels;
};

// `path_of` gives the file of a candidate's name.
inline seen what_is_shown(win::handle top, const gdi::RECT& r, const std::vector<std::wstring>& candidates,
                          const std::function<std::wstring(const std::wstring&)>& path_of) {
    const pixels now = shown_pixels(top, r);
    seen result;
    std::size_t best = 0;
    bool tie = false;
    pixels best_pixels;
    for (const auto& name : candidates) {
        const pixels p = picture_pixels(path_of(name), r.right - r.left, r.bottom - r.top);
        const std::size_t equal = equal_pixels(now, p);
        if (equal > best) {
            best = equal;
            result.picture = name;
            best_pixels = p;
            tie = false;
        } else if (equal == best) {
            tie = true;
        }
    }
    if (tie) result.picture.clear();
    for (std::size_t i = 0; i < now.size() && !best_pixels.empty(); ++i)
        if (now[i] != best_pixels[i]) ++result.other_pixels[now[i]];
    return result;
}

}  // namespace shown_pictures
