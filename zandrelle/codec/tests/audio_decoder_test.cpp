// The AAC side of the decoder exports: real ADTS streams decode to the PCM of FAAD2's own frontend
// (faad -w) and close to ffmpeg's decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ap4/ap4.h"
#include "tests/support/audio_signal.h"
#include "tests/support/av_fixture.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/any_decoder.h"
#include "zandrelle/codec/tests/decoder_test_support.h"

namespace zorv {
namespace {

using testing::bytes;
using pcm = std::vector<int16_t>;

// Encodes a sine of 440 Hz with ffmpeg at 128 kbit/s and returns the path of the file, or an empty
// string when ffmpeg fails, so callers test for empty before they read. The file lies in dir and
// must not be used after that folder is gone.
std::string make_adts_file(const testing::temp_folder& dir, const std::string& name, int rate, int channels,
                           double seconds) {
    const std::string path = dir.file(name + ".aac");
    const std::string source = "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" +
                               std::to_string(seconds);
    const int status = testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                             source, "-ac", std::to_string(channels), "-c:a", "aac", "-b:a", "128k",
                                             "-f", "adts", path},
                                            nullptr);
    return status == 0 ? path : std::string();
}

pcm samples_of(const std::string& raw) {
    // An odd last byte is dropped, since half a sample has no meaning. The bytes are copied as
    // they lie, which gives right values on a little-endian machine only, because both sources
    // write little-endian samples.
    pcm out(raw.size() / 2);
    std::memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
}

// faad -w: a WAV file on its standard output; the samples of its data chunk.
pcm faad_pcm(const std::string& path) {
    std::string wav;
    std::string errors;
    EXPECT_EQ(testing::run_program({"faad", "-w", path}, &wav, &errors), 0) << errors;
    const size_t data = wav.find("data");
    // Four bytes of chunk name and four of chunk size are skipped. The size is not read: the rest
    // of the output counts as samples. Without a data chunk the result is empty, and the
    // comparison in the caller fails.
    return data == std::string::npos || data + 8 > wav.size() ? pcm{} : samples_of(wav.substr(data + 8));
}

pcm ffmpeg_pcm(const std::string& path) {
    std::string raw;
    // No rate or channel option is given, so ffmpeg keeps the layout of the stream and the result
    // can be compared sample by sample.
    EXPECT_EQ(testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-f", "s16le", "-"},
                                   &raw),
              0);
    return samples_of(raw);
}

// FAAD2 gives 5.1 as C, L, R, Ls, Rs, LFE; WAV files and ffmpeg hold L, R, C, LFE, Ls, Rs.
pcm in_wave_order(const pcm& in, int channels) {
    if (channels != 6) {
        return in;
    }
    // from[c] is the FAAD2 position of the channel that WAV keeps at c. Position 0 (L) is read
    // from 1, position 2 (C) from 0 and position 3 (LFE) from 5.
    static constexpr int from[6] = {1, 2, 0, 5, 3, 4};
    pcm out(in.size());
    for (size_t frame = 0; frame + 6 <= in.size(); frame += 6) {
        for (int c = 0; c < 6; ++c) {
            out[frame + c] = in[frame + from[c]];
        }
    }
    return out;
}

// What a run of frames gave. results has one entry for each frame handed in, silent and failed
// ones included, so its index is the frame number. samples grows only with frames that gave sound,
// and channels and rate are those of the last such frame.
struct decoded_stream {
    pcm samples;
    std::vector<int> results;
    int channels = 0;
    int rate = 0;
};

