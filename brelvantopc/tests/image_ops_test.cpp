/*
 * Checks the layer drawing functions in two forms, plain and Ipp-prefixed, on small tightly packed
 * pixel buffers. A table wraps the copy and blend functions in one call shape with settings that
 * make each act as an opaque copy, so one reference picture serves them all at every placement.
 * Later tests pin exact blend values, colour key clipping and frame outlines, then run both forms
 * on random input and compare them. The last one makes an allocation fail and expects an untouched
 * destination.
 */
#include "brelvantopc/core/image_ops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/ipp/ipp.h"

namespace {

// The source is smaller than the destination both ways, so it can lie wholly inside, hang over an
// edge or miss the canvas. The lower-case and upper-case names differ only in case, so take care
// when editing calls.
constexpr int W = 30, H = 16;  // destination
constexpr int w = 20, h = 12;  // source
constexpr uint8_t kBackground = 0x11;
// Its bytes are 1, 2 and 3, while pattern() never goes below 4, so a colour key draw with it
// leaves out no pixel.
constexpr uint32_t kAbsentKey = 0x010203;  // no source pixel has it

// Values run from 4 to 253, so the cast loses nothing. For example pattern(1, 0, 2) is 4 + 107 =
// 111; the factors make neighbouring columns, rows and channels differ, which exposes a draw that
// is off by one.
uint8_t pattern(int x, int y, int c) { return static_cast<uint8_t>(4 + (x * 7 + y * 13 + c * 50) % 250); }

std::vector<uint8_t> source24() {
    std::vector<uint8_t> s(w * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) s[(y * w + x) * 3 + c] = pattern(x, y, c);
    return s;
}

// Has the same colours as source24(), so with alpha 255 a per-pixel blend can be held against the
// same expected picture.
std::vector<uint8_t> source32(uint8_t alpha) {
    std::vector<uint8_t> s(w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) s[(y * w + x) * 4 + c] = pattern(x, y, c);
            s[(y * w + x) * 4 + 3] = alpha;
        }
    return s;
}

// The destination after an opaque draw at (x, y): what every operation below draws here.
std::vector<uint8_t> expected_copy(int x, int y, bool flipped) {
    std::vector<uint8_t> d(W * H * 3, kBackground);
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i) {
            // Maps a destination pixel back to the source: at x = -10, destination column 0 reads
            // source column 10, and columns whose result is outside 0 to 19 keep the background.
            const int sx = i - x, sy = j - y;
            if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
            // The flip applies to the whole source before clipping, so sy = 0 reads row 11 even
            // when part of the layer is off the canvas.
            const int row = flipped ? h - 1 - sy : sy;
            for (int c = 0; c < 3; ++c) d[(j * W + i) * 3 + c] = pattern(sx, row, c);
        }
    return d;
}

int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // No two bytes differ by more than 255, so 256 makes a size mismatch fail whatever the
    // tolerance.
    if (a.size() != b.size()) return 256;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    return largest;
}

using draw = std::function<int(uint8_t* dst, const uint8_t* src, int x, int y)>;

// One drawing function with its sizes and extra arguments already bound, plus what the placement
// test must expect of it.
struct operation {
    std::string name;
    draw run;
    bool uses_bgra;
    bool flipped;
    int tolerance;     // against the opaque copy
    int empty_result;  // when the clipped region is empty
};

