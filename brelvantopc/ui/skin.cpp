/*
 * Finds, decodes, caches and draws the skin pictures. A name becomes a PNG path in the current
 * skin folder, and SkinImage keeps each picture it has loaded in a map shared by its callers.
 * Drawing clips a range of picture rows to a 32-bit target bitmap, then copies or blends pixel by
 * pixel. The folder and the map are unguarded shared state, so calls must not overlap across
 * threads.
 */
#include "brelvantopc/ui/skin.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/text/wide_text.h"

namespace brelvantopc::ui {

namespace gdi = platform::gdi;

namespace {

std::wstring skin_folder_in(const std::wstring& programFolder) { return programFolder + L"/skin"; }

std::wstring picture_file(const std::wstring& folder, const std::wstring& name) { return folder + L"/" + name + L".png"; }

std::wstring& chosen_folder() {
    static std::wstring folder;
    return folder;
}

std::map<std::wstring, CImage>& loaded_pictures() {
    static std::map<std::wstring, CImage> pictures;
    return pictures;
}

// One source pixel as the four bytes B, G, R, A; false when the picture stores no alpha (the
// fourth byte is then 0).
bool read_pixel(const gdi::image& picture, const uint8_t* row, int x, uint8_t* out) {
    switch (picture.GetBPP()) {
    case 32:
        std::memcpy(out, row + 4 * x, 4);
        return true;
    case 24:
        std::memcpy(out, row + 3 * x, 3);
        out[3] = 0;
        return false;
    // Other depths are read as one palette index per byte. An index beyond the palette gives black
    // instead of reading past its end.
    default: {
        const auto& palette = picture.palette();
        const uint32_t entry = row[x] < palette.size() ? palette[row[x]] : 0;
        std::memcpy(out, &entry, 4);
        out[3] = 0;
        return false;
    }
    }
}

// Adding 127 rounds to the nearest value: 200 over 100 at alpha 128 is (25600 + 12700 + 127) / 255
// = 150. The target's fourth byte is left alone.
void blend_pixel(uint8_t* to, const uint8_t* from, unsigned alpha) {
    for (int c = 0; c < 3; ++c) to[c] = uint8_t((from[c] * alpha + to[c] * (255 - alpha) + 127) / 255);
}

void draw_pixel(const gdi::image& picture, const uint8_t* row, int x, uint8_t* to, picture_drawing how) {
    if (how == picture_drawing::copy) {
        read_pixel(picture, row, x, to);
        return;
    }
    uint8_t from[4];
    const bool hasAlpha = read_pixel(picture, row, x, from);
    blend_pixel(to, from, hasAlpha ? from[3] : 255);
}

}  // namespace

std::wstring SkinPath(const std::wstring& programFolder, const std::wstring& name) {
    return picture_file(skin_folder_in(programFolder), name);
}

std::wstring ProgramFolder() {
    std::error_code error;
    // On Linux this link names the running executable, so the result does not depend on the
    // working directory unless reading it fails.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::wstring(L".") : platform::widen(self.parent_path().string());
}

void UseSkinFolder(const std::wstring& folder) {
    chosen_folder() = folder;
    // Pictures from the former folder must go, or their names would still find them. This ends
    // references that SkinImage returned earlier.
    loaded_pictures().clear();
}

const std::wstring& CurrentSkinFolder() {
    if (chosen_folder().empty()) chosen_folder() = skin_folder_in(ProgramFolder());
    return chosen_folder();
}

std::wstring SkinFile(const std::wstring& name) { return picture_file(CurrentSkinFolder(), name); }

bool LoadPicture(const std::wstring& path, gdi::image& picture) {
    if (picture.Load(platform::narrow(path)) == 0) return true;
    picture.Destroy();
    return false;
}

bool DrawPictureRows(gdi::HDC dc, const gdi::image& picture, int x, int y, int fromRow, int toRow, picture_drawing how) {
    if (dc == nullptr || picture.IsNull()) return false;
    gdi::bitmap_object* target = dc->bitmap();
    if (target == nullptr || target->bpp() != 32 || target->bits() == nullptr) return false;
    // Clips in picture rows: with fromRow 10 and y -5, the first row is 15, which lands on target
    // row -5 + 15 - 10 = 0.
    const int first = std::max({0, fromRow, fromRow - y});
    const int last = std::min({toRow, picture.GetHeight(), fromRow + target->height() - y});
    const int left = std::max(0, -x);
    const int right = std::min(picture.GetWidth(), target->width() - x);
    if (first >= last || left >= right) return false;
    for (int row = first; row < last; ++row) {
        const uint8_t* source = picture.GetBits() + std::ptrdiff_t(row) * picture.GetPitch();
        uint8_t* out = target->row(y + row - fromRow);
        for (int column = left; column < right; ++column) draw_pixel(picture, source, column, out + 4 * (x + column), how);
    }
    return true;
}

const CImage& SkinImage(const std::wstring& name) {
    const auto found = loaded_pictures().find(name);
    if (found != loaded_pictures().end()) return found->second;
    // The entry stays even if loading fails, so a missing file is not tried again until the folder
    // is set. Later insertions do not move map elements, so returned references stay valid.
    CImage& picture = loaded_pictures()[name];
    picture.LoadSkin(name);
    return picture;
}

}  // namespace brelvantopc::ui