// Frames stamped as a capture would stamp them: 1024 sample frames each, from 1 ms on.
decoded_stream decode_frames(zorv_decoder* d, const std::vector<bytes>& frames) {
    decoded_stream out;
    for (size_t i = 0; i < frames.size(); ++i) {
        int rate = 0;
        // Each frame must begin with a readable ADTS header: the rate found here is the divisor of
        // the time stamp below.
        adts_parse_header(frames[i].data(), static_cast<int>(frames[i].size()), &rate, nullptr);
        zorv_word info[AUDIO_FRAME_INFO_WORDS] = {};
        // The product is formed before the division, so rounding does not add up over the stream.
        // At 44100 Hz the first stamps are 1, 24 and 47 ms.
        info[AUDIO_FRAME_INFO_STAMP_MS] = static_cast<zorv_word>(1 + i * 1024 * 1000 / static_cast<size_t>(rate));
        int16_t* samples = nullptr;
        const int r = zorv_decode_audioframe(d, frames[i].data(), static_cast<int>(frames[i].size()), &samples, info);
        out.results.push_back(r);
        if (r > 0) {
            // A positive result counts bytes, so there are r / 2 samples: 4096 bytes of stereo are
            // 2048 samples, 1024 for each channel. They are copied out before the decoder is
            // called again.
            out.samples.insert(out.samples.end(), samples, samples + r / 2);
            out.channels = static_cast<int>(info[AUDIO_FRAME_INFO_CHANNELS]);
            out.rate = static_cast<int>(info[AUDIO_FRAME_INFO_SAMPLE_RATE]);
            // The stamps start at 1 and not at 0, so a 0 here can come only from the decoder,
            // which has no delay to report for these frames.
            EXPECT_EQ(info[AUDIO_FRAME_INFO_STAMP_MS], 0);
        }
    }
    return out;
}

decoded_stream decode_stream(const std::vector<bytes>& frames, const bytes* config = nullptr) {
    zorv_decoder* d = zorv_open_audiodecoder(STREAM_TYPE_AAC);
    if (config != nullptr) {
        testing::recording_track_source source;
        source.tracks["mp4a"] = *config;
        testing::reader_handle reader(&source, 1);
        // Success is reported as the number of configuration bytes taken, not as 0.
        EXPECT_EQ(zorv_init_audiodecoder(d, 1, reader.words), static_cast<int>(config->size()));
    }
    decoded_stream out = decode_frames(d, frames);
    zorv_stop_audiodecoder(d);
    return out;
}

// Signal-to-difference ratio in dB of b against a over their common length.
double agreement_db(const pcm& a, const pcm& b) {
    // Samples beyond the shorter input are not compared, and two inputs without a common sample
    // count as equal with 200 dB. Callers therefore have to check the sizes themselves.
    const size_t n = std::min(a.size(), b.size());
    double signal = 0;
    double noise = 0;
    for (size_t i = 0; i < n; ++i) {
        signal += static_cast<double>(a[i]) * a[i];
        // The 16-bit samples are promoted to int before the subtraction, so a difference of up to
        // 65535 does not overflow, and the product is formed as a double.
        noise += static_cast<double>(a[i] - b[i]) * (a[i] - b[i]);
    }
    return noise == 0 ? 200 : 10 * std::log10(signal / noise);
}

struct layout_case {
    const char* name;
    int rate;
    int channels;
};

// Holds no state of its own. It exists so that the test below runs once for each rate and channel
// layout.
class AdtsLayout : public ::testing::TestWithParam<layout_case> {};

