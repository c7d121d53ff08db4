/*
 * Checks init_pcm_frame, which clears a frame of words, allocates a block and stores its address
 * and length in the frame; the caller frees the block.
 */
#include "zandrelle/codec/pcm_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorv {
namespace {

TEST(PcmFrame, InitClearsTheWordsAndAllocatesTheBlock) {
    zorv_word frame[PCM_FRAME_WORDS];
    for (auto& w : frame) {
        w = 77;
    }
    void* data = init_pcm_frame(frame, 4096);
    ASSERT_NE(data, nullptr);
    for (int w = PCM_FRAME_CHANNELS; w <= PCM_FRAME_SPARE_2; ++w) {
        EXPECT_EQ(frame[w], 0) << w;
    }
    EXPECT_EQ(frame[PCM_FRAME_LENGTH], 4096);
    EXPECT_EQ(reinterpret_cast<void*>(frame[PCM_FRAME_DATA]), data);
    static_cast<uint8_t*>(data)[4095] = 1;  // the block has the size asked for
    std::free(data);

    // The frame still holds the freed address here, so a length of 0 has to overwrite the data
    // word too.
    EXPECT_EQ(init_pcm_frame(frame, 0), nullptr);
    EXPECT_EQ(frame[PCM_FRAME_DATA], 0);
    EXPECT_EQ(frame[PCM_FRAME_LENGTH], 0);
}

TEST(PcmFrame, NullFrameReportsFailure) { EXPECT_EQ(init_pcm_frame(nullptr, 4096), nullptr); }

}  // namespace
}  // namespace zorv
