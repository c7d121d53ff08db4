// The image object: a picture file read into memory, with its depth as the class library reports
// it (24 truecolour BGR, 32 BGRA with straight alpha, 8 palette or grey) and row access from the
// top row with its own pitch. PNG through libpng, JPEG through libjpeg-turbo, GIF through giflib,
// BMP read here. Sides above max_side are refused before any pixel is decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::gdi {

inline constexpr int max_image_side = 16384;

class image {
public:
    image() = default;
    image(const image&) = delete;
    image& operator=(const image&) = delete;

    // Reads the file; 0 when loaded, -1 when it cannot be read, is damaged or too large. A failed
    // load leaves the object empty.
    int Load(const std::string& path);
    void Destroy();

    bool IsNull() const { return bits_.empty(); }
    int GetBPP() const { return bpp_; }
    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }
    // The top row; GetPitch bytes on to the next row down (negative for bottom-up storage).
    const uint8_t* GetBits() const;
    int GetPitch() const { return pitch_; }
    // 8-bit pictures: the palette as BGRA entries (grey pictures get a grey ramp).
    const std::vector<uint32_t>& palette() const { return palette_; }

    // For loaders: makes an empty picture of this size and depth, rows bottom-up when bottom_up.
    bool allocate(int width, int height, int bpp, bool bottom_up);
    uint8_t* row(int y);
    std::vector<uint32_t>& palette() { return palette_; }

private:
    std::vector<uint8_t> bits_;
    std::vector<uint32_t> palette_;
    int width_ = 0;
    int height_ = 0;
    int bpp_ = 0;
    int pitch_ = 0;
};

}  // namespace platform::gdi
