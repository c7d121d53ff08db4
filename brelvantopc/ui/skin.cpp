#include "brelvantopc/ui/skin.h"

#include <algorithm>
#include <cstring>

#include "platform/text/wide_text.h"

namespace brelvantopc::ui {

namespace gdi = platform::gdi;

std::wstring SkinPath(const std::wstring& programFolder, const std::wstring& name) {
    return programFolder + L"/skin/" + name + L".png";
}

void CImage::Load(const std::wstring& path) {
    if (picture_.Load(platform::narrow(path)) != 0) picture_.Destroy();
}

namespace {

// One source pixel as the four bytes B, G, R, A of a 32-bit bitmap.
void copy_pixel(const gdi::image& picture, const uint8_t* row, int x, uint8_t* out) {
    switch (picture.GetBPP()) {
    case 32:
        std::memcpy(out, row + 4 * x, 4);
        break;
    case 24:
        std::memcpy(out, row + 3 * x, 3);
        out[3] = 0;
        break;
    default: {
        const auto& palette = picture.palette();
        const uint32_t entry = row[x] < palette.size() ? palette[row[x]] : 0;
        std::memcpy(out, &entry, 4);
        out[3] = 0;
    }
    }
}

}  // namespace

bool CImage::BitBlt(gdi::HDC dc, int x, int y) const {
    if (dc == nullptr || IsNull()) return false;
    gdi::bitmap_object* target = dc->bitmap();
    if (target == nullptr || target->bpp() != 32 || target->bits() == nullptr) return false;
    const int left = std::max(0, -x);
    const int right = std::min(GetWidth(), target->width() - x);
    const int top = std::max(0, -y);
    const int bottom = std::min(GetHeight(), target->height() - y);
    if (left >= right || top >= bottom) return false;
    for (int row = top; row < bottom; ++row) {
        const uint8_t* source = picture_.GetBits() + std::ptrdiff_t(row) * picture_.GetPitch();
        uint8_t* out = target->row(y + row);
        for (int column = left; column < right; ++column) copy_pixel(picture_, source, column, out + 4 * (x + column));
    }
    return true;
}

}  // namespace brelvantopc::ui