// FAAD2 gives no sound for the first frame (ffmpeg's decoder does), and gives mono as two equal
// channels (its parametric-stereo support), as its frontend does.
TEST_P(AdtsLayout, DecodesToFaadsPcmAndCloseToFfmpegs) {
    const layout_case& c = GetParam();
    testing::temp_folder dir;
    const std::string path = make_adts_file(dir, c.name, c.rate, c.channels, 1.5);
    ASSERT_FALSE(path.empty());
    const std::vector<bytes> frames = testing::split_adts_frames(testing::read_file(path));
    const decoded_stream ours = decode_stream(frames);
    // Two counts are needed from here on: c.channels is what the file and ffmpeg have,
    // out_channels what FAAD2 gives. They differ only for mono.
    const int out_channels = c.channels == 1 ? 2 : c.channels;
    EXPECT_EQ(ours.channels, out_channels);
    EXPECT_EQ(ours.rate, c.rate);
    ASSERT_EQ(ours.results.size(), frames.size());
    EXPECT_EQ(ours.results[0], 0);
    for (size_t i = 1; i < frames.size(); ++i) {
        // 1024 samples of two bytes for each output channel: 4096 bytes for mono and stereo, 12288
        // for 5.1. The loop starts at 1 because the first frame gave 0.
        ASSERT_EQ(ours.results[i], 1024 * out_channels * 2) << "frame " << i;
    }
    const pcm wave = in_wave_order(ours.samples, out_channels);
    // Both sides run FAAD2 on the same frames, so the samples must be identical and no tolerance
    // is allowed.
    EXPECT_EQ(wave, faad_pcm(path));

    const pcm theirs = ffmpeg_pcm(path);
    // Both sizes are divided by their own channel count, so sample frames are compared. ffmpeg has
    // 1024 more, those of the first frame. This must be an ASSERT, because the iterator arithmetic
    // below relies on that extra frame being there.
    ASSERT_EQ(theirs.size() / c.channels, wave.size() / out_channels + 1024);
    pcm ours_as_theirs;  // ffmpeg's channels, from its second frame on
    for (size_t frame = 0; frame < wave.size() / out_channels; ++frame) {
        for (int ch = 0; ch < c.channels; ++ch) {
            // For mono only the first of the two equal channels is taken, which brings the samples
            // back to ffmpeg's single channel.
            ours_as_theirs.push_back(wave[frame * out_channels + ch]);
        }
    }
    const pcm theirs_tail(theirs.begin() + 1024 * c.channels, theirs.end());
    // Two different decoders round differently, so closeness is asked for and not equality. At 60
    // dB the energy of the difference is a millionth of the signal's.
    EXPECT_GT(agreement_db(theirs_tail, ours_as_theirs), 60.0);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, AdtsLayout,
                         ::testing::Values(layout_case{"mono_44100", 44100, 1}, layout_case{"stereo_44100", 44100, 2},
                                           layout_case{"surround_44100", 44100, 6}, layout_case{"mono_48000", 48000, 1},
                                           layout_case{"stereo_48000", 48000, 2},
                                           layout_case{"surround_48000", 48000, 6}),
                         [](const ::testing::TestParamInfo<layout_case>& info) { return std::string(info.param.name); });

// The project's own AAC encoder, through the callback.
std::vector<bytes> encode_with_the_library(const pcm& input, int rate, int channels) {
    // The callback is a plain function pointer, so it is a static member and reaches the vector
    // through the user pointer. Other kinds of callback are ignored.
    struct sink {
        static int on_media(int type, void* user, int length, void* data, void*) {
            if (type == MEDIA_CALLBACK_ENCODED_AUDIO) {
                auto* frames = static_cast<std::vector<bytes>*>(user);
                const auto* b = static_cast<const uint8_t*>(data);
                // The bytes are copied into a vector of their own, so the frames do not depend on
                // data after the callback returns.
                frames->emplace_back(b, b + length);
            }
            return 0;
        }
    };
    std::vector<bytes> frames;
    zorv_word r[AUDIOENC_WORDS];
    // The defaults go in first, because a later call would overwrite the words set below.
    zorv_initparam(ZORV_RECORD_AUDIOENC, r);
    r[AUDIOENC_STREAM_TYPE] = STREAM_TYPE_AAC;
    r[AUDIOENC_CHANNELS] = channels;
    r[AUDIOENC_SAMPLE_RATE] = rate;
    r[AUDIOENC_BITRATE] = 128000;
    r[AUDIOENC_CALLBACK] = reinterpret_cast<zorv_word>(&sink::on_media);
    // The encoder keeps the address of frames, so the vector has to outlive it. The encoder is
    // stopped before the function returns.
    r[AUDIOENC_USER] = reinterpret_cast<zorv_word>(&frames);
    zorv_encoder* e = zorv_open_audioencoder(r);
    EXPECT_NE(e, nullptr);
    r[AUDIOENC_PCM_DATA] = reinterpret_cast<zorv_word>(input.data());
    // The length is in bytes, two for each sample of each channel. The whole input goes in with
    // one call and comes back as many frames.
    r[AUDIOENC_PCM_LENGTH] = static_cast<zorv_word>(input.size() * 2);
    EXPECT_EQ(zorv_encode_audioframe(e, r), 0);
    zorv_stop_audioencoder(e, r);
    return frames;
}

