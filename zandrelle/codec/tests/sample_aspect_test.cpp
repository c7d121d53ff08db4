/*
 * Checks find_sample_aspect, which gives the shape of a sample as a ratio, taken from a named
 * picture aspect, a given sample aspect or a display aspect. The result is 1 for samples that are
 * not square, 0 for square ones and -1 when there is no usable answer.
 */
#include "zandrelle/codec/sample_aspect.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(SampleAspect, Table) {
    struct Case {
        int w, h, kind, sar_w, sar_h, display_w, display_h;
        int result, out_w, out_h;
    };
    // Each row fills in only one of the three sources, so the table does not settle which one
    // wins. For 720x576 at 16:9 the exact ratio is 16/9 x 576/720 = 1.422, and 17/12 = 1.417 is
    // the expected approximation.
    const Case cases[] = {
        {720, 576, aspect_16_9, 0, 0, 0, 0, 1, 17, 12},
        {720, 576, aspect_4_3, 0, 0, 0, 0, 1, 16, 15},
        {1440, 1080, aspect_16_9, 0, 0, 0, 0, 1, 16, 12},  // errors 0 at 12 and 15: the smaller wins
        {640, 480, aspect_4_3, 0, 0, 0, 0, 0, 11, 11},
        {1280, 720, aspect_16_9, 0, 0, 0, 0, 0, 11, 11},
        {640, 480, 0, 1, 1, 0, 0, 0, 1, 1},     // a given sample aspect is taken as it is
        {640, 480, 0, 10, 11, 0, 0, 1, 10, 11},
        {720, 480, 0, 0, 0, 16, 9, 1, 19, 16},  // from the display aspect
    };
    for (const auto& c : cases) {
        // The -7 shows whether the outputs are written, which is also required when the result is
        // 0.
        int out_w = -7, out_h = -7;
        EXPECT_EQ(find_sample_aspect(c.w, c.h, c.kind, c.sar_w, c.sar_h, c.display_w, c.display_h, &out_w, &out_h),
                  c.result)
            << c.w << "x" << c.h << " kind " << c.kind;
        EXPECT_EQ(out_w, c.out_w) << c.w << "x" << c.h << " kind " << c.kind;
        EXPECT_EQ(out_h, c.out_h) << c.w << "x" << c.h << " kind " << c.kind;
    }
}

TEST(SampleAspect, NoneCanBeComputed) {
    int out_w = -7, out_h = -7;
    EXPECT_EQ(find_sample_aspect(-1, -1, -1, -1, -1, -1, -1, &out_w, &out_h), -1);
    EXPECT_EQ(find_sample_aspect(640, 0, aspect_16_9, 0, 0, 0, 0, &out_w, &out_h), -1);
    EXPECT_EQ(find_sample_aspect(0, 480, aspect_16_9, 0, 0, 0, 0, &out_w, &out_h), -1);
    EXPECT_EQ(find_sample_aspect(1, 16384, aspect_16_9, 0, 0, 0, 0, &out_w, &out_h), 1);  // wide samples
    EXPECT_EQ(find_sample_aspect(16384, 1, aspect_4_3, 0, 0, 0, 0, &out_w, &out_h), -1);  // below 0.1
    EXPECT_EQ(find_sample_aspect(720, 576, aspect_16_9, 0, 0, 0, 0, nullptr, &out_h), -1);
    EXPECT_EQ(find_sample_aspect(720, 576, 0, 4, 3, 0, 0, &out_w, nullptr), -1);
}

}  // namespace
}  // namespace zorv
