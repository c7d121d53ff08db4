// The encoder's stream as an outside reader sees it: written to a file and read by ffprobe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/peer_programs.h"
#include "tests/support/video_record.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/tests/h264_test_support.h"

namespace zorv {
namespace {

using testing::free_picture;
using testing::picture_from;
using testing::synthetic_image;
using testing::video_record;

// The frames are gathered first and the header block is then put in front of them, which gives one
// raw byte stream for ffprobe. A key interval of 25 over 50 pictures should yield exactly two key
// frames, and the checks at the end rely on that.
TEST(H264StreamProbe, FfprobeReadsProfileLevelSizeAndFrameTypes) {
    constexpr int w = 352;
    constexpr int h = 288;
    constexpr int count = 50;
    video_record r({.width = w, .height = h, .bitrate = 1000000, .frame_rate = 25, .key_interval = 25,
                    .rate_factor = 3, .threads = 4});
    zorv_encoder* e = zorv_open_videoencoder(r.words);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> frames;
    // The first 50 calls pass a picture and the later ones pass null to draw out what the encoder
    // still holds. A result of 0 ends the loop only while draining; during input it just adds no
    // bytes. The 100 extra rounds bound the loop if 0 never comes.
    for (int i = 0; i <= count + 100; ++i) {
        av_picture* q = i < count ? picture_from(synthetic_image(w, h, i), fourcc_yuy2) : nullptr;
        // At 25 pictures a second the stamps are 40 ms apart, so picture 3 gets 120.
        r[VIDEOENC_PTS_MS] = 40 * i;
        const int n = zorv_encode_videoframe(e, r.words, q);
        if (q != nullptr) {
            free_picture(q);
        } else if (n == 0) {
            break;
        }
        const auto* data = reinterpret_cast<const uint8_t*>(r[VIDEOENC_OUT_DATA]);
        frames.insert(frames.end(), data, data + (n > 0 ? n : 0));
    }
    // This is a reference into the encoder, so the bytes are copied out before the encoder is
    // stopped.
    const byte_buffer& header = to_encoder(e)->video.header_block;
    std::vector<uint8_t> stream_bytes(header.data, header.data + header.length);
    stream_bytes.insert(stream_bytes.end(), frames.begin(), frames.end());
    zorv_stop_videoencoder(e, r.words);
    testing::temp_folder folder;
    ASSERT_TRUE(folder.ok());
    const std::string path = folder.file("stream.h264");
    ASSERT_TRUE(testing::write_file(path, stream_bytes));

    const Json::Value root = testing::ffprobe_json({"-show_streams", "-show_frames"}, path);
    ASSERT_FALSE(root.isNull());
    const Json::Value& stream = root["streams"][0];
    EXPECT_EQ(stream["codec_name"].asString(), "h264");
    EXPECT_EQ(stream["profile"].asString(), "High");
    EXPECT_EQ(stream["level"].asInt(), 51);
    EXPECT_EQ(stream["width"].asInt(), w);
    EXPECT_EQ(stream["height"].asInt(), h);
    EXPECT_EQ(stream["pix_fmt"].asString(), "yuv420p");
    EXPECT_GE(stream["has_b_frames"].asInt(), 2);  // B-pyramid: two pictures of reordering

    const Json::Value& decoded = root["frames"];
    // An assertion, because types[25] below needs at least 26 entries.
    ASSERT_EQ(decoded.size(), static_cast<unsigned>(count));
    std::string types;
    for (const auto& f : decoded) {
        types += f["pict_type"].asString();
        // One letter is added per frame, so the size is the frame's index plus one. Sizes 1 and
        // 26, which are indices 0 and 25, must be key frames and the others must not.
        EXPECT_EQ(f["key_frame"].asInt() == 1, types.size() % 25 == 1) << types.size() - 1;
    }
    EXPECT_EQ(types[0], 'I');
    EXPECT_EQ(types[25], 'I');
    EXPECT_NE(types.find('B'), std::string::npos) << types;
    EXPECT_NE(types.find('P'), std::string::npos) << types;
}

}  // namespace
}  // namespace zorv