std::vector<operation> operations() {
    // Covers the whole canvas, so the colour key functions are clipped by the canvas alone, like
    // the others.
    const ImageRect whole{0, 0, W, H};
    return {
        {"CopyLayer", [](uint8_t* d, const uint8_t* s, int x, int y) { return CopyLayer(d, W, H, s, w, h, x, y); }, false, false, 0, 0},
        {"IppCopyLayer", [](uint8_t* d, const uint8_t* s, int x, int y) { return IppCopyLayer(d, W, H, s, w, h, x, y); }, false, false, 0, 0},
        {"CopyLayerFlipped", [](uint8_t* d, const uint8_t* s, int x, int y) { return CopyLayerFlipped(d, W, H, s, w, h, x, y); }, false, true, 0, 0},
        {"IppCopyLayerFlipped", [](uint8_t* d, const uint8_t* s, int x, int y) { return IppCopyLayerFlipped(d, W, H, s, w, h, x, y); }, false, true, 0, 0},
        {"BlendConstAlpha", [](uint8_t* d, const uint8_t* s, int x, int y) { return BlendConstAlpha(d, W, H, s, w, h, x, y, 255); }, false, false, 0, 0},
        {"IppBlendConstAlpha", [](uint8_t* d, const uint8_t* s, int x, int y) { return IppBlendConstAlpha(d, W, H, s, w, h, x, y, 255); }, false, false, 2, 0},
        {"BlendAlpha", [](uint8_t* d, const uint8_t* s, int x, int y) { return BlendAlpha(d, W, H, s, w, h, x, y); }, true, false, 0, 0},
        {"IppBlendAlpha", [](uint8_t* d, const uint8_t* s, int x, int y) { return IppBlendAlpha(d, W, H, s, w, h, x, y); }, true, false, 2, -1},
        {"BlendColorKey", [whole](uint8_t* d, const uint8_t* s, int x, int y) { return BlendColorKey(d, W, H, s, w, h, x, y, whole, kAbsentKey); }, false, false, 0, -1},
        {"IppBlendColorKey", [whole](uint8_t* d, const uint8_t* s, int x, int y) { return IppBlendColorKey(d, W, H, s, w, h, x, y, whole, kAbsentKey); }, false, false, 0, -1},
    };
}

TEST(ImageOps, ClippingTableOverEveryOperation) {
    struct placement {
        int x, y;
        bool refused;
        bool empty;
    };
    // The limits are not symmetric. Starting exactly at W or H is an empty draw, and one pixel
    // further is refused with -1, but lying far off the left side, as at -w - 5, still counts as
    // empty.
    const placement placements[] = {
        {5, 3, false, false},   {-10, 0, false, false}, {0, -5, false, false}, {25, 10, false, false},
        {-10, -5, false, false}, {W, 0, false, true},   {0, H, false, true},   {W + 1, 0, true, true},
        {0, H + 1, true, true}, {-w, 0, false, true},   {0, -h, false, true},  {-w - 5, 2, false, true},
    };
    const std::vector<uint8_t> s24 = source24(), s32 = source32(255);
    for (const operation& op : operations()) {
        const uint8_t* src = op.uses_bgra ? s32.data() : s24.data();
        for (const placement& p : placements) {
            SCOPED_TRACE(op.name + " at " + std::to_string(p.x) + "," + std::to_string(p.y));
            std::vector<uint8_t> dst(W * H * 3, kBackground);
            const int result = op.run(dst.data(), src, p.x, p.y);
            const std::vector<uint8_t> untouched(W * H * 3, kBackground);
            if (p.refused) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(dst, untouched);
            } else if (p.empty) {
                // The functions disagree on an empty region: some report 0 and others -1, so the
                // expected code comes from the table. In both cases nothing may be drawn.
                EXPECT_EQ(result, op.empty_result);
                EXPECT_EQ(dst, untouched);
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_LE(largest_difference(dst, expected_copy(p.x, p.y, op.flipped)), op.tolerance);
            }
        }
        std::vector<uint8_t> dst(W * H * 3, kBackground);
        EXPECT_EQ(op.run(nullptr, src, 0, 0), -1) << op.name;
        EXPECT_EQ(op.run(dst.data(), nullptr, 0, 0), -1) << op.name;
    }
}

TEST(ImageOps, MinusTenCopiesFromSourceColumnTen) {
    std::vector<uint8_t> dst(100 * 1 * 3, 0), src(50 * 3);
    for (int i = 0; i < 50; ++i) src[i * 3] = static_cast<uint8_t>(i);
    ASSERT_EQ(CopyLayer(dst.data(), 100, 1, src.data(), 50, 1, -10, 0), 0);
    // Fifty source columns shifted left by ten leave columns 10 to 49, which fill destination
    // columns 0 to 39. Column 40 is the first one that must stay untouched.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(dst[i * 3], i + 10);
    EXPECT_EQ(dst[40 * 3], 0);
}

