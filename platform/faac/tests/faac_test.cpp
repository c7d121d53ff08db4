/*
 * Tests the encoder through its C calls, from opening and configuring to encoding and draining.
 * Helpers feed PCM one codec frame per call and collect both the return values and the frames.
 * Some tests inspect the ADTS bits directly; others write the joined frames to a temporary .aac
 * file, have ffprobe describe it and ffmpeg decode it, and measure tone level and frequency in the
 * result. Those need both programs to be runnable. Each test opens its own encoders, because an
 * encoder's configuration is fixed once a frame went in.
 */
#include "platform/faac/faac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/audio_signal.h"
#include "tests/support/peer_programs.h"

namespace {

using zorv::testing::run_program;
using zorv::testing::write_file;
using zorv::testing::temp_folder;

// unique_ptr skips its deleter for a null pointer, so a refused open never reaches faacEncClose.
struct encoder_closer {
    void operator()(faac_encoder* e) const { faacEncClose(e); }
};
using encoder_ptr = std::unique_ptr<faac_encoder, encoder_closer>;

// After a refused open, encoder is null and both figures keep their zeros, since faacEncOpen
// writes them only on success.
struct opened {
    encoder_ptr encoder;
    unsigned long input_samples = 0;
    unsigned long max_output = 0;
};

opened open_encoder(unsigned long rate, unsigned channels) {
    opened o;
    o.encoder.reset(faacEncOpen(rate, channels, &o.input_samples, &o.max_output));
    return o;
}

// Configures as the audio encoder does: MPEG-4 AAC-LC, 16-bit input, the given per-channel bitrate,
// bandwidth and output format.
bool configure(faacEncHandle e, unsigned long bitrate_per_channel, unsigned bandwidth, unsigned output_format) {
    // Points at the encoder's own exposed copy, so the assignments below edit it in place and
    // reach the codec only through the final call.
    faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(e);
    if (c == nullptr) {
        return false;
    }
    c->mpegVersion = FAAC_MPEG4;
    c->aacObjectType = FAAC_OBJECT_LOW;
    c->allowMidside = 1;
    // Accepted for mono and stereo alike: the value is stored with the configuration, but opening
    // the codec does not read it.
    c->useLfe = 1;
    c->useTns = 0;
    c->bitRate = bitrate_per_channel;
    c->bandWidth = bandwidth;
    c->inputFormat = FAAC_INPUT_16BIT;
    c->outputFormat = output_format;
    return faacEncSetConfiguration(e, c) == 1;
}

// The result of each call (bytes written, 0 or -1) and the frames written, one call per codec frame.
struct encoded {
    // Has one entry per call, including zeros and failures, while frames grows only on a positive
    // result. Their sizes therefore differ by the calls that gave nothing.
    std::vector<int> results;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> all;
        // ADTS frames carry their own length, so joining them end to end already makes a playable
        // .aac file.
        for (const auto& f : frames) {
            all.insert(all.end(), f.begin(), f.end());
        }
        return all;
    }
};

// Feeds the whole signal but does not drain, so frames the codec still holds at the end are
// missing from the result. A failed call is recorded as -1 and the loop goes on; callers check the
// results or the frame count.
encoded encode_all(const opened& o, const std::vector<int16_t>& pcm) {
    encoded out;
    std::vector<uint8_t> buffer(o.max_output);
    for (size_t at = 0; at < pcm.size(); at += o.input_samples) {
        // The last call may be short: five seconds at 44100 Hz leave 340 samples per channel for
        // it, which the encoder pads with silence.
        const size_t n = std::min<size_t>(o.input_samples, pcm.size() - at);
        const int r = faacEncEncode(o.encoder.get(), pcm.data() + at, static_cast<unsigned>(n), buffer.data(),
                                    static_cast<unsigned>(buffer.size()));
        out.results.push_back(r);
        if (r > 0) {
            out.frames.emplace_back(buffer.begin(), buffer.begin() + r);
        }
    }
    return out;
}

