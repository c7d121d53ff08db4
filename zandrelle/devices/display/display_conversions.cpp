/*
 * Converts or copies a picture's rows into a locked surface, touching only the area the two have
 * in common. Each entry point computes that overlap first and then walks it row by row through
 * surface_row and plane_row, so pitch and stride are applied in one place. The I420 functions also
 * build a chroma_source, which decides the U and V samples for a row or column, including for
 * pictures that have none. The RGB outputs of I420 share convert_i420 and one set of lookup
 * tables; the RV24 functions and copy_rows need neither.
 */
#include "zandrelle/devices/display/display_conversions.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zorv::display {
namespace {

// Terms of the BT.601 limited-range matrix, scaled by 256 (rounding folded into the chroma terms),
// and the tables that clamp and pack the shifted sums. Process-wide, built once on first use.
struct yuv_tables {
    // Shifted sums stay within -277..534; the tables cover -384..639.
    static constexpr int offset = 384;
    // Blue gives the extremes: (298 * -16 + 516 * -128 + 128) >> 8 is -277 and (298 * 239 + 516 *
    // 127 + 128) >> 8 is 534. With the offset these become indexes 107 and 918, so lookups go
    // without a bounds check; changed coefficients need this range worked out again.
    static constexpr int span = 1024;

    std::array<int, 256> luma{};
    std::array<int, 256> red_v{};
    std::array<int, 256> green_u{};
    std::array<int, 256> green_v{};
    std::array<int, 256> blue_u{};
    std::array<uint8_t, span> clamp{};
    std::array<uint16_t, span> red565{};
    std::array<uint16_t, span> green565{};
    std::array<uint16_t, span> blue565{};

