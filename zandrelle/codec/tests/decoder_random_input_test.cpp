// Mutated configurations and frames for both decoders. Every input lies in a heap block of exactly
// its size, so the AddressSanitizer build reports any read past it; every build checks that the
// results stay inside the ranges the exports promise and that a picture's planes can be read whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/exact_block.h"
#include "zandrelle/codec/any_decoder.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/media_frame.h"
#include "zandrelle/codec/tests/decoder_test_support.h"

namespace zorv {
namespace {

using testing::annexb_unit;
using testing::bytes;
using testing::exact_block;

constexpr int video_streams = 200; // each: a mutated configuration, then mutated access units
constexpr int audio_streams = 1000;

// Produces damaged copies of valid input from one seeded generator, leaving the original
// untouched. Every draw advances the shared state, so adding or removing a pick changes all later
// inputs of the run, not just the one at hand.
class mutator {
public:
    explicit mutator(unsigned seed) : random_(seed) {}

    // Flipped bits, overwritten bytes, a cut, or a piece taken out.
    bytes mutate(const bytes& in) {
        bytes out = in;
        switch (pick(5)) {
            case 0:
                // Makes 1 to 4 flips. The empty check is needed because pick(0) returns 0, which
                // would index an empty vector. Two flips can hit the same bit and cancel out.
                for (int i = pick(4) + 1; i > 0 && !out.empty(); --i) {
                    out[pick(out.size())] ^= static_cast<uint8_t>(1u << pick(8));
                }
                break;
            case 1:
                for (int i = pick(8) + 1; i > 0 && !out.empty(); --i) {
                    out[pick(out.size())] = static_cast<uint8_t>(pick(256));
                }
                break;
            case 2:
                // The + 1 makes the full length a possible result, so the cut leaves anything from
                // no bytes to all of them.
                out.resize(pick(out.size() + 1));
                break;
            case 3:
                if (out.size() > 8) {
                    // The start is at most size - 5 and the piece is at least one byte long, but
                    // the last byte stays. With 9 bytes and at = 4, pick(4) gives 0 to 3, so the
                    // erase ends at index 5 to 8 and byte 8 survives.
                    const size_t at = pick(out.size() - 4);
                    out.erase(out.begin() + static_cast<ptrdiff_t>(at),
                              out.begin() + static_cast<ptrdiff_t>(at + 1 + pick(out.size() - at - 1)));
                }
                break;
            default:
                break;  // unchanged, so that the decoders also reach their later states
        }
        return out;
    }
    // Returns a value from 0 to n - 1. Zero is handled apart because n - 1 would wrap to the
    // largest size_t and give a huge range.
    size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

private:
    std::mt19937 random_;
};

// A reader object whose one configuration lies in a block of its exact size.
class exact_track_source : public track_config_source {
public:
    exact_track_source(const char* codec, const bytes& config) : codec_(codec), block_(config) {}
    std::optional<std::span<const uint8_t>> first_track_config(const char* codec) const override {
        if (codec_ != codec) {
            return std::nullopt;
        }
        // The span points into block_, so it must not be used after this source is destroyed.
        return std::span<const uint8_t>(block_.data(), static_cast<size_t>(block_.size()));
    }
    int size() const { return block_.size(); }

private:
    std::string codec_;
    exact_block block_;
};

// An avcC record of the fixture's parameter sets.
bytes fixture_avcc() {
    const testing::av_fixture& fx = testing::fixture();
    // Bytes 1 to 3 of the SPS follow its NAL header and give profile, compatibility and level. The
    // low two bits of 0xFF say that NAL lengths take four bytes, and the low five bits of 0xE1
    // announce one SPS. Its 16-bit length follows, high byte first.
    bytes r = {1, fx.sps[1], fx.sps[2], fx.sps[3], 0xFF, 0xE1, static_cast<uint8_t>(fx.sps.size() >> 8),
               static_cast<uint8_t>(fx.sps.size())};
    r.insert(r.end(), fx.sps.begin(), fx.sps.end());
    r.insert(r.end(), {1, static_cast<uint8_t>(fx.pps.size() >> 8), static_cast<uint8_t>(fx.pps.size())});
    r.insert(r.end(), fx.pps.begin(), fx.pps.end());
    return r;
}

// Reads every row of every plane of an I420 picture.
unsigned touch_planes(const av_picture& p) {
    unsigned sum = 0;
    for (int i = 0; i < 3; ++i) {
        // Chroma sizes round up, so an odd width of 5 has 3 chroma samples per row.
        const int w = i == 0 ? p.width : (p.width + 1) / 2;
        const int h = i == 0 ? p.height : (p.height + 1) / 2;
        for (int row = 0; row < h; ++row) {
            const uint8_t* line = p.planes[i] + static_cast<ptrdiff_t>(row) * p.strides[i];
            for (int x = 0; x < w; ++x) {
                sum += line[x];
            }
        }
    }
    return sum;
}

// Feeds one access unit and returns the decoder's result, 1 for a picture or -1 for none. The
// planes are read before returning, while the input block is still alive.
int decode_in_exact_block(zorv_decoder* d, const bytes& unit, int64_t pts) {
    const exact_block block(unit);
    media_frame f;
    reset_media_frame(&f);
    f.payload = const_cast<uint8_t*>(block.data());
    f.size = static_cast<uint32_t>(block.size());
    f.timescale = 90;
    f.pts = pts;
    av_picture p;
    reset_av_picture(&p);
    const int r = zorv_decode_videoframe(d, &f, &p);
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns int.
    EXPECT_TRUE(r == 1 || r == -1) << r;
    if (r == 1) {
        EXPECT_EQ(p.fourcc, ZORV_FOURCC('I', '4', '2', '0'));
        EXPECT_GT(p.width, 0);
        EXPECT_GT(p.height, 0);
        touch_planes(p);
    }
    return r;
}

TEST(DecoderRandomInput, MutatedVideoConfigurationsAndFrames) {
    const testing::av_fixture& fx = testing::fixture();
    const bytes avcc = fixture_avcc();
    mutator m(1234);
    int frames = 0;
    int pictures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < video_streams; ++s) {
        zorv_decoder* d = zorv_open_videodecoder(STREAM_TYPE_H264);
        const exact_track_source source("avc1", m.mutate(avcc));
        const int r = zorv_init_videodecoder(d, 1, testing::reader_handle(&source, 1).words);
        // A mutated record may still parse, so both outcomes pass: the full configuration size or
        // the malformed code. Frames are decoded after either one.
        EXPECT_TRUE(r == source.size() || r == decoder_init_malformed) << r;
        for (size_t i = 0; i < fx.video_units.size(); ++i) {
            pictures += decode_in_exact_block(d, m.mutate(annexb_unit(fx.video_units[i])), static_cast<int64_t>(i) * 3600) == 1;
            ++frames;
        }
        av_picture p;
        reset_av_picture(&p);
        // With no more input, a null frame fetches the pictures left over from earlier units, one
        // per call, until the result is no longer 1. They count towards the total too.
        while (zorv_decode_videoframe(d, nullptr, &p) == 1) {
            touch_planes(p);
            ++pictures;
        }
        zorv_stop_videodecoder(d);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("video: %d streams, %d mutated frames, %d pictures, %.1f s\n", video_streams, frames, pictures, seconds);
    EXPECT_GT(pictures, 0) << "the mutations leave some pictures decodable";
}

TEST(DecoderRandomInput, MutatedAudioConfigurationsAndFrames) {
    const testing::av_fixture& fx = testing::fixture();
    mutator m(99);
    int frames = 0;
    int decoded = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < audio_streams; ++s) {
        zorv_decoder* d = zorv_open_audiodecoder(STREAM_TYPE_AAC);
        // Odd streams start with a mutated configuration. Even ones get none and must start from
        // the ADTS frames alone.
        if (s % 2 == 1) {
            const exact_track_source source("mp4a", m.mutate(fx.audio_config));
            // Unlike the video test, this accepts only the full size as the result, even for a
            // mutated configuration. The source is destroyed at the end of this block, before any
            // frame is decoded.
            EXPECT_EQ(zorv_init_audiodecoder(d, 1, testing::reader_handle(&source, 1).words), source.size());
        }
        for (size_t i = 0; i < fx.adts_frames.size(); ++i) {
            // The first frames stay whole, so that every stream reaches the decoding state.
            const exact_block block(i < 3 ? fx.adts_frames[i] : m.mutate(fx.adts_frames[i]));
            int16_t* pcm = nullptr;
            zorv_word info[AUDIO_FRAME_INFO_WORDS] = {};
            const int r = zorv_decode_audioframe(d, block.data(), block.size(), &pcm, info);
            EXPECT_GE(r, -3);
            if (r > 0) {
                ASSERT_NE(pcm, nullptr);
                const int channels = static_cast<int>(info[AUDIO_FRAME_INFO_CHANNELS]);
                EXPECT_TRUE((channels >= 1 && channels <= 6) || channels == 8) << channels;
                // A positive result counts bytes of 16-bit samples, so it must hold whole sample
                // groups. For stereo a group is 4 bytes, so 4096 passes and 4098 does not.
                EXPECT_EQ(r % (2 * channels), 0);
                unsigned sum = 0;
                // Reads r / 2 samples, the whole output, so a result larger than the buffer behind
                // pcm shows up in the AddressSanitizer build.
                for (int i = 0; i < r / 2; ++i) {
                    sum += static_cast<uint16_t>(pcm[i]);
                }
                (void)sum;
                ++decoded;
            }
            ++frames;
        }
        zorv_stop_audiodecoder(d);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("audio: %d streams, %d mutated frames, %d decoded, %.1f s\n", audio_streams, frames, decoded, seconds);
    EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace zorv
