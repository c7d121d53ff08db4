/*
 * Checks how picture records are laid out, freed, reset and cloned. A created picture is a heap
 * record plus one zeroed block that holds its planes, and the owned and single_block flags tell
 * release_av_picture what to free. Release empties the record but leaves the record's own memory
 * to the caller, so heap records need a release followed by std::free, while records on the stack
 * need the release only. The clone tests build sources with the same create call, fill them with a
 * pattern and compare the bytes in the copy.
 */
#include "zandrelle/codec/av_picture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace zorv {
namespace {

// A picture record from create_av_picture, released and freed at the end of the scope.
struct picture_deleter {
    // The order matters: the release reads the plane pointers and flags out of the record, so the
    // record's memory can go only afterwards. unique_ptr skips the deleter for null, so a refused
    // creation needs no check here.
    void operator()(av_picture* p) const {
        release_av_picture(p);
        std::free(p);
    }
};
using picture_ptr = std::unique_ptr<av_picture, picture_deleter>;

picture_ptr make(int w, int h, uint32_t fourcc) { return picture_ptr(create_av_picture(w, h, fourcc)); }

// Byte i is i * 7 + seed modulo 256. Since 7 is odd, the values repeat only after 256 bytes, and
// planes filled with different seeds differ at every index, so a copy that mixes up two planes
// fails the comparison.
void fill_pattern(uint8_t* p, size_t n, int seed) {
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(seed));
    }
}

TEST(CreateAvPicture, LayoutPerFourcc) {
    struct Case {
        uint32_t fourcc;
        int w, h;
        int strides[4];
        // Bytes of all planes together, without the spare room that follows them.
        size_t block;
        size_t plane1, plane2;  // offsets from plane 0; 0 when the plane is null
    };
    // For I420 the chroma stride is half the width rounded down (641 gives 320), and each chroma
    // plane takes height * stride / 2 bytes. An odd height therefore ends in half a row: 241 * 160
    // / 2 = 19280 bytes, or 120.5 rows of 160.
    const Case cases[] = {
        {fourcc_i420, 640, 480, {640, 320, 320, 0}, 460800, 307200, 384000},
        {fourcc_i420, 641, 480, {641, 320, 320, 0}, 641 * 480 + 480 * 320, 641 * 480, 641 * 480 + 480 * 320 / 2},
        {fourcc_i420, 320, 241, {320, 160, 160, 0}, 320 * 241 + 241 * 160, 320 * 241, 320 * 241 + 241 * 160 / 2},
        {fourcc_rv32, 320, 240, {1280, 0, 0, 0}, 307200, 0, 0},
        {fourcc_rv24, 321, 240, {963, 0, 0, 0}, 321 * 3 * 240, 0, 0},
        {fourcc_iyu2, 320, 240, {960, 0, 0, 0}, 230400, 0, 0},
        {fourcc_yuy2, 1280, 720, {2560, 0, 0, 0}, 1843200, 0, 0},
        {fourcc_yuyv, 2, 2, {4, 0, 0, 0}, 8, 0, 0},
        {fourcc_uyvy, 16, 9, {32, 0, 0, 0}, 288, 0, 0},
        {fourcc_hdyc, 16, 9, {32, 0, 0, 0}, 288, 0, 0},
        {fourcc_rv56, 16, 9, {32, 0, 0, 0}, 288, 0, 0},
    };
    for (const auto& c : cases) {
        auto p = make(c.w, c.h, c.fourcc);
        ASSERT_NE(p, nullptr) << c.w << "x" << c.h;
        EXPECT_EQ(p->width, c.w);
        EXPECT_EQ(p->height, c.h);
        EXPECT_EQ(p->fourcc, c.fourcc);
        EXPECT_EQ(p->format, -1);
        EXPECT_EQ(p->owned, 1);
        EXPECT_EQ(p->single_block, 1);
        EXPECT_EQ(p->stamp, 0);
        EXPECT_EQ(p->user, 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(p->strides[i], c.strides[i]) << "plane " << i << " of " << c.w << "x" << c.h;
        }
        EXPECT_EQ(p->planes[3], nullptr);
        // A non-zero offset marks the planar cases; packed pictures must leave planes 1 and 2
        // null.
        if (c.plane1 != 0) {
            EXPECT_EQ(static_cast<size_t>(p->planes[1] - p->planes[0]), c.plane1);
            EXPECT_EQ(static_cast<size_t>(p->planes[2] - p->planes[0]), c.plane2);
        } else {
            EXPECT_EQ(p->planes[1], nullptr);
            EXPECT_EQ(p->planes[2], nullptr);
        }
        // The whole block is there (AddressSanitizer) and zeroed.
        size_t nonzero = 0;
        // Counting first gives one failure per picture instead of one for each bad byte, which
        // could be 1843200 for the largest case.
        for (size_t i = 0; i < c.block; ++i) {
            nonzero += p->planes[0][i] != 0;
        }
        EXPECT_EQ(nonzero, 0u) << c.w << "x" << c.h;
    }
}