    yuv_tables() {
        for (int i = 0; i < 256; ++i) {
            luma[i] = 298 * (i - 16);
            red_v[i] = 409 * (i - 128) + 128;
            green_u[i] = -100 * (i - 128);
            // Green adds two chroma terms into one sum, so only this table carries the rounding
            // 128; in both it would count twice.
            green_v[i] = -208 * (i - 128) + 128;
            blue_u[i] = 516 * (i - 128) + 128;
        }
        for (int i = 0; i < span; ++i) {
            const int v = std::clamp(i - offset, 0, 255);
            clamp[i] = static_cast<uint8_t>(v);
            // Each component is already in its final bit position, so a pixel is the OR of three
            // lookups: 255 in all three gives 0xF800 | 0x07E0 | 0x001F = 0xFFFF.
            red565[i] = static_cast<uint16_t>((v & 0xF8) << 8);
            green565[i] = static_cast<uint16_t>((v & 0xFC) << 3);
            blue565[i] = static_cast<uint16_t>(v >> 3);
        }
    }
};

const yuv_tables& tables() {
    // The language makes the first call build the tables under a guard, so concurrent first calls
    // are fine and later ones read constant data.
    static const yuv_tables built;
    return built;
}

// One pixel's three shifted sums, as table indexes.
struct bgr_index {
    int b, g, r;
};

// The chroma terms of one U, V pair, shared by the pixels of the pair.
struct chroma_terms {
    int b, g, r;
};

inline chroma_terms terms(const yuv_tables& t, uint8_t u, uint8_t v) {
    return chroma_terms{t.blue_u[u], t.green_u[u] + t.green_v[v], t.red_v[v]};
}

inline bgr_index sums(const yuv_tables& t, uint8_t y, const chroma_terms& c) {
    // The shift comes after luma and chroma are added; shifting each part alone would lose the
    // fractions that the rounding term relies on.
    const int l = t.luma[y];
    return bgr_index{((l + c.b) >> 8) + yuv_tables::offset, ((l + c.g) >> 8) + yuv_tables::offset,
                     ((l + c.r) >> 8) + yuv_tables::offset};
}

struct overlap {
    int width;
    int height;
};

overlap overlap_of(const av_picture& p, const surface_view& s) {
    // The floor of 0 turns a negative size into an empty overlap, which keeps the later casts to
    // size_t from becoming huge lengths.
    return overlap{std::max(0, std::min(p.width, s.width)), std::max(0, std::min(p.height, s.height))};
}

inline uint8_t* surface_row(const surface_view& s, int row) {
    return s.pixels + static_cast<ptrdiff_t>(row) * s.pitch;
}

inline const uint8_t* plane_row(const av_picture& p, int plane, int row) {
    // The row is widened before the multiplication, and a negative stride simply steps to lower
    // addresses.
    return p.planes[plane] + static_cast<ptrdiff_t>(row) * p.strides[plane];
}

// The chroma rows and columns an I420 picture holds, clamped as the header says.
class chroma_source {
public:
    chroma_source(const av_picture& p, int width) : picture_(p), columns_(p.width / 2), rows_(p.height / 2) {
        // A picture one pixel wide or high has width / 2 or height / 2 equal to 0 and so no chroma
        // sample at all. One row of 128 then serves every picture row, sized for the converted
        // width with the odd last column included.
        if (columns_ == 0 || rows_ == 0 || p.planes[1] == nullptr || p.planes[2] == nullptr) {
            columns_ = std::max(1, (width + 1) / 2);
            neutral_.assign(static_cast<size_t>(columns_), 128);
        }
    }
    // U and V of picture row y.
    void rows(int y, const uint8_t** u, const uint8_t** v) const {
        // A filled neutral_ is the mark of the neutral case; it must come first, because rows_ may
        // be 0 here and the clamp below would give row -1.
        if (!neutral_.empty()) {
            *u = *v = neutral_.data();
            return;
        }
        // With 9 rows there are 4 chroma rows: y = 8 asks for row 4 and gets row 3.
        const int cy = std::min(y / 2, rows_ - 1);
        *u = plane_row(picture_, 1, cy);
        *v = plane_row(picture_, 2, cy);
    }
    int column(int x) const { return std::min(x / 2, columns_ - 1); }

private:
    // Held by reference, so the picture must outlive this object.
    const av_picture& picture_;
    int columns_;
    int rows_;
    std::vector<uint8_t> neutral_;
};

void write565(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void i420_to_yv12(const av_picture& p, const surface_view& s) {
    const overlap o = overlap_of(p, s);
    for (int y = 0; y < o.height; ++y) {
        std::memcpy(surface_row(s, y), plane_row(p, 0, y), static_cast<size_t>(o.width));
    }
    // V then U, each (surface height + 1) / 2 rows at half the pitch.
    const chroma_source chroma(p, o.width);
    const int half_pitch = s.pitch / 2;
    // The chroma planes start after the surface's full height, not after the overlap's, so a
    // shorter picture leaves them in the same place.
    uint8_t* v_plane = s.pixels + static_cast<ptrdiff_t>(s.pitch) * s.height;
    uint8_t* u_plane = v_plane + static_cast<ptrdiff_t>(half_pitch) * ((s.height + 1) / 2);
    const int chroma_width = (o.width + 1) / 2;
    for (int cy = 0; cy < (o.height + 1) / 2; ++cy) {
        const uint8_t* u;
        const uint8_t* v;
        // rows takes a picture row and halves it, hence the doubling; the last cy of an odd height
        // is then clamped like any other row.
        chroma.rows(2 * cy, &u, &v);
        uint8_t* v_out = v_plane + static_cast<ptrdiff_t>(half_pitch) * cy;
        uint8_t* u_out = u_plane + static_cast<ptrdiff_t>(half_pitch) * cy;
        for (int cx = 0; cx < chroma_width; ++cx) {
            const int from = chroma.column(2 * cx);
            v_out[cx] = v[from];
            u_out[cx] = u[from];
        }
    }
}

void i420_to_yuy2(const av_picture& p, const surface_view& s) {
    const overlap o = overlap_of(p, s);
    const chroma_source chroma(p, o.width);
    for (int y = 0; y < o.height; ++y) {
        const uint8_t* luma = plane_row(p, 0, y);
        const uint8_t* u;
        const uint8_t* v;
        chroma.rows(y, &u, &v);
        uint8_t* out = surface_row(s, y);
        const int pairs = o.width / 2;
        // k stays below width / 2, so u[k] and v[k] exist without column's clamp. The odd pixel
        // after the loop does need it.
        for (int k = 0; k < pairs; ++k, out += 4) {
            out[0] = luma[2 * k];
            out[1] = u[k];
            out[2] = luma[2 * k + 1];
            out[3] = v[k];
        }
        if (o.width & 1) {
            // The last pixel's pair: its luma repeated in the slot the picture has no pixel for.
            const int from = chroma.column(o.width - 1);
            out[0] = out[2] = luma[o.width - 1];
            out[1] = u[from];
            out[3] = v[from];
        }
    }
}

namespace {

// One row of I420 pixels into B, G, R (Bytes 3), B, G, R, 0 (Bytes 4) or 5-6-5 (Bytes 2): the pairs
// that have their own chroma, then the odd last pixel with the chroma the source gives it.
template <int Bytes>
void convert_row(const yuv_tables& t, const uint8_t* luma, const uint8_t* u, const uint8_t* v, int width,
                 int last_column, uint8_t* out) {
    // Writes one pixel; the layout is chosen at compile time, so the loop has no branch on the
    // format.
    auto put = [&t](uint8_t* o, uint8_t y, const chroma_terms& c) {
        const bgr_index i = sums(t, y, c);
        if constexpr (Bytes == 2) {
            write565(o, static_cast<uint16_t>(t.red565[i.r] | t.green565[i.g] | t.blue565[i.b]));
        } else if constexpr (Bytes == 4) {
            // On a little-endian machine the word lands as B, G, R, 0. It goes through memcpy
            // because a surface row need not be aligned for a 32-bit store.
            const uint32_t word = t.clamp[i.b] | (uint32_t{t.clamp[i.g]} << 8) | (uint32_t{t.clamp[i.r]} << 16);
            std::memcpy(o, &word, 4);
        } else {
            o[0] = t.clamp[i.b];
            o[1] = t.clamp[i.g];
            o[2] = t.clamp[i.r];
        }
    };
    const int pairs = width / 2;
    for (int k = 0; k < pairs; ++k, out += 2 * Bytes) {
        const chroma_terms c = terms(t, u[k], v[k]);
        put(out, luma[2 * k], c);
        put(out + Bytes, luma[2 * k + 1], c);
    }
    if (width & 1) {
        // The loop has left out at the last pixel: for width 17 it has advanced 8 pairs, or 16
        // pixels.
        put(out, luma[width - 1], terms(t, u[last_column], v[last_column]));
    }
}

template <int Bytes>
void convert_i420(const av_picture& p, const surface_view& s) {
    const yuv_tables& t = tables();
    const overlap o = overlap_of(p, s);
    const chroma_source chroma(p, o.width);
    const int last_column = chroma.column(o.width - 1);
    for (int y = 0; y < o.height; ++y) {
        const uint8_t* u;
        const uint8_t* v;
        chroma.rows(y, &u, &v);
        convert_row<Bytes>(t, plane_row(p, 0, y), u, v, o.width, last_column, surface_row(s, y));
    }
}

}  // namespace

void i420_to_rgb565(const av_picture& p, const surface_view& s) { convert_i420<2>(p, s); }

void i420_to_bgr(const av_picture& p, const surface_view& s, int bytes_per_pixel) {
    // Any value other than 4 gets the 3-byte layout.
    if (bytes_per_pixel == 4) {
        convert_i420<4>(p, s);
    } else {
        convert_i420<3>(p, s);
    }
}

void copy_rows(const av_picture& p, const surface_view& s, int bytes_per_pixel) {
    const overlap o = overlap_of(p, s);
    // A 4:2:2 pair shares its chroma and can't be cut: 3 pixels become 4, or 8 bytes.
    const int pixels = bytes_per_pixel == 2 ? (o.width + 1) / 2 * 2 : o.width;
    // The rounded-up width may pass the end of a row, so the picture's row and the surface's pitch
    // also limit the copy. The stride is taken by magnitude; a negative one cast to size_t would
    // lift its limit.
    const size_t bytes = std::min({static_cast<size_t>(pixels) * static_cast<size_t>(bytes_per_pixel),
                                   static_cast<size_t>(std::abs(p.strides[0])), static_cast<size_t>(s.pitch)});
    for (int y = 0; y < o.height; ++y) {
        std::memcpy(surface_row(s, y), plane_row(p, 0, y), bytes);
    }
}

void rv24_to_rv32(const av_picture& p, const surface_view& s) {
    const overlap o = overlap_of(p, s);
    for (int y = 0; y < o.height; ++y) {
        const uint8_t* in = plane_row(p, 0, y);
        uint8_t* out = surface_row(s, y);
        for (int x = 0; x < o.width; ++x, in += 3, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
}

void rv24_to_rv16(const av_picture& p, const surface_view& s) {
    const overlap o = overlap_of(p, s);
    for (int y = 0; y < o.height; ++y) {
        const uint8_t* in = plane_row(p, 0, y);
        uint8_t* out = surface_row(s, y);
        for (int x = 0; x < o.width; ++x, in += 3, out += 2) {
            // The same masks as the 5-6-5 tables: B, G, R of 3, 10, 17 give 0 | 0x0040 | 0x1000 =
            // 0x1040.
            write565(out, static_cast<uint16_t>(((in[2] & 0xF8) << 8) | ((in[1] & 0xFC) << 3) | (in[0] >> 3)));
        }
    }
}

}  // namespace zorv::display