TEST(ImageOps, BlendValues) {
    const uint8_t layer[3] = {200, 100, 0};
    for (bool ipp : {false, true}) {
        SCOPED_TRACE(ipp ? "ipp" : "plain");
        uint8_t canvas[3] = {0, 0, 255};
        ASSERT_EQ((ipp ? IppBlendConstAlpha : BlendConstAlpha)(canvas, 1, 1, layer, 1, 1, 0, 0, 128), 0);
        // With weight 128 of 255, 200 becomes about 100.4 and 100 about 50.2, while the canvas
        // value 255 keeps 127 of 255. The plain form must match these whole numbers exactly.
        const int expected[3] = {100, 50, 127};
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(canvas[c], expected[c], ipp ? 2 : 0);

        // Per-pixel alpha: 0 leaves the destination, 255 replaces it, 128 mixes.
        const uint8_t pixels[3][4] = {{10, 20, 30, 0}, {10, 20, 30, 255}, {200, 100, 0, 128}};
        const uint8_t after[3][3] = {{90, 90, 90}, {10, 20, 30}, {100, 50, 127}};
        for (int k = 0; k < 3; ++k) {
            uint8_t d[3] = {90, 90, 90};
            // The mixing case starts from the same canvas as the constant alpha check above, so it
            // must give the same 100, 50, 127.
            if (k == 2) d[0] = 0, d[1] = 0, d[2] = 255;
            ASSERT_EQ((ipp ? IppBlendAlpha : BlendAlpha)(d, 1, 1, pixels[k], 1, 1, 0, 0), 0);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(d[c], after[k][c], ipp ? 2 : 0) << k;
        }

        // A white key leaves white source pixels out.
        const uint8_t row[6] = {255, 255, 255, 1, 2, 3};
        uint8_t d[6] = {7, 7, 7, 7, 7, 7};
        ASSERT_EQ((ipp ? IppBlendColorKey : BlendColorKey)(d, 2, 1, row, 2, 1, 0, 0, ImageRect{0, 0, 2, 1}, 0xFFFFFF), 0);
        EXPECT_EQ(std::vector<uint8_t>(d, d + 6), (std::vector<uint8_t>{7, 7, 7, 1, 2, 3}));
    }
    uint8_t canvas[3] = {0, 0, 255};
    // Alpha 0 is reported as -1, not as a successful draw that changes nothing, and the canvas
    // keeps its value.
    EXPECT_EQ(BlendConstAlpha(canvas, 1, 1, layer, 1, 1, 0, 0, 0), -1);
    EXPECT_EQ(canvas[2], 255);
    EXPECT_EQ(BlendConstAlpha(canvas, 1, 1, layer, 1, 1, 2, 0, 0), -1);  // refused before the alpha check
}

TEST(ImageOps, ColorKeyClipsToItsRectangle) {
    const std::vector<uint8_t> s = source24();
    for (bool ipp : {false, true}) {
        std::vector<uint8_t> dst(W * H * 3, kBackground);
        // The left edge is off the canvas, so the visible part is columns 0 to 11 and rows 4 to 8;
        // right and bottom are exclusive. The layer at (-5, 2) covers all of it.
        const ImageRect clip{-3, 4, 12, 9};
        ASSERT_EQ((ipp ? IppBlendColorKey : BlendColorKey)(dst.data(), W, H, s.data(), w, h, -5, 2, clip, kAbsentKey), 0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool inside = x >= 0 && x < 12 && y >= 4 && y < 9;
                // The layer's offset is undone here: destination (0, 4) shows source pixel (5, 2).
                const uint8_t want = inside ? pattern(x + 5, y - 2, 0) : kBackground;
                ASSERT_EQ(dst[(y * W + x) * 3], want) << x << "," << y << (ipp ? " ipp" : "");
            }
        // The layer ends at column 20 and the clip starts at 25, so they do not meet, which these
        // functions report as -1.
        EXPECT_EQ((ipp ? IppBlendColorKey : BlendColorKey)(dst.data(), W, H, s.data(), w, h, 0, 0, ImageRect{25, 0, 28, 5}, 0), -1);
    }
}