TEST(AudioDecoder, DecodesTheLibrarysOwnEncoderLikeFaad) {
    const pcm input = testing::make_sine(48000, 2, 48000, {440.0, 660.0}, {8000.0, 8000.0});
    const std::vector<bytes> frames = encode_with_the_library(input, 48000, 2);
    // One second at 48000 Hz is 48000 / 1024, or nearly 47 frames. The lower bound leaves room for
    // what the encoder holds back.
    ASSERT_GT(frames.size(), 40u);
    testing::temp_folder dir;
    bytes joined;
    for (const bytes& f : frames) {
        joined.insert(joined.end(), f.begin(), f.end());
    }
    // The frames are written end to end, so the frontend reads exactly the stream that the decoder
    // below is given frame by frame.
    ASSERT_TRUE(testing::write_file(dir.file("own.aac"), joined));
    const decoded_stream ours = decode_stream(frames);
    EXPECT_EQ(ours.channels, 2);
    EXPECT_EQ(ours.rate, 48000);
    const pcm faad = faad_pcm(dir.file("own.aac"));
    EXPECT_EQ(ours.samples.size(), faad.size());
    EXPECT_EQ(ours.samples, faad);
    const std::vector<double> left = testing::channel_of(ours.samples, 2, 0, 4096, 24000);
    // The input had an amplitude of 8000 on this channel. The bound is loose, since it only has to
    // tell a surviving tone from silence or noise.
    EXPECT_GT(testing::tone_amplitude(left, 440.0, 48000), 1000.0) << "the tone survives the round trip";
}

// The AudioSpecificConfig of the fixture's MP4 as platform/ap4 reads it.
bytes audio_config_from_mp4(const std::string& path) {
    // The stream is reference counted, so it is given up with Release and not deleted.
    AP4_ByteStream* stream = new AP4_FileByteStream(path.c_str(), AP4_FileByteStream::STREAM_MODE_READ);
    bytes config;
    {
        AP4_File file(*stream);
        AP4_Movie* movie = file.GetMovie();
        AP4_Track* audio = movie != nullptr ? movie->GetTrack(AP4_Track::TYPE_AUDIO) : nullptr;
        // The movie, the track or the description may be missing, or the description may be of
        // another type. Each of these ends in a null pointer here and in an empty result, which
        // the callers notice.
        const auto* aac =
            audio != nullptr ? dynamic_cast<AP4_MpegAudioSampleDescription*>(audio->GetSampleDescription(0)) : nullptr;
        if (aac != nullptr) {
            config.assign(aac->GetDecoderInfo().GetData(),
                          aac->GetDecoderInfo().GetData() + aac->GetDecoderInfo().GetDataSize());
        }
    }
    // The inner block has ended, so the AP4_File that reads from the stream is gone before this
    // reference is dropped.
    stream->Release();
    return config;
}

TEST(AudioDecoder, AConfigurationFromAnMp4DecodesTheFramesBehindTheirHeaders) {
    const testing::av_fixture& fx = testing::fixture();
    const bytes config = audio_config_from_mp4(fx.mp4);
    // An AudioSpecificConfig takes at least two bytes, so less means that the MP4 could not be
    // read.
    ASSERT_GE(config.size(), 2u);
    const decoded_stream from_config = decode_stream(fx.adts_frames, &config);
    const decoded_stream from_headers = decode_stream(fx.adts_frames);
    EXPECT_EQ(from_config.channels, 2);
    EXPECT_EQ(from_config.rate, 44100);
    ASSERT_FALSE(from_config.samples.empty());
    // With a configuration the decoder has to skip the header of each frame itself. Equal samples
    // show that it cuts at the right byte.
    EXPECT_EQ(from_config.samples, from_headers.samples);
}

