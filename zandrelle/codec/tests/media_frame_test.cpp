/*
 * Checks the life of a media_frame through reset, clone, copy and release. The cases turn on who
 * owns the payload: a clone gets a block of its own and is released by itself, while a copy points
 * into the source's block, so only one of those two may be released.
 */
#include "zandrelle/codec/media_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace zorv {
namespace {

// Only the bytes from offset on are written, as 1, 2, 3 and so on. Those before it stay
// uninitialised, so comparisons have to start at offset. pts (90000) and dts (86400) differ so
// that a mix-up shows.
media_frame frame_with_payload(int offset, unsigned size) {
    media_frame f;
    reset_media_frame(&f);
    f.payload = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(offset) + size));
    for (unsigned i = 0; i < size; ++i) {
        f.payload[offset + static_cast<int>(i)] = static_cast<uint8_t>(i + 1);
    }
    f.offset = offset;
    f.size = size;
    f.media_type = 2;
    f.stream_type = STREAM_TYPE_H264;
    f.key = 1;
    f.pts = 90 * 1000;
    f.dts = 90 * 960;
    return f;
}

TEST(MediaFrame, ResetLeavesOnlyTheTimescale) {
    media_frame f;
    // A nonzero fill makes a checked field that reset leaves alone show up.
    std::memset(&f, 0x5C, sizeof f);
    EXPECT_EQ(reset_media_frame(&f), &f);
    EXPECT_EQ(f.timescale, 90u);
    EXPECT_EQ(f.payload, nullptr);
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.pts, 0);
    EXPECT_EQ(f.dts, 0);
    EXPECT_EQ(f.packer_stamp, 0);
    EXPECT_EQ(f.extra, nullptr);
    EXPECT_EQ(reset_media_frame(nullptr), nullptr);
}

TEST(MediaFrame, CloneWithPadGetsItsOwnBlock) {
    media_frame source = frame_with_payload(32, 100);
    char marker = 'x';
    source.extra = &marker;
    media_frame clone;
    ASSERT_EQ(clone_media_frame(&clone, &source, 8), 0);
    ASSERT_NE(clone.payload, nullptr);
    EXPECT_NE(clone.payload, source.payload);
    EXPECT_EQ(clone.extra, nullptr);
    EXPECT_EQ(clone.offset, 32);
    EXPECT_EQ(clone.size, 100u);
    EXPECT_EQ(clone.pts, source.pts);
    EXPECT_EQ(clone.dts, source.dts);
    EXPECT_EQ(clone.key, 1);
    EXPECT_EQ(std::memcmp(clone.payload + 32, source.payload + 32, 100), 0);
    for (int i = 132; i < 140; ++i) {  // the 140-byte block ends with 8 zero bytes
        EXPECT_EQ(clone.payload[i], 0) << i;
    }
    release_media_frame(&clone);
    EXPECT_EQ(clone.payload, nullptr);
    EXPECT_EQ(clone.timescale, 90u);
    // extra points at a local variable, so it is taken out before the release.
    source.extra = nullptr;
    release_media_frame(&source);
}

TEST(MediaFrame, CopyIsAViewAndCloneOfNoPayloadHasNone) {
    media_frame source = frame_with_payload(0, 4);
    media_frame view;
    copy_media_frame(&view, &source);
    EXPECT_EQ(view.payload, source.payload);
    // From here on view.payload dangles: view must be neither read through nor released.
    release_media_frame(&source);

    media_frame empty;
    reset_media_frame(&empty);
    empty.size = 0;
    media_frame clone;
    EXPECT_EQ(clone_media_frame(&clone, &empty, 8), 0);
    EXPECT_EQ(clone.payload, nullptr);
    release_media_frame(nullptr);  // ignored
}

}  // namespace
}  // namespace zorv