TEST(ImageOps, FramesInBothForms) {
    // Includes frames that cross the canvas edges and one that starts just past the right edge;
    // even that one must return 0.
    const ImageRect frames[] = {{0, 0, W, H}, {-5, -5, 10, 10}, {5, 5, W + 5, H + 5}, {3, 4, 20, 12}, {W, 0, W + 4, 4}};
    for (const ImageRect& f : frames) {
        std::vector<uint8_t> plain(W * H * 3, 0), ipp(W * H * 3, 0);
        ASSERT_EQ(DrawFrame(plain.data(), W, H, f), 0);
        ASSERT_EQ(IppDrawFrame(ipp.data(), W, H, f), 0);
        EXPECT_EQ(plain, ipp) << f.left << "," << f.top;
    }
    std::vector<uint8_t> d(W * H * 3, 0);
    DrawFrame(d.data(), W, H, ImageRect{0, 0, W, H});
    auto white = [&](int x, int y) { return d[(y * W + x) * 3] == 255 && d[(y * W + x) * 3 + 2] == 255; };
    // Right and bottom are exclusive, so the last line drawn is at W - 1 and H - 1. The pixel at
    // (1, 1) staying dark shows the frame is one pixel thick.
    EXPECT_TRUE(white(0, 0) && white(W - 1, 0) && white(0, H - 1) && white(W - 1, H - 1));
    EXPECT_TRUE(white(7, 0) && white(0, 7) && white(W - 1, 7) && white(7, H - 1));
    EXPECT_FALSE(white(1, 1));
    EXPECT_EQ(DrawFrame(nullptr, W, H, ImageRect{0, 0, 1, 1}), -1);
}

// Random layers, random alpha: copies, keys and frames agree exactly between the two forms, blends
// within 2.
TEST(ImageOps, FormsAgree) {
    // A fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> canvas(W * H * 3), layer(w * h * 3), layer32(w * h * 4);
        for (auto& b : canvas) b = static_cast<uint8_t>(random());
        // Gives just 0, 85, 170 or 255. As 85 is 0x55, about one pixel in 64 matches the key
        // 0x555555 used below, enough to exercise the skipping.
        for (auto& b : layer) b = static_cast<uint8_t>(random() % 4 * 85);  // keys occur
        for (auto& b : layer32) b = static_cast<uint8_t>(random());
        // x runs from -15 to 24 and y from -8 to 15, so the layer always overlaps the canvas by at
        // least a few pixels, though the random clip can still miss it.
        const int x = static_cast<int>(random() % 40) - 15, y = static_cast<int>(random() % 24) - 8;
        // Runs from 1 to 254, which leaves out the refused 0 and the fully opaque 255.
        const int alpha = 1 + static_cast<int>(random() % 254);
        const ImageRect clip{static_cast<int>(random() % 10), 0, 20 + static_cast<int>(random() % 10), H};
        auto both = [&](auto plain, auto ipp, const std::vector<uint8_t>& src, int tolerance, auto... extra) {
            std::vector<uint8_t> a = canvas, b = canvas;
            const int ra = plain(a.data(), W, H, src.data(), w, h, x, y, extra...);
            const int rb = ipp(b.data(), W, H, src.data(), w, h, x, y, extra...);
            // Pixels are compared only when both forms report success; a clip that misses the
            // layer gives -1 and there is nothing to compare.
            if (ra == 0 && rb == 0) {
                EXPECT_LE(largest_difference(a, b), tolerance) << round;
            }
        };
        both(CopyLayer, IppCopyLayer, layer, 0);
        both(CopyLayerFlipped, IppCopyLayerFlipped, layer, 0);
        both(BlendColorKey, IppBlendColorKey, layer, 0, clip, 0x555555u);
        both(BlendConstAlpha, IppBlendConstAlpha, layer, 2, alpha);
        both(BlendAlpha, IppBlendAlpha, layer32, 2);
    }
}

TEST(ImageOps, IppBlendAlphaWithoutItsTemporaryRefuses) {
    const std::vector<uint8_t> s = source32(128);
    std::vector<uint8_t> dst(W * H * 3, kBackground);
    ipp_fail_next_allocations(1);
    EXPECT_EQ(IppBlendAlpha(dst.data(), W, H, s.data(), w, h, 0, 0), -1);
    // Clears the forced failure so that it cannot reach a later test. The check above is an
    // EXPECT, so this line runs even when that check fails.
    ipp_fail_next_allocations(0);
    EXPECT_EQ(dst, std::vector<uint8_t>(W * H * 3, kBackground));
}

}  // namespace