// An ADTS frame with protection_absent 0: the CRC word after the 7-byte header. FAAD2 does not
// check the CRC's value.
bytes with_crc(const bytes& frame) {
    const size_t header = testing::adts_header_size(frame);
    bytes out(frame.begin(), frame.begin() + 7);
    // Clearing the lowest bit of the second byte announces the CRC, so a parser now expects nine
    // header bytes.
    out[1] &= 0xFE;
    // The length field covers the header too and must grow with it. A frame of 371 bytes behind a
    // 7-byte header becomes 373, which is stored as 0, 46 and 5 in the three bytes below. The
    // masks keep the neighbouring channel and buffer fullness bits.
    const size_t length = frame.size() - header + 9;
    out[3] = static_cast<uint8_t>((out[3] & 0xFC) | (length >> 11));
    out[4] = static_cast<uint8_t>(length >> 3);
    out[5] = static_cast<uint8_t>(((length & 7) << 5) | (out[5] & 0x1F));
    out.insert(out.end(), {0x12, 0x34});
    out.insert(out.end(), frame.begin() + static_cast<ptrdiff_t>(header), frame.end());
    return out;
}

TEST(AudioDecoder, FramesWithACrcDecodeAsThoseWithout) {
    const testing::av_fixture& fx = testing::fixture();
    std::vector<bytes> crc_frames;
    for (const bytes& f : fx.adts_frames) {
        crc_frames.push_back(with_crc(f));
        // Makes sure that the rewritten header is seen as nine bytes long. Otherwise the
        // comparisons below would say nothing about frames with a CRC.
        ASSERT_EQ(adts_header_length(crc_frames.back().data(), crc_frames.back().size()), 9u);
    }
    const bytes config = audio_config_from_mp4(fx.mp4);
    const pcm plain = decode_stream(fx.adts_frames).samples;
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(decode_stream(crc_frames).samples, plain) << "FAAD2 reading the headers";
    EXPECT_EQ(decode_stream(crc_frames, &config).samples, plain) << "raw frames behind 9-byte headers";
}

TEST(AudioDecoder, ThreeFailuresBeforeTheFirstFrameMarkTheSideFailed) {
    const testing::av_fixture& fx = testing::fixture();
    bytes broken = fx.adts_frames[0];
    // The header stays intact and only what follows it is spoiled, so the frame gets past the
    // format check and fails inside FAAD2.
    std::fill(broken.begin() + 7, broken.end(), 0xFF);
    zorv_decoder* d = zorv_open_audiodecoder(STREAM_TYPE_AAC);
    int16_t* samples = nullptr;
    for (int i = 0; i < 3; ++i) {
        // Failures of FAAD2 lie below -1, while -1 itself means that the call was refused. The
        // null info shows that a caller need not pass one.
        EXPECT_LT(zorv_decode_audioframe(d, broken.data(), static_cast<int>(broken.size()), &samples, nullptr), -1)
            << "failure " << i;
    }
    const bytes& good = fx.adts_frames[1];
    // A frame that is in order is now refused with -1: the failed mark stays until the decoder is
    // closed.
    EXPECT_EQ(zorv_decode_audioframe(d, good.data(), static_cast<int>(good.size()), &samples, nullptr), -1);
    EXPECT_EQ(zorv_decode_audioframe(d, good.data(), static_cast<int>(good.size()), &samples, nullptr), -1);
    EXPECT_TRUE(to_decoder(d)->audio().failed);
    zorv_stop_audiodecoder(d);

    // Two failures, then frames (FAAD2 gives sound from the second on): the side goes on, and later
    // failures no longer count.
    d = zorv_open_audiodecoder(STREAM_TYPE_AAC);
    // One failure fewer than the limit, so the same decoder must still be usable afterwards.
    for (int i = 0; i < 2; ++i) {
        zorv_decode_audioframe(d, broken.data(), static_cast<int>(broken.size()), &samples, nullptr);
    }
    EXPECT_EQ(zorv_decode_audioframe(d, good.data(), static_cast<int>(good.size()), &samples, nullptr), 0);
    EXPECT_GT(zorv_decode_audioframe(d, fx.adts_frames[2].data(), static_cast<int>(fx.adts_frames[2].size()), &samples,
                                     nullptr),
              0);
    // Three more failures after the first sound would reach the limit if they were still counted.
    for (int i = 0; i < 3; ++i) {
        zorv_decode_audioframe(d, broken.data(), static_cast<int>(broken.size()), &samples, nullptr);
    }
    EXPECT_FALSE(to_decoder(d)->audio().failed);
    zorv_stop_audiodecoder(d);
}