// The converter's scaler reads a few bytes past a packed picture's last pixel (it crashed on a
// 1280 x 720 RV24 canvas whose block ended at a page): the block has room for that, zeroed.
// Under AddressSanitizer a block without it fails here.
TEST(CreateAvPicture, PackedBlocksLeaveRoomPastTheLastPixel) {
    const std::pair<int, int> sizes[] = {{1280, 720}, {720, 405}, {3, 1}};
    for (auto [w, h] : sizes) {
        for (uint32_t fourcc : {ZORV_FOURCC('R', 'V', '2', '4'), ZORV_FOURCC('Y', 'U', 'Y', '2')}) {
            picture_ptr p = make(w, h, fourcc);
            ASSERT_NE(p, nullptr);
            const size_t size = static_cast<size_t>(p->strides[0]) * static_cast<size_t>(h);
            // The volatile read keeps the compiler from dropping or merging the accesses, so
            // AddressSanitizer sees every one.
            const volatile uint8_t* past = p->planes[0] + size;
            // Sixteen bytes add up to 4080 at most, so the sum cannot overflow and is 0 only when
            // all of them are 0.
            int sum = 0;
            for (int k = 0; k < 16; ++k) sum += past[k];
            EXPECT_EQ(sum, 0) << w << "x" << h;
        }
    }
}

TEST(CreateAvPicture, RefusesUnknownFormatsAndBadSizes) {
    struct Case {
        const char* name;
        int w, h;
        uint32_t fourcc;
    };
    // The two cases just past max_picture_side keep the other side at 2, so the byte count stays
    // small and the side itself has to be the reason for refusal. In the last case 46341 * 46341 =
    // 2147488281 already exceeds a signed 32-bit int, and four times that wraps to 18532 in 32
    // bits, a small size that an allocation would happily satisfy.
    const Case cases[] = {
        {"YV12", 640, 480, fourcc_yv12},
        {"R565 (conversion only)", 640, 480, fourcc_r565},
        {"no format", 640, 480, static_cast<uint32_t>(-1)},
        {"width 0", 0, 480, fourcc_i420},
        {"height 0", 640, 0, fourcc_yuy2},
        {"negative width", -640, 480, fourcc_rv24},
        {"negative both", -2, -2, fourcc_rv32},
        {"too wide", max_picture_side + 1, 2, fourcc_rv32},
        {"too high", 2, max_picture_side + 1, fourcc_i420},
        {"32-bit overflow of 4 x w x h", 46341, 46341, fourcc_rv32},
    };
    for (const auto& c : cases) {
        av_picture* p = create_av_picture(c.w, c.h, c.fourcc);
        EXPECT_EQ(p, nullptr) << c.name;
        std::free(p);
    }
}

