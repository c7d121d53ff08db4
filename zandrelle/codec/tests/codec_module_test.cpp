/*
 * Checks codec registration twice: on the library's own lists, filled at load, and on a list built
 * by hand. The second test passes its own head pointer, so the shared lists stay as the first test
 * expects them. Modules are linked through their own next fields, not copied.
 */
#include "zandrelle/codec/codec_module.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv {
namespace {

TEST(CodecRegistry, TheLibraryRegistersItsH264EncoderAtLoad) {
    codec_module* m = find_video_encoder_module(STREAM_TYPE_H264);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->name), "h264_encoder");
    EXPECT_EQ(m->media_type, 2);
    EXPECT_EQ(m->next, nullptr);
    EXPECT_EQ(find_video_encoder_module(STREAM_TYPE_MPEG4_VISUAL), nullptr);
    EXPECT_EQ(find_audio_encoder_module(STREAM_TYPE_AAC), nullptr);
    EXPECT_EQ(audio_encoder_modules, nullptr);
}

TEST(CodecRegistry, AppendsAtTheTailAndFindsTheFirstMatch) {
    codec_module first{"first", 2, 27, nullptr, nullptr, nullptr, nullptr};
    codec_module other{"other", 2, 16, nullptr, nullptr, nullptr, nullptr};
    codec_module second{"second", 2, 27, nullptr, nullptr, nullptr, &first};  // a stale link is cleared
    codec_module* list = nullptr;
    register_codec_module(&list, &first);
    register_codec_module(&list, &other);
    register_codec_module(&list, &second);
    EXPECT_EQ(list, &first);
    EXPECT_EQ(first.next, &other);
    EXPECT_EQ(other.next, &second);
    EXPECT_EQ(second.next, nullptr);
    EXPECT_EQ(find_codec_module(list, 27), &first);
    EXPECT_EQ(find_codec_module(list, 16), &other);
    // All three entries carry 2 in the field before the 27 or 16, so this miss shows that the
    // lookup does not match on that field.
    EXPECT_EQ(find_codec_module(list, 2), nullptr);
    EXPECT_EQ(find_codec_module(nullptr, 27), nullptr);
}

}  // namespace
}  // namespace zorv