// FAAD2 reports a change of channel configuration as error 21; the decoder renews its handle and
// starts it again: from the next ADTS header, or from the configuration it was given.
TEST(AudioDecoder, AChannelChangeMidStreamRestartsTheDecoder) {
    testing::temp_folder dir;
    const std::string stereo = make_adts_file(dir, "stereo", 44100, 2, 0.5);
    const std::string surround = make_adts_file(dir, "surround", 44100, 6, 0.5);
    ASSERT_FALSE(stereo.empty());
    ASSERT_FALSE(surround.empty());
    const std::vector<bytes> stereo_frames = testing::split_adts_frames(testing::read_file(stereo));
    const std::vector<bytes> surround_frames = testing::split_adts_frames(testing::read_file(surround));
    const size_t n = stereo_frames.size();

    std::vector<bytes> frames = stereo_frames;
    frames.insert(frames.end(), surround_frames.begin(), surround_frames.end());
    const decoded_stream from_headers = decode_stream(frames);
    // Index n is the first 5.1 frame. It is lost with -3, the next one primes the renewed handle
    // and gives 0, and from n + 2 on each frame gives 1024 x 6 x 2 = 12288 bytes.
    EXPECT_EQ(from_headers.results[n], -3);
    EXPECT_EQ(from_headers.results[n + 1], 0) << "the renewed handle's first frame";
    for (size_t i = n + 2; i < frames.size(); ++i) {
        ASSERT_EQ(from_headers.results[i], 1024 * 6 * 2) << "frame " << i;
    }
    EXPECT_EQ(from_headers.channels, 6);
    // From the renewed handle's second frame on, the sound of the 5.1 stream decoded alone.
    const pcm alone = decode_stream(surround_frames).samples;
    // Decoded alone, the 5.1 stream has sound from its second frame on. Here the first frame was
    // lost and the second was silent, so sound starts at the third. One frame of 1024 x 6 samples
    // is therefore left out of the comparison.
    const size_t tail_size = alone.size() - 1024 * 6;
    EXPECT_EQ(pcm(from_headers.samples.end() - static_cast<ptrdiff_t>(tail_size), from_headers.samples.end()),
              pcm(alone.end() - static_cast<ptrdiff_t>(tail_size), alone.end()));

    // Configured for stereo, one 5.1 frame among the stereo ones: the stereo frames after it still
    // decode.
    std::vector<bytes> mixed = stereo_frames;
    // The odd frame goes in at n / 2, which makes that index the expected error and the one after
    // it the restart.
    mixed.insert(mixed.begin() + static_cast<ptrdiff_t>(n / 2), surround_frames[3]);
    const bytes config = {0x12, 0x10};  // AAC LC, 44100 Hz, stereo
    const decoded_stream configured = decode_stream(mixed, &config);
    EXPECT_EQ(configured.results[n / 2], -3);
    EXPECT_EQ(configured.results[n / 2 + 1], 0) << "the renewed handle's first frame";
    for (size_t i = n / 2 + 2; i < mixed.size(); ++i) {
        // 4096 bytes are 1024 samples on two channels, so the renewed handle has gone back to the
        // stereo configuration it was given.
        ASSERT_EQ(configured.results[i], 4096) << "frame " << i;
    }
}

