// A packer whose mode change fails for want of memory: the program replaces the global allocator so
// that a chosen allocation throws std::bad_alloc. Kept in an executable of its own, so that no other
// test runs on the replaced allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "zandrelle/stream/any_packer.h"
#include "zandrelle/stream/rtmp_packer.h"
#include "zandrelle/stream/rtp_packer.h"

namespace {

// Allocations on this thread before one throws; -1: none throws.
thread_local int allocations_before_failure = -1;

}  // namespace

void* operator new(std::size_t size) {
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) {
        --allocations_before_failure;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zorv {
namespace {

TEST(AnyPackerCreate, AFailedModeChangeLeavesNoStateOfTheOldMode) {
    struct row {
        int from;
        int to;
    };
    for (const row r : {row{ZORV_PACKER_RTMP, ZORV_PACKER_RTP}, row{ZORV_PACKER_RTP, ZORV_PACKER_RTMP}}) {
        SCOPED_TRACE(r.to);
        any_packer packer;
        ASSERT_EQ(packer.create(r.from, 1, 0, nullptr), 0);
        ASSERT_TRUE(packer.created());
        allocations_before_failure = 0;  // the new mode's state
        EXPECT_THROW(packer.create(r.to, 1, 0, nullptr), std::bad_alloc);
        allocations_before_failure = -1;
        EXPECT_EQ(packer.mode(), r.to);
        EXPECT_FALSE(packer.created());
        EXPECT_EQ(packer.rtmp_state(), nullptr);
        EXPECT_EQ(packer.rtp_state(), nullptr);
        const uint8_t frame[16] = {0, 0, 0, 1, 0x65};
        EXPECT_EQ(packer.write(frame, sizeof frame, 0, 2, STREAM_TYPE_H264, 1, 0, 0, nullptr), -1);
        EXPECT_EQ(packer.write_rtmp(nullptr), -1);
        EXPECT_EQ(packer.set_option(1, 1, 0), -1);
        // A later create of the mode works.
        ASSERT_EQ(packer.create(r.to, 1, 0, nullptr), 0);
        EXPECT_TRUE(packer.created());
        EXPECT_NE(r.to == ZORV_PACKER_RTP ? static_cast<void*>(packer.rtp_state())
                                          : static_cast<void*>(packer.rtmp_state()),
                  nullptr);
    }
}

}  // namespace
}  // namespace zorv