TEST(ReleaseAvPicture, FreesOnlyWhatThePictureOwns) {
    // Not owned: the planes are on the stack, so a free would be reported; the record is reset.
    uint8_t outside[16] = {};
    av_picture borrowed{};
    borrowed.planes[0] = outside;
    borrowed.strides[0] = 16;
    borrowed.width = 8;
    borrowed.owned = 0;
    EXPECT_EQ(release_av_picture(&borrowed), &borrowed);
    EXPECT_EQ(borrowed.planes[0], nullptr);
    EXPECT_EQ(borrowed.width, 0);
    EXPECT_EQ(borrowed.fourcc, static_cast<uint32_t>(-1));

    // Owned planes in separate blocks: each one is freed (LeakSanitizer reports a miss).
    av_picture separate{};
    // With single_block at 0 every plane is its own allocation. Plane 3 stays null from the value
    // initialization.
    for (int i = 0; i < 3; ++i) {
        separate.planes[i] = static_cast<uint8_t*>(std::malloc(32));
    }
    separate.owned = 1;
    separate.single_block = 0;
    release_av_picture(&separate);
    EXPECT_EQ(separate.planes[1], nullptr);

    // One block: plane 0 only (planes 1 and 2 point into it).
    av_picture* single = create_av_picture(64, 64, fourcc_i420);
    ASSERT_NE(single, nullptr);
    release_av_picture(single);
    // The record is still readable here because the release frees only the pixel block; owned
    // drops to 0, so the record no longer claims it.
    EXPECT_EQ(single->owned, 0);
    std::free(single);

    EXPECT_EQ(release_av_picture(nullptr), nullptr);
}

TEST(ResetAvPicture, ClearsEveryField) {
    av_picture p;
    // Every field starts as non-zero junk, so one that the reset skips shows up below. The plane
    // pointers are junk too, which means a reset must overwrite them without following or freeing
    // them.
    std::memset(&p, 0x33, sizeof p);
    EXPECT_EQ(reset_av_picture(&p), &p);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.planes[i], nullptr);
        EXPECT_EQ(p.strides[i], 0);
    }
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.height, 0);
    EXPECT_EQ(p.fourcc, 0xFFFFFFFFu);
    EXPECT_EQ(p.format, -1);
    EXPECT_EQ(p.owned, 0);
    EXPECT_EQ(p.single_block, 0);
    EXPECT_EQ(p.stamp, 0);
    EXPECT_EQ(p.user, 0);
    EXPECT_EQ(reset_av_picture(nullptr), nullptr);
}

