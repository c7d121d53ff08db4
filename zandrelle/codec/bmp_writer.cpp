/*
 * Writes pictures as 24-bit BMP files. save_picture_bmp converts its input to RV24 at the same
 * size, flips the rows into an unpadded bottom-up block and passes that to write_bmp. write_bmp
 * builds both headers in one buffer through a moving pointer, writes them in two steps so that
 * each failure has its own code, then pads and writes the rows. Owning pointers close the file and
 * free the picture and the block on every return path.
 */
#include "zandrelle/codec/bmp_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/chroma_xchange.h"

namespace zorv {
namespace {

constexpr uint32_t file_header_size = 14;
constexpr uint32_t info_header_size = 40;
constexpr uint32_t data_offset = file_header_size + info_header_size;

// Low byte first, as BMP fields require whatever the host's byte order. p moves past the field, so
// calls must follow the order of the header's fields.
void put16(uint8_t*& p, uint32_t v) {
    *p++ = static_cast<uint8_t>(v);
    *p++ = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t*& p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p, v >> 16);
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct picture_releaser {
    // The contents go first, because release_av_picture still needs the record.
    void operator()(av_picture* p) const {
        release_av_picture(p);
        std::free(p);
    }
};

}  // namespace

int write_bmp(const char* path, const bmp_image& image) {
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path, "wb"));
    if (file == nullptr) {
        return ZORV_MISC_REFUSED;
    }
    const uint32_t row_bytes = static_cast<uint32_t>(image.width) * 3;
    // Rounds up to a multiple of 4: a width of 5 gives 15 pixel bytes and a padded row of 16.
    const uint32_t padded = (row_bytes + 3) & ~3u;
    const uint32_t image_size = padded * static_cast<uint32_t>(image.height);

    uint8_t header[data_offset];
    uint8_t* p = header;
    *p++ = 'B';
    *p++ = 'M';
    put32(p, data_offset + image_size);  // file size
    put16(p, 0);                         // reserved
    put16(p, 0);                         // reserved
    put32(p, data_offset);               // offset of the rows
    if (std::fwrite(header, 1, file_header_size, file.get()) != file_header_size) {
        return ZORV_MISC_BMP_FILE_HEADER;
    }
    put32(p, info_header_size);
    put32(p, static_cast<uint32_t>(image.width));
    put32(p, static_cast<uint32_t>(image.height));  // positive: bottom-up
    put16(p, 1);                                    // planes
    put16(p, 24);                                   // bits per pixel
    put32(p, 0);                                    // no compression
    put32(p, image_size);
    put32(p, 0);  // horizontal resolution
    put32(p, 0);  // vertical resolution
    put32(p, 0);  // colours used
    put32(p, 0);  // colours important
    if (std::fwrite(header + file_header_size, 1, info_header_size, file.get()) != info_header_size) {
        return ZORV_MISC_BMP_INFO_HEADER;
    }
    // Zero-filled once; each copy covers only row_bytes, so the padding bytes stay 0 in every row.
    std::vector<uint8_t> row(padded, 0);
    for (int r = 0; r < image.height; ++r) {
        std::memcpy(row.data(), image.data + static_cast<size_t>(r) * row_bytes, row_bytes);
        if (std::fwrite(row.data(), 1, padded, file.get()) != padded) {
            return ZORV_MISC_BMP_ROWS;
        }
    }
    return 0;
}

int save_picture_bmp(int /*ignored*/, const av_picture* picture, const char* path) {
    if (picture == nullptr || path == nullptr) {
        return ZORV_MISC_REFUSED;
    }
    const int w = picture->width;
    const int h = picture->height;
    auto converter = chroma_xchange::create(picture->fourcc, w, h, fourcc_rv24, w, h);
    if (converter == nullptr) {
        return ZORV_MISC_REFUSED;
    }
    std::unique_ptr<av_picture, picture_releaser> rgb(create_av_picture(w, h, fourcc_rv24));
    if (rgb == nullptr || converter->convert(*picture, *rgb) < 0) {
        return ZORV_MISC_REFUSED;
    }
    const size_t row_bytes = static_cast<size_t>(w) * 3;
    std::unique_ptr<uint8_t, decltype(&std::free)> block(
        static_cast<uint8_t*>(std::malloc(row_bytes * static_cast<size_t>(h))), &std::free);
    if (block == nullptr) {
        return ZORV_MISC_REFUSED;
    }
    // Copies row by row because the stride can differ from the pixel bytes of a row. With h = 4,
    // picture row 0 goes to block row 3, the last one written and the top one in a bottom-up file.
    for (int r = 0; r < h; ++r) {
        std::memcpy(block.get() + static_cast<size_t>(h - 1 - r) * row_bytes,
                    rgb->planes[0] + static_cast<ptrdiff_t>(r) * rgb->strides[0], row_bytes);
    }
    return write_bmp(path, bmp_image{block.get(), w, h});
}

}  // namespace zorv
