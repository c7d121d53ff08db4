/*
 * Turns a PNG, JPEG, GIF or BMP file into pixel rows and, at 8 bits, a palette inside an image the
 * caller owns. Each load function opens the file, has the header's sides checked against
 * max_image_side, calls allocate and then fills rows through image::row, which hides the storage
 * direction. libpng and libjpeg errors arrive by longjmp, so the state that needs cleaning sits in
 * a reader struct one frame above the setjmp. A false return can come after allocate, and nothing
 * here empties the image then.
 */
#include "platform/gdi/image_loaders.h"

#include <gif_lib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

namespace platform::gdi {

namespace {

using file_handle = std::unique_ptr<FILE, int (*)(FILE*)>;

file_handle open_file(const std::string& path) { return file_handle(std::fopen(path.c_str(), "rb"), &std::fclose); }

void grey_ramp(image& out) {
    out.palette().resize(256);
    for (uint32_t i = 0; i < 256; ++i) {
        out.palette()[i] = 0xFF000000u | i << 16 | i << 8 | i;
    }
}

// ---- PNG ----

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// The depth the picture loads with, after setting libpng's transforms.
int png_depth_and_transforms(png_structp png, png_infop info) {
    const int colour = png_get_color_type(png, info);
    const int bits = png_get_bit_depth(png, info);
    const bool transparent = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (bits == 16) {
        png_set_strip_16(png);
    }
    // Set before png_read_update_info, so that png_read_image merges the passes of an interlaced
    // file into full rows.
    png_set_interlace_handling(png);
    png_set_bgr(png);
    switch (colour) {
        case PNG_COLOR_TYPE_PALETTE:
            // Opaque indices stay 8-bit, with 1, 2 and 4-bit ones unpacked to a byte each. With
            // transparency the picture is widened to 32, because png_palette stores only opaque
            // entries.
            if (!transparent) {
                png_set_packing(png);
                return 8;
            }
            png_set_palette_to_rgb(png);
            png_set_tRNS_to_alpha(png);
            return 32;
        case PNG_COLOR_TYPE_GRAY:
            if (!transparent) {
                png_set_expand_gray_1_2_4_to_8(png);
                return 8;
            }
            png_set_expand_gray_1_2_4_to_8(png);
            png_set_tRNS_to_alpha(png);
            png_set_gray_to_rgb(png);
            return 32;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            png_set_gray_to_rgb(png);
            return 32;
        case PNG_COLOR_TYPE_RGB:
            if (transparent) {
                png_set_tRNS_to_alpha(png);
                return 32;
            }
            return 24;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 32;
        default: return 0;
    }
}

// The 256 entries start opaque black, so an index past the file's own entries still finds a
// colour: with 16 entries, 16 to 255 stay 0xFF000000.
void png_palette(png_structp png, png_infop info, image& out) {
    png_colorp entries = nullptr;
    int count = 0;
    out.palette().assign(256, 0xFF000000u);
    if (png_get_PLTE(png, info, &entries, &count) != 0) {
        for (int i = 0; i < count && i < 256; ++i) {
            out.palette()[static_cast<size_t>(i)] = 0xFF000000u | static_cast<uint32_t>(entries[i].red) << 16 |
                                                    static_cast<uint32_t>(entries[i].green) << 8 | entries[i].blue;
        }
    }
}

// Lives in load_png's frame, because a longjmp out of libpng runs no destructors on its way; from
// there the cleanup happens after success and failure alike.
struct png_reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_bytep> rows;
    ~png_reader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// Must be entered with both structs created. Keep the locals here free of destructors, since an
// error jumps back to the setjmp past them.
bool read_png(FILE* file, png_reader& r, image& out) {
    if (setjmp(png_jmpbuf(r.png)) != 0) {
        return false;
    }
    png_init_io(r.png, file);
    // The limits have to be set before png_read_info, which checks the header's sides against them
    // and fails through the jump.
    png_set_user_limits(r.png, max_image_side, max_image_side);
    png_read_info(r.png, r.info);
    const int width = static_cast<int>(png_get_image_width(r.png, r.info));
    const int height = static_cast<int>(png_get_image_height(r.png, r.info));
    const int depth = png_depth_and_transforms(r.png, r.info);
    if (depth == 0 || !out.allocate(width, height, depth, false)) {
        return false;
    }
    if (png_get_color_type(r.png, r.info) == PNG_COLOR_TYPE_PALETTE && depth == 8) {
        png_palette(r.png, r.info, out);
    } else if (depth == 8) {
        grey_ramp(out);
    }
    png_read_update_info(r.png, r.info);
    // The transformed row must match the depth given to allocate, such as 5 pixels at 24 bits
    // making 15 bytes; a longer one would make png_read_image write past the row.
    if (png_get_rowbytes(r.png, r.info) != static_cast<size_t>(width) * static_cast<size_t>(depth / 8)) {
        return false;
    }
    r.rows.resize(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        r.rows[static_cast<size_t>(y)] = out.row(y);
    }
    png_read_image(r.png, r.rows.data());
    png_read_end(r.png, nullptr);
    return true;
}

// ---- JPEG ----

struct jpeg_failure {
    // Has to stay the first member: jpeg_fail gets a pointer to it and casts that to the whole
    // jpeg_failure to reach jump.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<jpeg_failure*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

struct jpeg_reader {
    // Zeroed so that jpeg_destroy_decompress finds nothing to free when creation did not get
    // through.
    jpeg_decompress_struct info{};
    jpeg_failure failure{};
    ~jpeg_reader() { jpeg_destroy_decompress(&info); }
};

bool read_jpeg(FILE* file, jpeg_reader& r, image& out) {
    if (setjmp(r.failure.jump) != 0) {
        return false;
    }
    jpeg_create_decompress(&r.info);
    jpeg_stdio_src(&r.info, file);
    jpeg_read_header(&r.info, TRUE);
    if (r.info.image_width > static_cast<unsigned>(max_image_side) ||
        r.info.image_height > static_cast<unsigned>(max_image_side)) {
        return false;
    }
    const bool grey = r.info.jpeg_color_space == JCS_GRAYSCALE;
    if (!grey && r.info.jpeg_color_space != JCS_YCbCr && r.info.jpeg_color_space != JCS_RGB) {
        return false;
    }
    // Chosen between jpeg_read_header, which sets a default, and jpeg_start_decompress, which acts
    // on it. JCS_EXT_BGR makes the library write B, G, R directly.
    r.info.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_start_decompress(&r.info);
    if (!out.allocate(static_cast<int>(r.info.output_width), static_cast<int>(r.info.output_height), grey ? 8 : 24,
                      false)) {
        return false;
    }
    if (grey) {
        grey_ramp(out);
    }
    while (r.info.output_scanline < r.info.output_height) {
        JSAMPROW row = out.row(static_cast<int>(r.info.output_scanline));
        jpeg_read_scanlines(&r.info, &row, 1);
    }
    jpeg_finish_decompress(&r.info);
    return true;
}

// ---- BMP ----

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool load_png(const std::string& path, image& out) {
    file_handle file = open_file(path);
    if (!file) {
        return false;
    }
    png_reader r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    r.info = r.png != nullptr ? png_create_info_struct(r.png) : nullptr;
    return r.info != nullptr && read_png(file.get(), r, out);
}

bool load_jpeg(const std::string& path, image& out) {
    file_handle file = open_file(path);
    if (!file) {
        return false;
    }
    jpeg_reader r;
    // The error manager must be in place before read_jpeg creates the decompressor, and
    // jpeg_std_error fills in the default handlers, so the two replacements come after it.
    r.info.err = jpeg_std_error(&r.failure.manager);
    r.failure.manager.error_exit = jpeg_fail;
    r.failure.manager.emit_message = jpeg_quiet;
    return read_jpeg(file.get(), r, out);
}

// Keeps the first frame only, placed on a canvas of the logical screen's size, with opaque palette
// entries throughout.
bool load_gif(const std::string& path, image& out) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) {
        return false;
    }
    std::unique_ptr<GifFileType, void (*)(GifFileType*)> owner(gif, [](GifFileType* g) {
        int ignored = 0;
        DGifCloseFile(g, &ignored);
    });
    if (gif->SWidth <= 0 || gif->SHeight <= 0 || gif->SWidth > max_image_side || gif->SHeight > max_image_side ||
        DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1 || !out.allocate(gif->SWidth, gif->SHeight, 8, false)) {
        return false;
    }
    const SavedImage& first = gif->SavedImages[0];
    const GifImageDesc& d = first.ImageDesc;
    // A frame's own colour map takes precedence over the file's global one.
    const ColorMapObject* colours = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (colours == nullptr || d.Left < 0 || d.Top < 0 || d.Width < 0 || d.Height < 0 ||
        d.Left + d.Width > gif->SWidth || d.Top + d.Height > gif->SHeight || first.RasterBits == nullptr) {
        return false;
    }
    out.palette().assign(256, 0xFF000000u);
    for (int i = 0; i < colours->ColorCount && i < 256; ++i) {
        const GifColorType& c = colours->Colors[i];
        out.palette()[static_cast<size_t>(i)] =
            0xFF000000u | static_cast<uint32_t>(c.Red) << 16 | static_cast<uint32_t>(c.Green) << 8 | c.Blue;
    }
    for (int y = 0; y < d.Height; ++y) {
        // Frame row 0 with Top 1 and Left 2 lands in picture row 1 from byte 2; pixels outside the
        // frame stay as allocate left them.
        std::memcpy(out.row(d.Top + y) + d.Left, first.RasterBits + static_cast<ptrdiff_t>(y) * d.Width,
                    static_cast<size_t>(d.Width));
    }
    return true;
}

bool load_bmp(const std::string& path, image& out) {
    file_handle file = open_file(path);
    if (!file) {
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // 54 bytes are the 14-byte file header and the 40-byte info header; past this test the fixed
    // offsets below are in range.
    if (bytes.size() < 54 || le32(&bytes[14]) < 40) {
        return false;
    }
    const uint32_t data_offset = le32(&bytes[10]);
    const uint32_t header_size = le32(&bytes[14]);
    const int32_t width = static_cast<int32_t>(le32(&bytes[18]));
    const int32_t signed_height = static_cast<int32_t>(le32(&bytes[22]));
    const int bpp = le16(&bytes[28]);
    const uint32_t compression = le32(&bytes[30]);
    const bool top_down = signed_height < 0;
    // Widened before negating, because the lowest 32-bit value has no positive counterpart.
    const int64_t height = top_down ? -static_cast<int64_t>(signed_height) : signed_height;
    if (width <= 0 || height <= 0 || width > max_image_side || height > max_image_side ||
        (bpp != 8 && bpp != 24 && bpp != 32) || (compression != 0 && !(compression == 3 && bpp == 32))) {
        return false;
    }
    // Stored rows are padded to 4 bytes: 5 pixels at 24 bits take 15, and (15 + 3) / 4 * 4 gives
    // 16.
    const size_t stride = (static_cast<size_t>(width) * static_cast<size_t>(bpp / 8) + 3) / 4 * 4;
    // The offset is tested first so that the subtraction cannot wrap.
    if (data_offset > bytes.size() || bytes.size() - data_offset < stride * static_cast<size_t>(height)) {
        return false;
    }
    if (!out.allocate(width, static_cast<int>(height), bpp, !top_down)) {
        return false;
    }
    if (bpp == 8) {
        const uint32_t used = le32(&bytes[46]);
        const size_t entries = used == 0 || used > 256 ? 256 : used;
        const size_t table = 14u + header_size;
        // The table must end by the pixel data, whose offset is within the file, so the reads
        // below stay inside bytes. A 40-byte header and 256 entries end at 54 + 1024 = 1078.
        if (table + entries * 4u > data_offset) {
            return false;
        }
        out.palette().assign(256, 0xFF000000u);
        for (size_t i = 0; i < entries; ++i) {
            out.palette()[i] = 0xFF000000u | (le32(&bytes[table + i * 4u]) & 0xFFFFFFu);
        }
    }
    const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(bpp / 8);
    for (int64_t stored = 0; stored < height; ++stored) {
        // Bottom-up files store the last row first: with height 3, stored row 0 becomes y 2.
        const int y = static_cast<int>(top_down ? stored : height - 1 - stored);
        std::memcpy(out.row(y), &bytes[data_offset + static_cast<size_t>(stored) * stride], row_bytes);
    }
    return true;
}

}  // namespace platform::gdi