// Decodes a file with ffmpeg to 16-bit interleaved PCM of its own rate and channels.
std::vector<int16_t> decode_with_ffmpeg(const std::string& path, int* status) {
    std::string raw;
    *status = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-"}, &raw);
    std::vector<int16_t> pcm(raw.size() / 2);
    // The s16le bytes are copied unchanged, which gives the right values on a little-endian host.
    // An odd trailing byte is dropped by the division above.
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
}

std::string ffprobe_stream(const std::string& path) {
    std::string out;
    // The exit status is not examined here; a run that fails shows up as text that differs from
    // what the caller expects.
    run_program({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                 "stream=codec_name,profile,sample_rate,channels,nb_read_packets", "-of", "default=nw=1", path},
                &out);
    return out;
}

// End time of the last packet as ffprobe reports it, in seconds.
double ffprobe_end_time(const std::string& path) {
    std::string csv;
    run_program({"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", path},
                &csv);
    double end = 0;
    std::istringstream lines(csv);
    std::string line;
    while (std::getline(lines, line)) {
        double pts = 0, duration = 0;
        // Lines without two numbers are skipped, for example a packet with no known time. Taking
        // the maximum makes the result independent of the packet order, and 0 means no line could
        // be read.
        if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) == 2) {
            end = std::max(end, pts + duration);
        }
    }
    return end;
}

// ADTS header fields (ISO/IEC 14496-3 1.A.2.2) of one frame.
struct adts_fields {
    unsigned sync, id, layer, protection_absent, profile, rate_index, channels, length, fullness, blocks;
};

// Reverses write_adts_header and needs at least seven bytes. For FF F1 50 80 2E 7F FC, the
// channels are 0x80 >> 6 = 2 and the length is (0x2E << 3) + (0x7F >> 5) = 368 + 3 = 371.
adts_fields parse_adts(const std::vector<uint8_t>& f) {
    adts_fields h{};
    h.sync = (f[0] << 4) | (f[1] >> 4);
    h.id = (f[1] >> 3) & 1;
    h.layer = (f[1] >> 1) & 3;
    h.protection_absent = f[1] & 1;
    h.profile = f[2] >> 6;
    h.rate_index = (f[2] >> 2) & 15;
    h.channels = ((f[2] & 1) << 2) | (f[3] >> 6);
    h.length = ((f[3] & 3) << 11) | (f[4] << 3) | (f[5] >> 5);
    h.fullness = ((f[5] & 0x1F) << 6) | (f[6] >> 2);
    h.blocks = f[6] & 3;
    return h;
}

// The refused rates include near misses, 44000 and 7999, because the lookup takes exact table
// rates and does not round. Channel counts are tried just outside both ends of the range, 0 and 3.
TEST(FaacEncoder, OpenGivesFrameFiguresAndRefusesWhatItCannotEncode) {
    struct accepted_case {
        unsigned long rate;
        unsigned channels;
    } accepted[] = {{44100, 2}, {48000, 1}, {8000, 1}, {32000, 2}, {96000, 2}};
    for (const auto& c : accepted) {
        const opened o = open_encoder(c.rate, c.channels);
        ASSERT_NE(o.encoder, nullptr) << c.rate << "/" << c.channels;
        EXPECT_EQ(o.input_samples, 1024u * c.channels);
        EXPECT_EQ(o.max_output, 768u * c.channels);
    }
    struct refused_case {
        unsigned long rate;
        unsigned channels;
    } refused[] = {{44000, 2}, {7999, 1}, {0, 1}, {48000, 0}, {48000, 3}, {192000, 2}};
    for (const auto& c : refused) {
        EXPECT_EQ(open_encoder(c.rate, c.channels).encoder, nullptr) << c.rate << "/" << c.channels;
    }
    unsigned long n = 0;
    // With a valid rate and channel count, the null output pointer is the only reason left to
    // refuse. Each of the two is tried alone.
    EXPECT_EQ(faacEncOpen(44100, 2, nullptr, &n), nullptr);
    EXPECT_EQ(faacEncOpen(44100, 2, &n, nullptr), nullptr);
}