TEST(CloneAvPicture, CopiesTheRowsAskedFor) {
    struct Case {
        uint32_t fourcc;
        int w, h, rows;
        int expected_rows;
    };
    // Row counts of 10 and 11 cover a partial copy with even and odd heights, where the chroma
    // planes move closer to plane 0 than they are in the source.
    const Case cases[] = {
        {fourcc_i420, 64, 48, 48, 48}, {fourcc_i420, 64, 48, 10, 10}, {fourcc_i420, 64, 48, 11, 11},
        {fourcc_uyvy, 32, 16, 10, 10}, {fourcc_rv24, 30, 20, 20, 20},  {fourcc_rv32, 8, 8, 8, 8},
        {fourcc_yuy2, 32, 16, 100, 16},  // never more rows than the source has
        {fourcc_i420, 64, 48, 1000, 48},
    };
    for (const auto& c : cases) {
        auto source = make(c.w, c.h, c.fourcc);
        ASSERT_NE(source, nullptr);
        const bool planar = c.fourcc == fourcc_i420;
        const size_t luma = static_cast<size_t>(source->strides[0]) * static_cast<size_t>(c.h);
        // Multiplying before halving keeps the half row of an odd height, matching the layout that
        // creation uses.
        const size_t chroma = planar ? static_cast<size_t>(c.h) * static_cast<size_t>(source->strides[1]) / 2 : 0;
        fill_pattern(source->planes[0], luma, 1);
        if (planar) {
            fill_pattern(source->planes[1], chroma, 2);
            fill_pattern(source->planes[2], chroma, 3);
        }
        // These differ from the 0, 0 and -1 that a new picture carries, so the checks below prove
        // that the values were copied.
        source->stamp = 123456;
        source->user = 9;
        source->format = 4;

        // Left uninitialized on purpose: the clone has to treat the destination as raw memory, and
        // releasing its old contents would free junk pointers.
        av_picture copy;
        ASSERT_EQ(clone_av_picture(&copy, source.get(), c.rows, 1), 0);
        EXPECT_EQ(copy.height, c.expected_rows);
        EXPECT_EQ(copy.width, c.w);
        EXPECT_EQ(copy.fourcc, c.fourcc);
        EXPECT_EQ(copy.stamp, 123456);
        EXPECT_EQ(copy.user, 9);
        EXPECT_EQ(copy.format, 4);
        EXPECT_EQ(copy.owned, 1);
        EXPECT_EQ(copy.single_block, 1);
        EXPECT_EQ(copy.strides[0], source->strides[0]);
        const size_t r = static_cast<size_t>(c.expected_rows);
        // One comparison can span all rows because the copy keeps the source's stride.
        EXPECT_EQ(std::memcmp(copy.planes[0], source->planes[0], r * static_cast<size_t>(copy.strides[0])), 0);
        if (planar) {
            // For 11 rows of the 64-wide I420 source this is 11 * 32 / 2 = 176 bytes, so plane 1
            // starts at 11 * 64 = 704 and plane 2 at 880.
            const size_t chroma_bytes = r * static_cast<size_t>(copy.strides[1]) / 2;
            EXPECT_EQ(copy.planes[1], copy.planes[0] + r * static_cast<size_t>(copy.strides[0]));
            EXPECT_EQ(copy.planes[2], copy.planes[1] + chroma_bytes);
            EXPECT_EQ(std::memcmp(copy.planes[1], source->planes[1], chroma_bytes), 0);
            EXPECT_EQ(std::memcmp(copy.planes[2], source->planes[2], chroma_bytes), 0);
        } else {
            EXPECT_EQ(copy.planes[1], nullptr);
        }
        release_av_picture(&copy);
    }
}

// A null destination gives -1 and a source that cannot be cloned gives -2. A null source or a row
// count of zero or less counts as success with an emptied destination. No call here leaves a block
// in copy, so it can be reused without a release.
TEST(CloneAvPicture, ResultCodes) {
    auto source = make(16, 16, fourcc_rv56);
    av_picture copy;
    EXPECT_EQ(clone_av_picture(nullptr, source.get(), 4, 1), -1);
    EXPECT_EQ(clone_av_picture(&copy, source.get(), 4, 1), -2);  // RV56 is not cloned
    EXPECT_EQ(copy.planes[0], nullptr);

    auto yuy2 = make(16, 16, fourcc_yuy2);
    EXPECT_EQ(clone_av_picture(&copy, nullptr, 4, 1), 0);
    EXPECT_EQ(copy.fourcc, static_cast<uint32_t>(-1));
    EXPECT_EQ(clone_av_picture(&copy, yuy2.get(), 0, 1), 0);
    EXPECT_EQ(clone_av_picture(&copy, yuy2.get(), -3, 1), 0);
    EXPECT_EQ(copy.planes[0], nullptr);

    // A shallow copy that shares its planes with yuy2 and also says it owns them. It must not be
    // released, since yuy2 frees that block at the end of the scope.
    av_picture no_stride = *yuy2;
    no_stride.strides[0] = 0;
    EXPECT_EQ(clone_av_picture(&copy, &no_stride, 4, 1), -2);  // size 0
    // Four rows of -32 make -128 bytes, which would turn into a huge count if converted to size_t.
    no_stride.strides[0] = -32;
    EXPECT_EQ(clone_av_picture(&copy, &no_stride, 4, 1), -2);
}

}  // namespace
}  // namespace zorv
