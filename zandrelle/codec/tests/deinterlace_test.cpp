/*
 * Runs deinterlace_call on small pictures with hand-computed rows and checks both the filtered
 * result and how it gets back into the caller's picture. The call filters into a work picture,
 * which it creates when the caller's pointer is null and reuses afterwards. The result is then
 * copied into planes the picture owns, or the picture is pointed at the work's planes. The failure
 * tests compare fields and contents before and after, since a failed call must leave both as they
 * were. The default method is shared state, so the test that changes it also restores it.
 */
#include "zandrelle/codec/deinterlace.h"

#include <gtest/gtest.h>

#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/codec/library_switches.h"
#include "zandrelle/codec/tests/test_pictures.h"

namespace zorv {
namespace {

using testing::fill_noise;
using testing::make_picture;
using testing::picture_ptr;
using testing::snapshot;
using rows = std::vector<std::vector<uint8_t>>;

// Writes rows into a plane of the given stride.
void put_rows(uint8_t* plane, int stride, const rows& values) {
    for (size_t r = 0; r < values.size(); ++r) {
        // Copies only the given values, so padding between the end of a row and the stride keeps
        // its old content.
        std::memcpy(plane + r * static_cast<size_t>(stride), values[r].data(), values[r].size());
    }
}

// Copies the first bytes of each row and skips the padding, so planes with different strides can
// be compared directly.
rows get_rows(const uint8_t* plane, int stride, int count, int bytes) {
    rows out;
    for (int r = 0; r < count; ++r) {
        out.emplace_back(plane + r * stride, plane + r * stride + bytes);
    }
    return out;
}

// A 4x4 I420 picture: columns chosen so that the field filter clamps high (column 1, row 1) and
// low (column 3, row 3).
const rows luma_4x4 = {{0, 255, 10, 0}, {100, 255, 20, 255}, {50, 255, 40, 0}, {1, 0, 3, 0}};
const rows cb_2x2 = {{1, 2}, {3, 4}};
const rows cr_2x2 = {{5, 6}, {7, 8}};

// Builds a new picture for each call, because a successful deinterlace_call overwrites or
// redirects its planes.
picture_ptr i420_4x4() {
    auto p = make_picture(4, 4, fourcc_i420);
    put_rows(p->planes[0], p->strides[0], luma_4x4);
    put_rows(p->planes[1], p->strides[1], cb_2x2);
    put_rows(p->planes[2], p->strides[2], cr_2x2);
    return p;
}

// Owns the work picture that deinterlace_call stores through the pointer. The planes are released
// first, while the struct describing them still exists, and then the struct itself is freed.
struct work_holder {
    av_picture* work = nullptr;
    ~work_holder() {
        release_av_picture(work);
        std::free(work);
    }
};

TEST(Deinterlace, I420RowsPerMethod) {
    // Each inner row is the truncated average of itself and the row above, taken from the source
    // rows. Row 2, column 0 is (100 + 50) / 2 = 75; using the already filtered 50 from row 1 would
    // give 50.
    const rows blend = {{0, 255, 10, 0}, {50, 255, 15, 127}, {75, 255, 30, 127}, {1, 0, 3, 0}};
    // Inner rows weigh above, self and below as 1, 2, 1 and divide by 4, truncating. Row 1, column
    // 0 is (0 + 2 * 100 + 50) / 4 = 62.
    const rows blend_three = {{0, 255, 10, 0}, {62, 255, 22, 127}, {50, 191, 25, 63}, {1, 0, 3, 0}};
    // Rows 0 and 2 kept; 1 and 3 from (-a + 4b + 2c + 4d - e + 4) / 8, edges repeated, clamped.
    const rows field = {{0, 255, 10, 0}, {50, 255, 28, 64}, {50, 255, 40, 0}, {13, 96, 19, 0}};
    struct Case {
        int method;
        const rows* luma;
        rows cb, cr;
    };
    const Case cases[] = {
        {1, &blend, cb_2x2, cr_2x2},  // 2x2 chroma planes: only a first and a last row, both copied
        {2, &blend_three, cb_2x2, cr_2x2},
        {0, &blend, cb_2x2, cr_2x2},  // methods it does not know use the default, 1
        {5, &blend, cb_2x2, cr_2x2},
        {-4, &blend, cb_2x2, cr_2x2},
        {16, &field, {{1, 2}, {2, 3}}, {{5, 6}, {6, 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "method " << c.method);
        auto picture = i420_4x4();
        work_holder hold;
        ASSERT_EQ(deinterlace_call(picture.get(), &hold.work, c.method, 0), 0);
        ASSERT_NE(hold.work, nullptr);
        // After success the work and the picture must show the same rows, whichever way the result
        // was handed over.
        for (const av_picture* p : {static_cast<const av_picture*>(hold.work), static_cast<const av_picture*>(picture.get())}) {
            EXPECT_EQ(get_rows(p->planes[0], p->strides[0], 4, 4), *c.luma);
            EXPECT_EQ(get_rows(p->planes[1], p->strides[1], 2, 2), c.cb);
            EXPECT_EQ(get_rows(p->planes[2], p->strides[2], 2, 2), c.cr);
        }
    }
}

TEST(Deinterlace, DefaultMethodSwitch) {
    // Saved and put back at the end because other tests here expect unknown methods to fall back
    // to 1. The checks in between use EXPECT, since a failing ASSERT would return before the
    // restore.
    const int saved = default_deinterlace_method();
    set_default_deinterlace_method(2);
    auto picture = i420_4x4();
    work_holder hold;
    EXPECT_EQ(deinterlace_call(picture.get(), &hold.work, -1, 0), 0);
    EXPECT_EQ(get_rows(picture->planes[0], 4, 4, 4)[2], (std::vector<uint8_t>{50, 191, 25, 63}));
    set_default_deinterlace_method(0);  // below 1: method 1
    auto again = i420_4x4();
    // This call reuses the work picture of the previous one, so its rows must be computed afresh
    // with method 1. Row 2 tells the methods apart: column 0 is 75 here and 50 with method 2.
    EXPECT_EQ(deinterlace_call(again.get(), &hold.work, 9, 0), 0);
    EXPECT_EQ(get_rows(again->planes[0], 4, 4, 4)[2], (std::vector<uint8_t>{75, 255, 30, 127}));
    set_default_deinterlace_method(saved);
}

// These calls return 0 although nothing is filtered, so success alone does not mean that the
// picture was changed.
TEST(Deinterlace, MethodsThatComputeNothingLeaveThePicture) {
    struct Case {
        const char* name;
        int w, h, method;
    };
    const Case cases[] = {
        {"method 3", 4, 4, 3},
        {"field filter on a width not a multiple of 4", 6, 4, 16},
        {"field filter on a height not a multiple of 4", 8, 6, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto picture = make_picture(c.w, c.h, fourcc_i420);
        fill_noise(*picture, 21);
        // Keeps the plane pointers and strides. The later memcmp would notice a picture redirected
        // to the work's planes, even if the samples in its own block were intact.
        const av_picture fields = *picture;
        const auto before = snapshot(*picture);
        work_holder hold;
        hold.work = create_av_picture(c.w, c.h, fourcc_i420);
        fill_noise(*hold.work, 22);  // stale content that must not reach the picture
        EXPECT_EQ(deinterlace_call(picture.get(), &hold.work, c.method, 0), 0);
        EXPECT_TRUE(snapshot(*picture) == before);
        EXPECT_EQ(0, std::memcmp(&fields, picture.get(), sizeof fields));
    }
}

TEST(Deinterlace, Packed422Rows) {
    // Two pixels (four bytes) per row, three rows.
    const rows picture_rows = {{10, 200, 30, 0}, {20, 100, 31, 255}, {90, 0, 1, 255}};
    // Packed rows are blended byte by byte, without regard to which bytes are luma or chroma, so
    // one expected row serves all the packed formats. The first byte is (10 + 20) / 2 = 15, and
    // with three rows (10 + 2 * 20 + 90) / 4 = 35.
    const std::vector<uint8_t> blend = {15, 150, 30, 127};
    const std::vector<uint8_t> blend_three = {35, 100, 23, 191};
    struct Case {
        uint32_t fourcc;
        int method;
        const std::vector<uint8_t>* middle;
    };
    const Case cases[] = {
        {fourcc_yuy2, 1, &blend}, {fourcc_yuy2, 2, &blend_three}, {fourcc_uyvy, 1, &blend},
        {fourcc_hdyc, 2, &blend_three}, {fourcc_yuyv, 0, &blend},
        {fourcc_yuy2, 16, &blend},  // the field filter is for I420; packed rows blend
        {fourcc_uyvy, 3, &blend},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.fourcc << std::dec << " method " << c.method);
        auto picture = make_picture(2, 3, c.fourcc);
        put_rows(picture->planes[0], picture->strides[0], picture_rows);
        work_holder hold;
        ASSERT_EQ(deinterlace_call(picture.get(), &hold.work, c.method, 0), 0);
        const rows expected = {picture_rows[0], *c.middle, picture_rows[2]};
        EXPECT_EQ(get_rows(picture->planes[0], picture->strides[0], 3, 4), expected);
        EXPECT_EQ(picture->planes[1], nullptr);
    }
}

TEST(Deinterlace, HandOverCopiesIntoOwnedPlanesAndPointsAtTheWorkOtherwise) {
    // Owned, with rows wider than the work's: the content is copied into the picture's own block
    // and the picture takes the work's strides.
    std::vector<uint8_t> owned_block(8 * 4 + 2 * 4 * 2);
    av_picture owned{};
    reset_av_picture(&owned);
    owned.planes[0] = owned_block.data();
    // The luma plane takes 8 * 4 = 32 bytes and each chroma plane 4 * 2 = 8, so the planes start
    // at 0, 32 and 40 in a block of 48.
    owned.planes[1] = owned_block.data() + 32;
    owned.planes[2] = owned_block.data() + 40;
    owned.strides[0] = 8;
    owned.strides[1] = 4;
    owned.strides[2] = 4;
    owned.width = 4;
    owned.height = 4;
    owned.fourcc = fourcc_i420;
    owned.owned = 2;  // any value above 0 (the block is the test's; nothing here frees it)
    put_rows(owned.planes[0], 8, luma_4x4);
    put_rows(owned.planes[1], 4, cb_2x2);
    put_rows(owned.planes[2], 4, cr_2x2);
    work_holder hold;
    ASSERT_EQ(deinterlace_call(&owned, &hold.work, 1, 0), 0);
    EXPECT_EQ(owned.planes[0], owned_block.data());
    EXPECT_EQ(owned.planes[2], owned_block.data() + 40);
    // The plane addresses stay but the rows move closer together, so the picture must be read with
    // its new strides from here on.
    EXPECT_EQ(owned.strides[0], 4);
    EXPECT_EQ(owned.strides[1], 2);
    // Strides now equal the row widths, so each plane is contiguous and one memcmp covers it: 4 *
    // 4 luma bytes and 2 * 2 per chroma plane.
    EXPECT_EQ(0, std::memcmp(owned.planes[0], hold.work->planes[0], 16));
    EXPECT_EQ(0, std::memcmp(owned.planes[1], hold.work->planes[1], 4));
    EXPECT_EQ(0, std::memcmp(owned.planes[2], hold.work->planes[2], 4));

    // Not owned: the picture's planes become the work's, its own rows stay as they were.
    std::vector<uint8_t> outside(12 * 3);
    const rows packed = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    put_rows(outside.data(), 12, packed);
    av_picture borrowed{};
    reset_av_picture(&borrowed);
    borrowed.planes[0] = outside.data();
    borrowed.strides[0] = 12;
    borrowed.width = 2;
    borrowed.height = 3;
    borrowed.fourcc = fourcc_yuy2;
    // After the call borrowed points into this work picture, so the holder must outlive every read
    // through borrowed.
    work_holder packed_work;
    ASSERT_EQ(deinterlace_call(&borrowed, &packed_work.work, 1, 0), 0);
    EXPECT_EQ(borrowed.planes[0], packed_work.work->planes[0]);
    EXPECT_EQ(borrowed.strides[0], 4);
    // Only the middle row changes: (1 + 5) / 2 = 3, and likewise 4, 5 and 6.
    EXPECT_EQ(get_rows(borrowed.planes[0], 4, 3, 4), (rows{{1, 2, 3, 4}, {3, 4, 5, 6}, {9, 10, 11, 12}}));
    EXPECT_EQ(get_rows(outside.data(), 12, 3, 4), packed);
}

TEST(Deinterlace, CreatesTheWorkPictureOnceAndKeepsIt) {
    testing::trace_capture trace(3);
    auto picture = make_picture(8, 4, fourcc_yuy2);
    work_holder hold;
    // Method 7 is unknown, and the trace line below shows the method after the fallback, 1, not
    // the one passed in.
    ASSERT_EQ(deinterlace_call(picture.get(), &hold.work, 7, 0), 0);
    ASSERT_NE(hold.work, nullptr);
    EXPECT_EQ(hold.work->width, 8);
    EXPECT_EQ(hold.work->height, 4);
    EXPECT_EQ(hold.work->fourcc, fourcc_yuy2);
    EXPECT_EQ(trace.text(), "deinterlace_call::create_av_picture, method=1, size=8x4\n");
    const av_picture* first = hold.work;
    ASSERT_EQ(deinterlace_call(picture.get(), &hold.work, 2, 0), 0);
    EXPECT_EQ(hold.work, first);
    // The text is unchanged after the second call, so a reused work picture writes no further
    // creation line.
    EXPECT_EQ(trace.text(), "deinterlace_call::create_av_picture, method=1, size=8x4\n");
}

TEST(Deinterlace, FailuresChangeNothing) {
    // The work picture cannot be made: -1001, printed only with flag 0x08.
    av_picture odd{};
    reset_av_picture(&odd);
    odd.width = 8;
    odd.height = 8;
    odd.fourcc = fourcc_yv12;
    for (int flags : {0, deinterlace_print_failures}) {
        work_holder hold;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(deinterlace_call(&odd, &hold.work, 1, flags), deinterlace_no_work_picture);
        // The message goes to standard output, not to the trace, so the capture has to surround
        // the call.
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, flags != 0 ? "deinterlace_call::create_av_picture fail\n" : "");
        EXPECT_EQ(hold.work, nullptr);
    }

    // A format it does not filter: -1; the work picture made on the way is the caller's.
    auto rgb = make_picture(4, 4, fourcc_rv24);
    fill_noise(*rgb, 2);
    const auto rgb_before = snapshot(*rgb);
    work_holder rgb_work;
    EXPECT_EQ(deinterlace_call(rgb.get(), &rgb_work.work, 1, 0), -1);
    EXPECT_TRUE(snapshot(*rgb) == rgb_before);

    // Work pictures and pictures that do not fit.
    struct Case {
        const char* name;
        int w, h;
        uint32_t fourcc;
        // In both plane fields -1 means that no plane is set to null; 0 or more is the index of
        // the plane to clear.
        int null_work_plane;
        int null_picture_plane;
        int picture_stride_0;  // 0: the picture's own
    };
    const Case cases[] = {
        {"narrower work", 4, 8, fourcc_i420, -1, -1, 0},
        {"shorter work", 8, 4, fourcc_i420, -1, -1, 0},
        {"larger work", 16, 16, fourcc_i420, -1, -1, 0},
        {"work of another format", 8, 8, fourcc_yuy2, -1, -1, 0},
        {"work without plane 2", 8, 8, fourcc_i420, 2, -1, 0},
        {"picture without plane 1", 8, 8, fourcc_i420, -1, 1, 0},
        {"owned picture with rows narrower than the work's", 8, 8, fourcc_i420, -1, -1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto picture = make_picture(8, 8, fourcc_i420);
        fill_noise(*picture, 4);
        // A shallow copy that shares the planes with picture. The case can clear a pointer or
        // change a stride here while picture keeps the real values for the snapshot and for its
        // own cleanup.
        av_picture view = *picture;
        if (c.null_picture_plane >= 0) {
            view.planes[c.null_picture_plane] = nullptr;
        }
        if (c.picture_stride_0 != 0) {
            view.strides[0] = c.picture_stride_0;
        }
        const av_picture fields = view;
        const auto before = snapshot(*picture);
        auto work = make_picture(c.w, c.h, c.fourcc);
        fill_noise(*work, 5);
        const auto work_before = snapshot(*work);
        av_picture work_view = *work;
        if (c.null_work_plane >= 0) {
            work_view.planes[c.null_work_plane] = nullptr;
        }
        // A plain pointer and not a work_holder: work_view lives on the stack and its planes
        // belong to work, so nothing may be freed through it.
        av_picture* work_pointer = &work_view;
        EXPECT_EQ(deinterlace_call(&view, &work_pointer, 1, 0), -1);
        EXPECT_EQ(0, std::memcmp(&fields, &view, sizeof view));
        EXPECT_TRUE(snapshot(*picture) == before);
        // The unchanged work shows that a mismatch is found before any row is filtered into it.
        EXPECT_TRUE(snapshot(*work) == work_before);
    }
}

}  // namespace
}  // namespace zorv