// Applies one known configuration, then breaks a single field at a time and checks that nothing of
// the refused edit remains.
TEST(FaacEncoder, ConfigurationIsAppliedWholeOrRefusedWhole) {
    const opened o = open_encoder(44100, 2);
    ASSERT_NE(o.encoder, nullptr);
    faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(o.encoder.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->outputFormat, unsigned{FAAC_OUTPUT_ADTS});
    EXPECT_EQ(c->inputFormat, unsigned{FAAC_INPUT_16BIT});
    EXPECT_EQ(c->aacObjectType, unsigned{FAAC_OBJECT_LOW});
    // Both numbers differ from the defaults of 0, so finding them later proves that this
    // configuration survived and was not reset to the default one.
    ASSERT_TRUE(configure(o.encoder.get(), 48000, 14883, FAAC_OUTPUT_ADTS));

    struct refused_field {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*edit)(faacEncConfiguration&);
    } refused[] = {
        {"object type main", [](faacEncConfiguration& x) { x.aacObjectType = 1; }},
        {"object type LTP", [](faacEncConfiguration& x) { x.aacObjectType = 4; }},
        {"float input", [](faacEncConfiguration& x) { x.inputFormat = 4; }},
        {"output format 2", [](faacEncConfiguration& x) { x.outputFormat = 2; }},
        {"MPEG version 3", [](faacEncConfiguration& x) { x.mpegVersion = 3; }},
    };
    for (const auto& r : refused) {
        // Fetching again copies the applied configuration over the struct, so the bad field of the
        // previous round does not carry into this one and each refusal has a single cause.
        faacEncConfigurationPtr edited = faacEncGetCurrentConfiguration(o.encoder.get());
        r.edit(*edited);
        EXPECT_EQ(faacEncSetConfiguration(o.encoder.get(), edited), 0) << r.name;
        // This is the same address as edited; the call rewrites its contents, so the checks below
        // read what the encoder runs with and not the refused edit.
        const faacEncConfigurationPtr now = faacEncGetCurrentConfiguration(o.encoder.get());
        EXPECT_EQ(now->bitRate, 48000u) << r.name;
        EXPECT_EQ(now->bandWidth, 14883u) << r.name;
        EXPECT_EQ(now->aacObjectType, unsigned{FAAC_OBJECT_LOW}) << r.name;
        EXPECT_EQ(now->outputFormat, unsigned{FAAC_OUTPUT_ADTS}) << r.name;
    }

    // Once a frame went in, the configuration is fixed.
    std::vector<int16_t> silence(o.input_samples);
    std::vector<uint8_t> out(o.max_output);
    // The first call is expected to give 0 because of the codec's delay; what matters here is that
    // the frame was accepted.
    ASSERT_GE(faacEncEncode(o.encoder.get(), silence.data(), static_cast<unsigned>(silence.size()), out.data(),
                            static_cast<unsigned>(out.size())),
              0);
    // The values themselves are valid, so the refusal can come only from the frame already sent.
    EXPECT_FALSE(configure(o.encoder.get(), 64000, 0, FAAC_OUTPUT_ADTS));
    EXPECT_EQ(faacEncGetCurrentConfiguration(o.encoder.get())->bitRate, 48000u);

    EXPECT_EQ(faacEncGetCurrentConfiguration(nullptr), nullptr);
    EXPECT_EQ(faacEncSetConfiguration(nullptr, c), 0);
    EXPECT_EQ(faacEncSetConfiguration(o.encoder.get(), nullptr), 0);
}

