/*
 * Checks that a reset, to a larger size or to 0, leaves nothing of the old samples or positions.
 */
#include "zandrelle/base/pcm_buffer.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

bool all_zero(const pcm_buffer& b) {
    for (unsigned i = 0; i < b.capacity; ++i) {
        if (b.data[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(PcmBuffer, ResetGivesAFreshZeroedBlock) {
    pcm_buffer b(64);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.capacity, 64u);
    EXPECT_TRUE(all_zero(b));
    // Block and bookkeeping are made non-zero first; otherwise a reset that kept any of them would
    // go unnoticed.
    b.data[10] = 0x7F;
    b.fill = 12;
    b.write_position = 12;
    b.read_position = 4;

    b.reset(4096);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_TRUE(all_zero(b));
    EXPECT_EQ(b.fill, 0);
    EXPECT_EQ(b.write_position, 0);
    EXPECT_EQ(b.read_position, 0);

    b.reset(0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
}

}  // namespace
}  // namespace zorv