TEST(AudioDecoder, RefusedCalls) {
    const testing::av_fixture& fx = testing::fixture();
    const bytes& good = fx.adts_frames[0];
    int16_t* samples = nullptr;
    zorv_decoder* d = zorv_open_audiodecoder(STREAM_TYPE_AAC);
    testing::trace_capture trace;
    // Eight bytes are long enough for a header and one byte of payload, so only the wrong first
    // byte can be the reason for the refusal.
    const bytes not_adts = {0x00, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC, 0x21};
    struct refused_case {
        const char* name;
        bytes frame;
    };
    const refused_case cases[] = {
        {"seven bytes", bytes(good.begin(), good.begin() + 7)},
        {"one byte", {0xFF}},
        {"no sync", not_adts},
    };
    for (const refused_case& c : cases) {
        EXPECT_EQ(zorv_decode_audioframe(d, c.frame.data(), static_cast<int>(c.frame.size()), &samples, nullptr), -1)
            << c.name;
    }
    EXPECT_NE(trace.text().find("anydec::audioFrame[AAC] format error"), std::string::npos);
    EXPECT_EQ(zorv_decode_audioframe(d, good.data(), static_cast<int>(good.size()), nullptr, nullptr), -1) << "no out";
    EXPECT_EQ(zorv_decode_audioframe(nullptr, good.data(), static_cast<int>(good.size()), &samples, nullptr), -1);
    // The calls refused so far on this decoder already outnumber the three failures that would
    // mark it, so the flag shows that they were not counted.
    EXPECT_FALSE(to_decoder(d)->audio().failed) << "refused calls are no failures";
    // This is still the first frame that FAAD2 sees, hence 0 and no sound, and the following one
    // gives samples.
    EXPECT_EQ(zorv_decode_audioframe(d, good.data(), static_cast<int>(good.size()), &samples, nullptr), 0);
    EXPECT_GT(zorv_decode_audioframe(d, fx.adts_frames[1].data(), static_cast<int>(fx.adts_frames[1].size()), &samples,
                                     nullptr),
              0);
    zorv_stop_audiodecoder(d);

    // Types that are known but not decoded, and unknown ones.
    for (int type : {int{STREAM_TYPE_AC3}, int{STREAM_TYPE_AMR}, 99}) {
        zorv_decoder* other = zorv_open_audiodecoder(type);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(to_decoder(other)->audio().stream_type, -1);
        EXPECT_EQ(zorv_decode_audioframe(other, good.data(), static_cast<int>(good.size()), &samples, nullptr), -1);
        zorv_stop_audiodecoder(other);
    }
    zorv_stop_audiodecoder(nullptr);
}

TEST(AudioDecoder, InitialisationResults) {
    const bytes config = {0x12, 0x10};  // AAC LC, 44100 Hz, stereo
    testing::recording_track_source source;
    source.tracks["mp4a"] = config;
    zorv_decoder* d = zorv_open_audiodecoder(STREAM_TYPE_AAC);
    // The temporary reader lives until the end of the full expression, so its words stay valid
    // during the call. The result 2 is the length of the configuration.
    EXPECT_EQ(zorv_init_audiodecoder(d, 1, testing::reader_handle(&source, 1).words), 2);
    // The results differ by cause: another kind of reader gives 0, while a track kind other than
    // 1, a null reader or a missing track gives -1.
    EXPECT_EQ(zorv_init_audiodecoder(d, 1, testing::reader_handle(&source, 2).words), 0);
    EXPECT_EQ(zorv_init_audiodecoder(d, 2, testing::reader_handle(&source, 1).words), -1);
    EXPECT_EQ(zorv_init_audiodecoder(d, 1, nullptr), -1);
    // Of the four calls only the first got as far as asking for a track; the others were decided
    // before that.
    EXPECT_EQ(source.asked, std::vector<std::string>{"mp4a"});
    testing::recording_track_source empty;
    EXPECT_EQ(zorv_init_audiodecoder(d, 1, testing::reader_handle(&empty, 1).words), -1) << "no mp4a track";
    // The failed attempts have not cleared the configuration taken by the first call, so the
    // decoder can still use it.
    EXPECT_EQ(to_decoder(d)->audio().config.length, 2);
    zorv_stop_audiodecoder(d);
}

}  // namespace
}  // namespace zorv