// Varies one argument of a valid call at a time. The final configure succeeds only if no refused
// call marked the encoder as started.
TEST(FaacEncoder, EncodeRefusesBadCallsWithoutConsumingInput) {
    const opened o = open_encoder(48000, 2);
    ASSERT_NE(o.encoder, nullptr);
    // Holds two full calls' worth of values, so the count of 2049 below still lies inside the
    // buffer.
    std::vector<int16_t> pcm(o.input_samples * 2);
    std::vector<uint8_t> out(o.max_output);
    const auto encode = [&](faacEncHandle e, const int16_t* in, unsigned n, unsigned char* to, unsigned size) {
        return faacEncEncode(e, in, n, to, size);
    };
    const unsigned size = static_cast<unsigned>(out.size());
    EXPECT_EQ(encode(nullptr, pcm.data(), 2048, out.data(), size), -1);
    EXPECT_EQ(encode(o.encoder.get(), nullptr, 2048, out.data(), size), -1);
    EXPECT_EQ(encode(o.encoder.get(), pcm.data(), 2048, nullptr, size), -1);
    EXPECT_EQ(encode(o.encoder.get(), pcm.data(), 2049, out.data(), size), -1);  // more than one frame
    EXPECT_EQ(encode(o.encoder.get(), pcm.data(), 1023, out.data(), size), -1);  // half a sample frame
    // No input was given yet, so this returns 0 without starting the drain.
    EXPECT_EQ(encode(o.encoder.get(), pcm.data(), 0, out.data(), size), 0);
    // None of these went to the codec: the configuration can still change.
    EXPECT_TRUE(configure(o.encoder.get(), 64000, 0, FAAC_OUTPUT_ADTS));
    // Closing is the one call that reports a null handle with -1 and otherwise returns 0.
    EXPECT_EQ(faacEncClose(nullptr), -1);
}

// One tone file per case: the encoder's frames, the file as ffprobe and ffmpeg see it.
struct tone_case {
    unsigned long rate;
    unsigned channels;
};

class FaacToneFile : public ::testing::TestWithParam<tone_case> {};

