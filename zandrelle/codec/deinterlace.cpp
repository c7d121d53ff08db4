/*
 * Removes interlacing by filtering a picture's rows into a second, work picture and then giving
 * the result back to the first. deinterlace_call settles the method, creates or checks the work
 * picture, describes each plane as a plane_view, runs one filter over each view and ends with
 * hand_over. While the two pictures have separate planes, a filtered row does not feed the next
 * one, because rows are read from one picture and written to the other. For a picture that does
 * not own its planes the result stays in the work picture, which must outlive its use.
 */
#include "zandrelle/codec/deinterlace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/library_switches.h"

namespace zorv {
namespace {

bool is_packed_422(uint32_t fourcc) {
    return fourcc == fourcc_yuy2 || fourcc == fourcc_yuyv || fourcc == fourcc_uyvy || fourcc == fourcc_hdyc;
}

int normalised_method(int method) {
    // A request for 0 or 7 takes the library default, and a default below 1 becomes 1. A default
    // that matches none of the named codes runs as the two-row blend, because deinterlace_call
    // tests for the other names.
    if (method >= 1 && (method <= 3 || method == deinterlace_field)) {
        return method;
    }
    const int fallback = default_deinterlace_method();
    return fallback < 1 ? 1 : fallback;
}

// One plane: its rows, the bytes of each row, and where the rows start.
struct plane_view {
    const uint8_t* source;
    int source_stride;
    uint8_t* target;
    int target_stride;
    int row_bytes;
    int rows;

