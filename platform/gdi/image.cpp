/*
 * Loads a picture by looking at the file's first bytes, handing the path and the image to the
 * matching loader, and keeping the result only if it reports success. Pixels sit in one block with
 * a signed pitch, so stepping from GetBits by the pitch walks down the picture in either storage
 * order.
 */
#include "platform/gdi/image.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/gdi/image_loaders.h"

namespace platform::gdi {

namespace {

enum class file_kind { unknown, png, jpeg, gif, bmp };

// Goes by content, not by the file's extension. Each test first checks that enough bytes were
// read, so a short or empty file ends as unknown.
file_kind sniff(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        return file_kind::unknown;
    }
    uint8_t head[8] = {};
    const size_t n = std::fread(head, 1, sizeof head, file.get());
    static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n == 8 && std::memcmp(head, png_signature, 8) == 0) {
        return file_kind::png;
    }
    if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        return file_kind::jpeg;
    }
    if (n >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)) {
        return file_kind::gif;
    }
    if (n >= 2 && head[0] == 'B' && head[1] == 'M') {
        return file_kind::bmp;
    }
    return file_kind::unknown;
}

}  // namespace

int image::Load(const std::string& path) {
    Destroy();
    bool loaded = false;
    switch (sniff(path)) {
        case file_kind::png: loaded = load_png(path, *this); break;
        case file_kind::jpeg: loaded = load_jpeg(path, *this); break;
        case file_kind::gif: loaded = load_gif(path, *this); break;
        case file_kind::bmp: loaded = load_bmp(path, *this); break;
        case file_kind::unknown: break;
    }
    if (!loaded) {
        // Drops whatever a failed loader may have left, so -1 always comes with an empty image.
        Destroy();
        return -1;
    }
    return 0;
}

void image::Destroy() {
    // Swapping with an empty vector releases the memory, which clear would keep as capacity.
    std::vector<uint8_t>().swap(bits_);
    palette_.clear();
    width_ = height_ = bpp_ = pitch_ = 0;
}

bool image::allocate(int width, int height, int bpp, bool bottom_up) {
    if (width <= 0 || height <= 0 || width > max_image_side || height > max_image_side ||
        (bpp != 8 && bpp != 24 && bpp != 32)) {
        // A refusal leaves the present pixels and sizes untouched.
        return false;
    }
    const int stride = (width * (bpp / 8) + 3) / 4 * 4;
    bits_.assign(static_cast<size_t>(stride) * static_cast<size_t>(height), 0);
    width_ = width;
    height_ = height;
    bpp_ = bpp;
    pitch_ = bottom_up ? -stride : stride;
    return true;
}

const uint8_t* image::GetBits() const {
    if (bits_.empty()) {
        return nullptr;
    }
    // Bottom-up storage keeps the top row last in the block.
    return pitch_ < 0 ? bits_.data() + static_cast<size_t>(-pitch_) * static_cast<size_t>(height_ - 1) : bits_.data();
}

// With height 3 and pitch -8, GetBits is at offset 16 and row 2 at offset 0. There is no range
// check: y must lie within the height of an allocated image.
uint8_t* image::row(int y) { return const_cast<uint8_t*>(GetBits()) + static_cast<ptrdiff_t>(y) * pitch_; }

}  // namespace platform::gdi