// Encodes five seconds of a 1 kHz tone, then checks the call results, each header, the container
// figures and finally the decoded sound.
TEST_P(FaacToneFile, OneKilohertzToneSurvivesAsAacLc) {
    const tone_case tc = GetParam();
    constexpr double seconds = 5.0;
    // The level check reads one entry per channel, so the mono case compares against 0.5 only.
    const std::vector<double> amplitude = {0.5, 0.25};  // -6 and -12 dBFS: a swap or a mix shows
    const opened o = open_encoder(tc.rate, tc.channels);
    ASSERT_NE(o.encoder, nullptr);
    ASSERT_TRUE(configure(o.encoder.get(), 64000, 0, FAAC_OUTPUT_ADTS));
    const size_t frames = static_cast<size_t>(seconds * tc.rate);
    const std::vector<int16_t> pcm = zorv::testing::make_sine(static_cast<unsigned>(tc.rate), tc.channels, frames,
                                                              std::vector<double>(tc.channels, 1000.0), amplitude);
    const encoded e = encode_all(o, pcm);

    // Delay: the first call fills the codec and gives nothing; every later call gives one frame.
    const size_t calls = (frames + 1023) / 1024;
    // At 44100 Hz, 220500 samples need 216 calls and at 48000 Hz, 240000 need 235; the division
    // rounds up to count the short last call.
    ASSERT_EQ(e.results.size(), calls);
    EXPECT_EQ(e.results[0], 0);
    // One fewer than the calls, because encode_all leaves the codec's last frames undrained.
    ASSERT_EQ(e.frames.size(), calls - 1);
    for (size_t i = 1; i < calls; ++i) {
        // More than 7 means there is a payload behind the header, which also gives parse_adts the
        // bytes it reads.
        ASSERT_GT(e.results[i], 7) << "call " << i;
    }
    for (const auto& f : e.frames) {
        const adts_fields h = parse_adts(f);
        ASSERT_EQ(h.sync, 0xFFFu);
        EXPECT_EQ(h.id, 0u);  // MPEG-4
        EXPECT_EQ(h.layer, 0u);
        EXPECT_EQ(h.protection_absent, 1u);
        EXPECT_EQ(h.profile, 1u);  // AAC-LC
        EXPECT_EQ(h.channels, tc.channels);
        // A reader finds the next frame by this length, so it must count the header as well as the
        // payload.
        EXPECT_EQ(h.length, f.size());
        EXPECT_EQ(h.fullness, 0x7FFu);
        EXPECT_EQ(h.blocks, 0u);
        EXPECT_LE(f.size(), o.max_output);
    }

    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("tone.aac");
    ASSERT_TRUE(write_file(path, e.bytes()));

    std::ostringstream expected;
    // The comparison is on the whole text, so the keys must stand in the order in which ffprobe
    // prints them. The packet count shows that every frame written was recognised as one.
    expected << "codec_name=aac\nprofile=LC\nsample_rate=" << tc.rate << "\nchannels=" << tc.channels
             << "\nnb_read_packets=" << e.frames.size() << "\n";
    EXPECT_EQ(ffprobe_stream(path), expected.str());
    const double frame_seconds = 1024.0 / tc.rate;
    // At 44100 Hz, 215 frames last 215 x 1024 / 44100 = 4.992 s, well within one frame (0.023 s)
    // of the five seconds.
    EXPECT_NEAR(ffprobe_end_time(path), seconds, frame_seconds);

    int status = -1;
    const std::vector<int16_t> decoded = decode_with_ffmpeg(path, &status);
    ASSERT_EQ(status, 0);
    const size_t decoded_frames = decoded.size() / tc.channels;
    // The missing final frame and the priming frame nearly cancel out: 215 x 1024 = 220160 samples
    // against 220500 put in, a difference of 340.
    EXPECT_NEAR(static_cast<double>(decoded_frames), static_cast<double>(frames), 1024.0);
    // Three whole seconds from the middle of the file.
    const size_t first = tc.rate, count = 3 * tc.rate;
    // Guards the slice below, which skips the first second and takes three, keeping the start and
    // end of the tone out of the measurement.
    ASSERT_GE(decoded_frames, first + count);
    for (unsigned ch = 0; ch < tc.channels; ++ch) {
        const std::vector<double> x = zorv::testing::channel_of(decoded, tc.channels, ch, first, count);
        // A 1000 Hz tone rises through zero 1000 times a second, so three seconds give 3000. The
        // margin of 3 covers the cut edges; a wrong sample rate would miss by far more.
        EXPECT_NEAR(zorv::testing::rising_zero_crossings(x), 3000, 3) << "channel " << ch;
        // The reference is the RMS of a sine, its peak over the square root of two: 0.5 x 32767 /
        // 1.414 is about 11585. Swapped channels would read 6 dB off, far outside the 1 dB
        // allowed.
        const double level_db =
            zorv::testing::decibels(zorv::testing::rms(x) / (amplitude[ch] * 32767.0 / std::sqrt(2.0)));
        EXPECT_NEAR(level_db, 0.0, 1.0) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndChannels, FaacToneFile, ::testing::Values(tone_case{44100, 2}, tone_case{48000, 1}),
                         [](const ::testing::TestParamInfo<tone_case>& info) {
                             // Test names may hold only letters, digits and underscores, hence
                             // names such as 44100Hz2ch.
                             return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
                         });

// Runs two encoders over the same signal with settings that differ only in the output format. The
// payloads must match byte for byte, which relies on the codec giving the same output for the same
// input.
TEST(FaacEncoder, RawFramesAreTheAdtsFramesWithoutTheirHeader) {
    const std::vector<int16_t> pcm = zorv::testing::make_sine(44100, 2, 44100, {1000.0, 440.0}, {0.5, 0.25});
    const opened adts = open_encoder(44100, 2);
    const opened raw = open_encoder(44100, 2);
    ASSERT_NE(adts.encoder, nullptr);
    ASSERT_NE(raw.encoder, nullptr);
    ASSERT_TRUE(configure(adts.encoder.get(), 64000, 0, FAAC_OUTPUT_ADTS));
    ASSERT_TRUE(configure(raw.encoder.get(), 64000, 0, FAAC_OUTPUT_RAW));
    const encoded a = encode_all(adts, pcm);
    const encoded r = encode_all(raw, pcm);
    ASSERT_EQ(a.frames.size(), r.frames.size());
    // Without this, two empty results would pass the loop below without comparing anything.
    ASSERT_FALSE(a.frames.empty());
    for (size_t i = 0; i < a.frames.size(); ++i) {
        // Skips the seven header bytes; the raw frame must equal everything after them.
        ASSERT_EQ(std::vector<uint8_t>(a.frames[i].begin() + 7, a.frames[i].end()), r.frames[i]) << "frame " << i;
    }
}

TEST(FaacEncoder, Mpeg2VersionSetsTheAdtsIdBit) {
    const opened o = open_encoder(48000, 1);
    ASSERT_NE(o.encoder, nullptr);
    faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(o.encoder.get());
    // Only the version changes; the other fields keep the defaults, among them the ADTS output
    // that the test needs. open_codec does not read the version, so it shows in the header alone.
    c->mpegVersion = FAAC_MPEG2;
    ASSERT_EQ(faacEncSetConfiguration(o.encoder.get(), c), 1);
    const encoded e = encode_all(o, zorv::testing::make_sine(48000, 1, 48000, {1000.0}, {0.5}));
    ASSERT_FALSE(e.frames.empty());
    for (const auto& f : e.frames) {
        EXPECT_EQ(parse_adts(f).id, 1u);
        // 48000 Hz stands at index 3 of the rate table, so changing the version must leave the
        // neighbouring fields alone.
        EXPECT_EQ(parse_adts(f).rate_index, 3u);
    }
}

// The per-channel bitrate and the bandwidth reach the codec: a mix of 1 kHz and 8 kHz keeps both
// tones with the full band and loses the upper one behind a 4 kHz bandwidth; the file's size follows
// the bitrate.
TEST(FaacEncoder, BitRateAndBandWidthReachTheCodec) {
    constexpr unsigned rate = 44100;
    constexpr size_t frames = 3 * rate;
    std::vector<int16_t> pcm(frames * 2);
    // A fixed seed makes the noise, and so the encoded size, the same on every run. The unsigned
    // multiplication below wraps by definition.
    uint32_t noise = 12345;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        noise = noise * 1664525u + 1013904223u;
        // The top 16 bits give a value from 0 up to 1; centring and scaling it yields hiss between
        // -0.05 and 0.05, spread over the whole band.
        const double hiss = (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 0.1;
        const double v =
            0.3 * std::sin(2 * std::numbers::pi * 1000 * t) + 0.3 * std::sin(2 * std::numbers::pi * 8000 * t) + hiss;
        // The sum stays within 0.3 + 0.3 + 0.05 = 0.65 of full scale, so the cast to 16 bits
        // cannot overflow. Both channels get the same samples.
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(v * 32767.0));
    }
    temp_folder dir;
    ASSERT_TRUE(dir.ok());

    struct setting {
        unsigned long bitrate;
        unsigned bandwidth;
        bool keeps_8k;
    } settings[] = {{32000, 4000, false}, {96000, 0, true}, {96000, 16000, true}};
    // A fresh encoder per setting is needed, because the previous one no longer accepts a
    // configuration. The 16000 Hz case shows that a set bandwidth above 8 kHz still keeps the
    // upper tone.
    for (const auto& s : settings) {
        const opened o = open_encoder(rate, 2);
        ASSERT_NE(o.encoder, nullptr);
        ASSERT_TRUE(configure(o.encoder.get(), s.bitrate, s.bandwidth, FAAC_OUTPUT_ADTS));
        const encoded e = encode_all(o, pcm);
        const std::vector<uint8_t> bytes = e.bytes();
        // The duration comes from the frames actually written, not from the input length, so the
        // undrained frames do not distort the rate. The headers count too, 56 bits per frame or
        // about 2400 bits per second.
        const double bits_per_second = bytes.size() * 8.0 / (e.frames.size() * 1024.0 / rate);
        // The setting is per channel, hence the factor of two: 32000 should give about 64000 bits
        // per second, and 54400 to 73600 passes.
        EXPECT_NEAR(bits_per_second / (2.0 * s.bitrate), 1.0, 0.15) << s.bitrate << "/" << s.bandwidth;

        const std::string path =
            dir.file("mix" + std::to_string(s.bitrate) + "_" + std::to_string(s.bandwidth) + ".aac");
        ASSERT_TRUE(write_file(path, bytes));
        int status = -1;
        const std::vector<int16_t> decoded = decode_with_ffmpeg(path, &status);
        ASSERT_EQ(status, 0);
        // Skips the first half second and measures two seconds of the left channel; the other one
        // was given the same samples.
        const std::vector<double> x = zorv::testing::channel_of(decoded, 2, 0, rate / 2, 2 * rate);
        const double low = zorv::testing::tone_amplitude(x, 1000, rate);
        const double high = zorv::testing::tone_amplitude(x, 8000, rate);
        // The lower tone lies inside the band in every setting, so it must keep its peak of 0.3 x
        // 32767, about 9830.
        EXPECT_NEAR(zorv::testing::decibels(low / (0.3 * 32767)), 0.0, 1.0) << s.bitrate << "/" << s.bandwidth;
        if (s.keeps_8k) {
            EXPECT_NEAR(zorv::testing::decibels(high / (0.3 * 32767)), 0.0, 1.5) << s.bitrate << "/" << s.bandwidth;
        } else {
            // -30 dB is about a thirtieth of the original amplitude, roughly 311 out of 9830.
            EXPECT_LT(zorv::testing::decibels(high / (0.3 * 32767)), -30.0) << s.bitrate << "/" << s.bandwidth;
        }
    }
}

}  // namespace