    const uint8_t* in(int row) const { return source + static_cast<ptrdiff_t>(row) * source_stride; }
    uint8_t* out(int row) const { return target + static_cast<ptrdiff_t>(row) * target_stride; }
};

// First and last rows copied; every other row r becomes (r-1 + r) / 2, or (r-1 + 2r + r+1) / 4
// with three taps.
void blend_plane(const plane_view& p, bool three_taps) {
    if (p.rows <= 0 || p.row_bytes <= 0) {
        return;
    }
    const size_t n = static_cast<size_t>(p.row_bytes);
    std::memcpy(p.out(0), p.in(0), n);
    // Two taps turn 10 above 21 into 31 >> 1 = 15; three taps turn 10, 20, 31 into 81 >> 2 = 20.
    // The int sums reach 1020 at most, so the result fits a byte without clamping.
    for (int r = 1; r < p.rows - 1; ++r) {
        const uint8_t* above = p.in(r - 1);
        const uint8_t* here = p.in(r);
        uint8_t* out = p.out(r);
        if (three_taps) {
            const uint8_t* below = p.in(r + 1);
            for (size_t i = 0; i < n; ++i) {
                out[i] = static_cast<uint8_t>((above[i] + 2 * here[i] + below[i]) >> 2);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                out[i] = static_cast<uint8_t>((above[i] + here[i]) >> 1);
            }
        }
    }
    if (p.rows > 1) {
        std::memcpy(p.out(p.rows - 1), p.in(p.rows - 1), n);
    }
}

// Output row of the field filter: (-a + 4b + 2c + 4d - e + 4) / 8, clamped to 0..255, where c is
// the row being replaced.
void field_filter_row(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                      const uint8_t* e, int n) {
    for (int i = 0; i < n; ++i) {
        // The weights add up to 8, so a flat area of 100 gives 804 >> 3 = 100. With b, c and d at
        // 255 and a and e at 0 the result is 319, and the reverse gives -64, hence the clamp.
        const int sum = -a[i] + 4 * b[i] + 2 * c[i] + 4 * d[i] - e[i] + 4;
        out[i] = static_cast<uint8_t>(std::clamp(sum >> 3, 0, 255));
    }
}

// Even rows copied; odd row r filtered from rows r-2 .. r+2, repeating the first and last row at
// the edges. rows is even.
void field_filter_plane(const plane_view& p) {
    const int n = p.row_bytes;
    // Each pass writes two rows, so an odd row count would write past the plane. With four rows,
    // row 1 is built from rows 0, 0, 1, 2, 3 and row 3 from rows 1, 2, 3, 3, 3.
    for (int r = 0; r < p.rows; r += 2) {
        std::memcpy(p.out(r), p.in(r), static_cast<size_t>(n));
        const int before = r == 0 ? 0 : r - 1;
        const int last = p.rows - 1;
        field_filter_row(p.out(r + 1), p.in(before), p.in(r), p.in(r + 1), p.in(std::min(r + 2, last)),
                         p.in(std::min(r + 3, last)), n);
    }
}

bool has_planes(const av_picture& picture) {
    if (picture.planes[0] == nullptr) {
        return false;
    }
    return picture.fourcc != fourcc_i420 || (picture.planes[1] != nullptr && picture.planes[2] != nullptr);
}

bool work_fits(const av_picture& picture, const av_picture& work) {
    if (work.width != picture.width || work.height != picture.height || work.fourcc != picture.fourcc ||
        !has_planes(work)) {
        return false;
    }
    // A borrowing picture takes over the work's pointers and strides, so their size does not
    // matter. An owning one receives the rows by copy at the work's stride, and a larger stride
    // would overrun its planes.
    if (picture.owned <= 0) {
        return true;
    }
    const int planes = picture.fourcc == fourcc_i420 ? 3 : 1;
    for (int i = 0; i < planes; ++i) {
        if (work.strides[i] > picture.strides[i]) {
            return false;
        }
    }
    return true;
}

// The planes of picture (read) and work (written), with their row sizes.
int plane_views(const av_picture& picture, av_picture& work, plane_view* views) {
    const int w = picture.width;
    const int h = picture.height;
    if (picture.fourcc != fourcc_i420) {
        // Packed 4:2:2 takes two bytes a pixel, so a width of 720 gives rows of 1440 bytes.
        views[0] = {picture.planes[0], picture.strides[0], work.planes[0], work.strides[0], 2 * w, h};
        return 1;
    }
    for (int i = 0; i < 3; ++i) {
        views[i] = {picture.planes[i], picture.strides[i], work.planes[i], work.strides[i], i == 0 ? w : w / 2,
                    i == 0 ? h : h / 2};
    }
    return 3;
}

void hand_over(av_picture& picture, const av_picture& work) {
    for (int i = 0; i < 3; ++i) {
        picture.strides[i] = work.strides[i];
    }
    if (picture.owned <= 0) {
        for (int i = 0; i < 3; ++i) {
            picture.planes[i] = work.planes[i];
        }
        return;
    }
    const size_t h = static_cast<size_t>(picture.height);
    // Rows are copied whole, padding included, which is right because picture took the work's
    // strides above.
    std::memcpy(picture.planes[0], work.planes[0], static_cast<size_t>(work.strides[0]) * h);
    if (picture.fourcc == fourcc_i420) {
        std::memcpy(picture.planes[1], work.planes[1], static_cast<size_t>(work.strides[1]) * (h / 2));
        std::memcpy(picture.planes[2], work.planes[2], static_cast<size_t>(work.strides[2]) * (h / 2));
    } else {
        picture.planes[1] = nullptr;
        picture.planes[2] = nullptr;
    }
}

}  // namespace

int deinterlace_call(av_picture* picture, av_picture** work, int method, int flags) {
    if (picture == nullptr || work == nullptr) {
        return -1;
    }
    const int m = normalised_method(method);
    // Creation comes before the FOURCC and plane checks, so *work can be set even when the call
    // then returns -1 or leaves the picture as it is.
    if (*work == nullptr) {
        *work = create_av_picture(picture->width, picture->height, picture->fourcc);
        if (*work == nullptr) {
            if (flags & deinterlace_print_failures) {
                std::printf("deinterlace_call::create_av_picture fail\n");
            }
            return deinterlace_no_work_picture;
        }
        trace::line(trace::detail, "deinterlace_call::create_av_picture, method=%d, size=%dx%d", m, picture->width,
                    picture->height);
    }
    const bool planar = picture->fourcc == fourcc_i420;
    if (!planar && !is_packed_422(picture->fourcc)) {
        return -1;
    }
    if (!has_planes(*picture) || !work_fits(*picture, **work)) {
        return -1;
    }
    if (planar && m == deinterlace_none) {
        return 0;
    }
    // Multiples of 4 keep the chroma row count even, as field_filter_plane needs: a height of 576
    // gives 288 chroma rows, 578 would give 289.
    if (planar && m == deinterlace_field && (picture->width % 4 != 0 || picture->height % 4 != 0)) {
        return 0;
    }
    plane_view views[3];
    const int planes = plane_views(*picture, **work, views);
    if (planar && m == deinterlace_field) {
        for (int i = 0; i < planes; ++i) {
            field_filter_plane(views[i]);
        }
    } else {
        for (int i = 0; i < planes; ++i) {
            blend_plane(views[i], m == deinterlace_blend_three);
        }
    }
    hand_over(*picture, **work);
    return 0;
}

}  // namespace zorv
