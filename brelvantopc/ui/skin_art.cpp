#include "brelvantopc/ui/skin_art.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

namespace gdi = platform::gdi;

namespace {

std::string& folder() {
    static std::string value;
    return value;
}

std::map<std::string, std::unique_ptr<gdi::image>>& cache() {
    static std::map<std::string, std::unique_ptr<gdi::image>> pictures;
    return pictures;
}

std::string program_folder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

// Straight alpha over the destination.
void blend_pixel(std::uint8_t* to, const std::uint8_t* from, int bpp) {
    const unsigned alpha = bpp == 32 ? from[3] : 255;
    for (int c = 0; c < 3; ++c) to[c] = std::uint8_t((from[c] * alpha + to[c] * (255 - alpha) + 127) / 255);
}

}  // namespace

void SetSkinFolder(const std::string& path) {
    folder() = path;
    cache().clear();
}

const std::string& SkinFolder() {
    if (folder().empty()) folder() = program_folder() + "/skin";
    return folder();
}

const gdi::image& SkinPicture(const std::string& name) {
    std::unique_ptr<gdi::image>& slot = cache()[name];
    if (!slot) {
        slot = std::make_unique<gdi::image>();
        if (slot->Load(SkinFolder() + "/" + name + ".png") != 0) slot->Destroy();
    }
    return *slot;
}

SIZE SkinPictureSize(const std::string& name) {
    const gdi::image& picture = SkinPicture(name);
    return SIZE{picture.GetWidth(), picture.GetHeight()};
}

void DrawSkinRows(CDC& dc, const gdi::image& picture, int x, int y, int fromRow, int toRow) {
    if (dc.m_hDC == nullptr || picture.IsNull() || (picture.GetBPP() != 24 && picture.GetBPP() != 32)) return;
    gdi::bitmap_object* target = dc.m_hDC->bitmap();
    if (target == nullptr || target->bpp() != 32) return;
    const int bytes = picture.GetBPP() / 8;
    for (int row = std::max(0, fromRow); row < std::min(toRow, picture.GetHeight()); ++row) {
        std::uint8_t* to = target->row(y + row - fromRow);
        if (to == nullptr) continue;
        const std::uint8_t* from = picture.GetBits() + std::ptrdiff_t(row) * picture.GetPitch();
        for (int column = 0; column < picture.GetWidth(); ++column) {
            const int tx = x + column;
            if (tx < 0 || tx >= target->width()) continue;
            blend_pixel(to + tx * 4, from + column * bytes, picture.GetBPP());
        }
    }
}