// Given no samples after the last frame, the encoder hands out what it still holds, one frame per
// call, until 0: the file then carries the whole tone, its last milliseconds included.
TEST(FaacEncoder, NoSamplesDrainTheHeldFramesThenRefuseMoreInput) {
    constexpr unsigned long rate = 48000;
    const opened o = open_encoder(rate, 2);
    ASSERT_NE(o.encoder, nullptr);
    ASSERT_TRUE(configure(o.encoder.get(), 64000, 0, FAAC_OUTPUT_ADTS));
    // 10540 samples per channel: ten full calls and an eleventh with 600 interleaved values.
    const size_t frames = 10 * 1024 + 300;  // a short last frame
    const std::vector<int16_t> pcm =
        zorv::testing::make_sine(rate, 2, frames, std::vector<double>(2, 1000.0), std::vector<double>(2, 0.5));
    encoded e = encode_all(o, pcm);
    // Used only in the failure message further down, to show how many frames came before the
    // drain.
    const size_t before = e.frames.size();
    std::vector<uint8_t> buffer(o.max_output);
    int drained = 0;
    // The bound keeps the test from hanging if the encoder never reports 0; in that case drained
    // reaches 16 and the check after the loop fails.
    for (int i = 0; i < 16; ++i) {
        const int r = faacEncEncode(o.encoder.get(), nullptr, 0, buffer.data(), static_cast<unsigned>(buffer.size()));
        ASSERT_GE(r, 0);
        if (r == 0) {
            break;
        }
        e.frames.emplace_back(buffer.begin(), buffer.begin() + r);
        ++drained;
    }
    EXPECT_GE(drained, 1);
    EXPECT_LT(drained, 16);
    // Asking again after the end must keep giving 0 rather than an error, so a caller may call
    // once too often.
    EXPECT_EQ(faacEncEncode(o.encoder.get(), nullptr, 0, buffer.data(), static_cast<unsigned>(buffer.size())), 0);
    // The count and both buffers are valid, so the -1 comes from the drain having begun.
    EXPECT_EQ(faacEncEncode(o.encoder.get(), pcm.data(), 2048, buffer.data(), static_cast<unsigned>(buffer.size())),
              -1);
    // Every input frame (the short one too) comes out, after the codec's one priming frame.
    EXPECT_EQ(e.frames.size(), (frames + 1023) / 1024 + 1) << before << " before the drain";

    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("drained.aac");
    ASSERT_TRUE(write_file(path, e.bytes()));
    int status = -1;
    const std::vector<int16_t> decoded = decode_with_ffmpeg(path, &status);
    ASSERT_EQ(status, 0);
    // Twelve frames hold 12288 samples per channel, enough for the 10540 put in even with the
    // priming frame in front.
    EXPECT_GE(decoded.size() / 2, frames);
}
