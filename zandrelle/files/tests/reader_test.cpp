// The reader exports over files that ffmpeg wrote, checked against ffprobe -show_streams; the
// file-kind probe over heads given in blocks of their exact size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/exact_block.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/base/byte_buffer.h"
#include "zandrelle/codec/pitcure_binder.h"
#include "zandrelle/files/mpg_reader.h"
#include "zandrelle/files/reader.h"
#include "zorv.h"

namespace {

using namespace zorv;
using namespace zorv::testing;

// Three seconds of 320x240 H.264 at 25 frames/s with a key frame every 10 frames and no B-frames,
// and a 48 kHz stereo AAC tone at 96 kbit/s.
bool make_media(const std::string& path, bool video, bool audio, const std::vector<std::string>& format) {
    // The argument order matters to ffmpeg, which applies options to the next file named: first
    // the inputs, each with its own format, then the codec options, the container options and last
    // the output path.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (video) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3"});
    }
    if (audio) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2"});
    }
    // An equal maximum and minimum GOP length with scene-cut detection off fixes the key frames at
    // 10 apart, the number the key interval checks below rely on. Three seconds give 75 frames.
    if (video) {
        argv.insert(argv.end(), {"-c:v", "libx264", "-g", "10", "-keyint_min", "10", "-sc_threshold", "0", "-bf", "0",
                                 "-pix_fmt", "yuv420p"});
    }
    if (audio) {
        argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "96k"});
    }
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(path);
    std::string errors;
    const int status = run_program(argv, nullptr, &errors);
    // ASSERT_EQ cannot be used in a function that returns a value, so the failure is recorded here
    // and the bool lets the calling test stop with ASSERT_TRUE.
    EXPECT_EQ(status, 0) << errors;
    return status == 0;
}

// The bytes of a literal without its terminating zero (zeros inside it included).
template <size_t N>
std::vector<uint8_t> text(const char (&s)[N]) {
    // N counts the terminating zero, so "tmff\0\0\0\2" has N = 9 and gives 8 bytes; strlen would
    // have stopped after 4.
    return std::vector<uint8_t>(s, s + N - 1);
}

// Returns the first stream of the given codec_type, or a null value when the file has none, which
// callers test with isNull. Counting the packets makes ffprobe read the whole file and fills
// nb_read_packets, the figure compared with the handle's frame counts.
Json::Value probed_stream(const std::string& path, const char* type) {
    const Json::Value all = ffprobe_json({"-show_streams", "-count_packets"}, path);
    for (const Json::Value& s : all["streams"]) {
        if (s["codec_type"].asString() == type) {
            return s;
        }
    }
    return Json::Value();
}

// Stops the handle at the end of the scope, also when a failed ASSERT leaves the test early. It
// accepts null, since a refused open is only noticed afterwards. Keep one owner for each handle: a
// copy would stop it a second time.
struct reader_handle {
    zorv_word* h = nullptr;
    explicit reader_handle(zorv_word* handle) : h(handle) {}
    ~reader_handle() { zorv_stop_reader(h); }
};

// Zeroed records for zorv_clone_encinfo. The settings word of the video record holds an allocated
// block that the caller must free; without video it stays 0 and free does nothing. Use a new
// object for each call, because a second fill would overwrite the pointer to the first block.
struct encoder_records {
    zorv_word video[VIDEOENC_WORDS] = {};
    zorv_word audio[AUDIOENC_WORDS] = {};
    ~encoder_records() { std::free(reinterpret_cast<void*>(video[VIDEOENC_SETTINGS])); }
};

class ReaderExports : public ::testing::Test {
protected:
    temp_folder dir;
};

TEST_F(ReaderExports, Mp4HandleAndEncoderSettingsMatchFfprobe) {
    const std::string path = dir.file("av.mp4");
    ASSERT_TRUE(make_media(path, true, true, {"-f", "mp4"}));
    const Json::Value v = probed_stream(path, "video");
    const Json::Value a = probed_stream(path, "audio");
    ASSERT_FALSE(v.isNull());
    ASSERT_FALSE(a.isNull());

    // Naming the type and leaving it to the probe with -1 must lead to the same handle, so both go
    // through the same checks.
    for (const int type : {static_cast<int>(ZORV_READER_MP4), -1}) {
        SCOPED_TRACE(type);
        int user = 0;
        reader_handle r(zorv_open_reader(type, path.c_str(), nullptr, &user));
        ASSERT_NE(r.h, nullptr);
        EXPECT_EQ(r.h[ZORV_READER_TYPE], ZORV_READER_MP4);
        // The user word holds the address that was passed in, so the handle is compared with the
        // pointer and not with the value behind it.
        EXPECT_EQ(r.h[ZORV_READER_USER], reinterpret_cast<zorv_word>(&user));
        EXPECT_EQ(r.h[ZORV_READER_WIDTH], v["width"].asInt());
        EXPECT_EQ(r.h[ZORV_READER_HEIGHT], v["height"].asInt());
        EXPECT_EQ(r.h[ZORV_READER_VIDEOFRAMES], std::stoi(v["nb_read_packets"].asString()));
        EXPECT_EQ(r.h[ZORV_READER_SAMPLERATE], std::stoi(a["sample_rate"].asString()));
        EXPECT_EQ(r.h[ZORV_READER_CHANNELS], a["channels"].asInt());
        EXPECT_EQ(r.h[ZORV_READER_AUDIOFRAMES], std::stoi(a["nb_read_packets"].asString()));
        EXPECT_EQ(r.h[ZORV_READER_DURATION], 4);  // (3000 ms + 1000) / 1000
        EXPECT_EQ(zorv_opera_reader(r.h, 1, 1, 1, 0), ZORV_READER_DELIVERY_FAILED);  // no callback to deliver to
    }

    reader_handle r(zorv_open_reader(-1, path.c_str(), nullptr, nullptr));
    ASSERT_NE(r.h, nullptr);
    // Measuring the frame rate, key interval and bit rate means reading samples. A second round on
    // the same handle gives the same numbers only if the first left the tracks at their start.
    for (int round = 0; round < 2; ++round) {  // the tracks are rewound after the measurement
        SCOPED_TRACE(round);
        encoder_records e;
        ASSERT_EQ(zorv_clone_encinfo(r.h, e.video, e.audio), 0);
        EXPECT_EQ(e.video[VIDEOENC_STREAM_TYPE], STREAM_TYPE_H264);
        EXPECT_EQ(e.video[VIDEOENC_WIDTH], 320);
        EXPECT_EQ(e.video[VIDEOENC_HEIGHT], 240);
        EXPECT_EQ(e.video[VIDEOENC_FRAME_RATE], 25);
        EXPECT_EQ(e.video[VIDEOENC_KEY_INTERVAL], 10);
        EXPECT_NE(e.video[VIDEOENC_SETTINGS], 0);
        EXPECT_EQ(e.audio[AUDIOENC_STREAM_TYPE], STREAM_TYPE_AAC);
        EXPECT_EQ(e.audio[AUDIOENC_IN_CHANNELS], 2);
        EXPECT_EQ(e.audio[AUDIOENC_IN_SAMPLE_RATE], 48000);
        // The input words carry the file's format, while the channel count and sample rate without
        // IN are left at -1.
        EXPECT_EQ(e.audio[AUDIOENC_CHANNELS], -1);
        EXPECT_EQ(e.audio[AUDIOENC_SAMPLE_RATE], -1);
        const int probed_bitrate = std::stoi(a["bit_rate"].asString());
        // The bit rate is measured, so 5 percent either way is allowed: for a probed 96000 that is
        // 91200 to 100800.
        EXPECT_NEAR(static_cast<double>(e.audio[AUDIOENC_BITRATE]), probed_bitrate, probed_bitrate * 0.05);
    }

    // The video record may be null when only the audio settings are wanted.
    encoder_records only_audio;
    EXPECT_EQ(zorv_clone_encinfo(r.h, nullptr, only_audio.audio), 0);
    EXPECT_EQ(only_audio.audio[AUDIOENC_STREAM_TYPE], STREAM_TYPE_AAC);

    byte_buffer sps;
    byte_buffer pps;
    ASSERT_EQ(reader_get_avc1_config(r.h, &sps, &pps), 1);
    ASSERT_GT(sps.length, 4);
    // The low five bits of an H.264 unit's first byte are its type, 7 for an SPS and 8 for a PPS.
    // Finding them in byte 0 shows that the buffers begin with the unit itself, with no length or
    // start code before it.
    EXPECT_EQ(sps.data[0] & 0x1F, 7);
    ASSERT_GT(pps.length, 0);
    EXPECT_EQ(pps.data[0] & 0x1F, 8);
    byte_buffer asc;
    const int asc_length = reader_get_mp4a_config(r.h, &asc);
    ASSERT_GE(asc_length, 2);
    EXPECT_EQ(asc.length, asc_length);
    // The top five bits of an AudioSpecificConfig are the object type. AAC LC at 48 kHz in stereo
    // begins with 0x11, and 0x11 >> 3 = 2.
    EXPECT_EQ(asc.data[0] >> 3, 2);  // AAC LC
}

TEST_F(ReaderExports, Mp4WithoutAMediumLeavesItsWordsZero) {
    const std::string video_only = dir.file("v.mp4");
    const std::string audio_only = dir.file("a.mp4");
    ASSERT_TRUE(make_media(video_only, true, false, {"-f", "mp4"}));
    ASSERT_TRUE(make_media(audio_only, false, true, {"-f", "mp4"}));
    {
        reader_handle r(zorv_open_reader(-1, video_only.c_str(), nullptr, nullptr));
        ASSERT_NE(r.h, nullptr);
        // In an MP4 handle the words of a missing medium are 0; the transport stream test below
        // expects -1 for most of the same words.
        for (const int w : {ZORV_READER_SAMPLERATE, ZORV_READER_CHANNELS, ZORV_READER_AUDIOFRAMES}) {
            EXPECT_EQ(r.h[w], 0) << w;
        }
        byte_buffer asc;
        EXPECT_EQ(reader_get_mp4a_config(r.h, &asc), -1);
        EXPECT_EQ(asc.length, 0);
        encoder_records e;
        // A missing track is no error for the clone call: it still returns 0, and the caller has
        // to look at the stream type word to learn whether a record was filled.
        EXPECT_EQ(zorv_clone_encinfo(r.h, e.video, e.audio), 0);
        EXPECT_EQ(e.audio[AUDIOENC_STREAM_TYPE], 0);  // no AAC track: the record is untouched
    }
    reader_handle r(zorv_open_reader(-1, audio_only.c_str(), nullptr, nullptr));
    ASSERT_NE(r.h, nullptr);
    for (const int w : {ZORV_READER_WIDTH, ZORV_READER_HEIGHT, ZORV_READER_VIDEOFRAMES}) {
        EXPECT_EQ(r.h[w], 0) << w;
    }
    byte_buffer sps;
    byte_buffer pps;
    EXPECT_EQ(reader_get_avc1_config(r.h, &sps, &pps), -1);
    EXPECT_EQ(sps.length + pps.length, 0);
}

TEST_F(ReaderExports, TsHandlesProbeTheirStreams) {
    struct file_case {
        const char* name;
        bool video;
        bool audio;
    };
    // The three files cover both media and each one alone, so the expected values below are picked
    // by the case's flags.
    for (const file_case& c : {file_case{"av.ts", true, true}, file_case{"v.ts", true, false},
                               file_case{"a.ts", false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(make_media(path, c.video, c.audio, {"-f", "mpegts"}));
        reader_handle r(zorv_open_reader(-1, path.c_str(), nullptr, nullptr));
        ASSERT_NE(r.h, nullptr);
        // The file was opened with -1, so this also shows that the probe recognised the transport
        // stream.
        EXPECT_EQ(r.h[ZORV_READER_TYPE], ZORV_READER_MPG);
        EXPECT_EQ(r.h[ZORV_READER_DURATION], 0);  // no index beside the file
        // A medium the stream does not carry reads as -1 here, not as 0 as in an MP4 handle.
        EXPECT_EQ(r.h[ZORV_READER_WIDTH], c.video ? 320 : -1);
        EXPECT_EQ(r.h[ZORV_READER_HEIGHT], c.video ? 240 : -1);
        EXPECT_EQ(r.h[ZORV_READER_SAMPLERATE], c.audio ? 48000 : -1);
        EXPECT_EQ(r.h[ZORV_READER_CHANNELS], c.audio ? 2 : -1);
        // The frame counts stay 0 even for the streams that are present, so callers cannot take 0
        // as a sign that a medium is missing.
        EXPECT_EQ(r.h[ZORV_READER_AUDIOFRAMES], 0);
        EXPECT_EQ(r.h[ZORV_READER_VIDEOFRAMES], 0);

        for (int round = 0; round < 2; ++round) {  // the reader starts again after each measurement
            SCOPED_TRACE(round);
            encoder_records e;
            ASSERT_EQ(zorv_clone_encinfo(r.h, e.video, e.audio), 0);
            // The encoder records differ from the handle's words: what belongs to a missing medium
            // stays at the zero it was initialised with, not -1.
            EXPECT_EQ(e.video[VIDEOENC_STREAM_TYPE], c.video ? STREAM_TYPE_H264 : 0);
            EXPECT_EQ(e.video[VIDEOENC_WIDTH], c.video ? 320 : 0);
            EXPECT_EQ(e.video[VIDEOENC_KEY_INTERVAL], c.video ? 10 : 0);
            EXPECT_EQ(e.video[VIDEOENC_SETTINGS] != 0, c.video);
            EXPECT_EQ(e.audio[AUDIOENC_STREAM_TYPE], c.audio ? STREAM_TYPE_AAC : 0);
            EXPECT_EQ(e.audio[AUDIOENC_IN_CHANNELS], c.audio ? 2 : 0);
            EXPECT_EQ(e.audio[AUDIOENC_IN_SAMPLE_RATE], c.audio ? 48000 : 0);
            // The tone was encoded at 96 kbit/s, yet 32000 is expected for a transport stream. The
            // value is not a measurement here, so it is not compared with ffprobe as in the MP4
            // test.
            EXPECT_EQ(e.audio[AUDIOENC_BITRATE], c.audio ? 32000 : 0);
        }
        byte_buffer sps;
        byte_buffer pps;
        EXPECT_EQ(reader_get_avc1_config(r.h, &sps, &pps), -1);  // kind 2 has no avcC
    }
}

TEST_F(ReaderExports, APrivateDataStreamTakesItsTypeFromItsDescriptors) {
    // ffmpeg's system-B TS carries AC-3 as private data (type 6) with an "AC-3" registration and an
    // AC-3 descriptor; the type stays through every later copy of the PMT.
    const std::string path = dir.file("ac3.ts");
    std::string errors;
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=48000:duration=2", "-ac", "2", "-c:a", "ac3",
                           "-mpegts_flags", "system_b", "-f", "mpegts", path},
                          nullptr, &errors),
              0)
        << errors;
    reader_handle r(zorv_open_reader(-1, path.c_str(), nullptr, nullptr));
    ASSERT_NE(r.h, nullptr);
    // The handle's object word is the reader itself. The cast is valid only for a handle of the
    // MPG type, which this file gives.
    auto* reader = reinterpret_cast<mpg_reader*>(r.h[ZORV_READER_OBJECT]);
    const ts_psi_table& table = reader->table();
    ASSERT_GE(table.program_index, 0);
    ASSERT_EQ(table.stream_count[table.program_index], 1);
    // The table keeps its streams in flat arrays; at() turns the program and the stream's place in
    // it into the index used for stream_type.
    const int slot = ts_psi_table::at(table.program_index, 0);
    EXPECT_EQ(table.stream_type[slot], STREAM_TYPE_AC3);
    mpg_packet packet;  // ffmpeg repeats the PMT every 100 ms: the whole file holds about 20 copies
    // Reads to the end of the file, where read_packet turns negative. The packets themselves are
    // of no interest; reading them takes the reader past the repeated PMTs, after which the type
    // is checked again.
    for (int status = 0; reader->read_packet(packet, &status, 0) >= 0;) {
        // The data block is freed only when the packet says that the caller owns it; other blocks
        // must be left alone.
        if (packet.word[mpg::data] != 0 && packet.word[mpg::caller_owns] == 1) {
            std::free(reinterpret_cast<void*>(packet.word[mpg::data]));
        }
    }
    EXPECT_EQ(table.stream_type[slot], STREAM_TYPE_AC3);
}

TEST_F(ReaderExports, RefusedOpensGiveNull) {
    const std::string empty = dir.file("empty.mp4");
    const std::string playlist = dir.file("list.m3u8");
    ASSERT_TRUE(write_file(empty, {}));
    // A playlist is a kind the probe knows but no reader opens, so it shows that a successful
    // probe is not enough. The size is taken without the literal's terminating zero.
    const char m3u[] = "#EXTM3U\n#EXT-X-VERSION:3\n";
    ASSERT_TRUE(write_file(playlist, std::vector<uint8_t>(m3u, m3u + sizeof m3u - 1)));
    EXPECT_EQ(probe_media_file(empty.c_str()), media_kind_unread);
    EXPECT_EQ(probe_media_file(dir.file("missing").c_str()), media_kind_unread);
    EXPECT_EQ(probe_media_file(playlist.c_str()), media_kind_m3u8);
    EXPECT_EQ(zorv_open_reader(-1, empty.c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(zorv_open_reader(-1, playlist.c_str(), nullptr, nullptr), nullptr);
    // Naming a type does not force the file open: the content must still fit the reader.
    EXPECT_EQ(zorv_open_reader(ZORV_READER_MP4, playlist.c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(zorv_open_reader(ZORV_READER_MPG, playlist.c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(zorv_open_reader(3, playlist.c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(zorv_open_reader(-1, nullptr, nullptr, nullptr), nullptr);
    zorv_stop_reader(nullptr);

    // A handle whose type is set but whose object word is 0. The exports must look at the object
    // and not rely on the type alone.
    zorv_word no_object[ZORV_READER_WORDS] = {};
    no_object[ZORV_READER_TYPE] = ZORV_READER_MP4;
    encoder_records e;
    EXPECT_EQ(zorv_clone_encinfo(no_object, e.video, e.audio), ZORV_CLONE_NO_READER);
    EXPECT_EQ(zorv_clone_encinfo(nullptr, e.video, e.audio), ZORV_CLONE_NO_READER);
    byte_buffer sps;
    byte_buffer pps;
    EXPECT_EQ(reader_get_avc1_config(no_object, &sps, &pps), -1);
}

TEST_F(ReaderExports, DecodersTakeTheirConfigurationFromAReader) {
    const std::string path = dir.file("av.mp4");
    ASSERT_TRUE(make_media(path, true, true, {"-f", "mp4"}));
    reader_handle r(zorv_open_reader(-1, path.c_str(), nullptr, nullptr));
    ASSERT_NE(r.h, nullptr);
    const Json::Value v = probed_stream(path, "video");
    const Json::Value a = probed_stream(path, "audio");
    // ffprobe's extradata_size is the avcC record and the AudioSpecificConfig.
    zorv_decoder* decoder = zorv_open_videodecoder(STREAM_TYPE_H264);
    ASSERT_NE(decoder, nullptr);
    // On success the call returns the number of configuration bytes taken from the reader, not 0,
    // so it can be checked against the size ffprobe reports for the same record.
    EXPECT_EQ(zorv_init_videodecoder(decoder, 1, r.h), v["extradata_size"].asInt());
    zorv_stop_videodecoder(decoder);
    zorv_decoder* audio = zorv_open_audiodecoder(STREAM_TYPE_AAC);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(zorv_init_audiodecoder(audio, 1, r.h), a["extradata_size"].asInt());
    zorv_stop_audiodecoder(audio);
}

TEST_F(ReaderExports, BinderIsMadeFromAReaderAndStopped) {
    const std::string av = dir.file("av.mp4");
    const std::string audio_only = dir.file("a.mp4");
    ASSERT_TRUE(make_media(av, true, true, {"-f", "mp4"}));
    ASSERT_TRUE(make_media(audio_only, false, true, {"-f", "mp4"}));
    reader_handle r(zorv_open_reader(-1, av.c_str(), nullptr, nullptr));
    ASSERT_NE(r.h, nullptr);

    // A binder is made only by the bind operation with a reader; another operation number or a
    // null reader gives null.
    EXPECT_EQ(zorv_miscopera2(2, 0, 0, r.h), nullptr);
    EXPECT_EQ(zorv_miscopera2(ZORV_MISCOPERA2_BIND_DECODER, 0, 0, nullptr), nullptr);
    // A capacity that is not positive falls back to 512, so -5 and 0 both give 512 while 7 is kept
    // as it is.
    for (const int capacity : {-5, 0, 7}) {
        SCOPED_TRACE(capacity);
        void* binder = zorv_miscopera2(ZORV_MISCOPERA2_BIND_DECODER, 0, capacity, r.h);
        ASSERT_NE(binder, nullptr);
        auto* b = static_cast<pitcure_binder*>(binder);
        EXPECT_EQ(b->capacity(), capacity > 0 ? capacity : 512);
        EXPECT_TRUE(b->has_decoder());
        // A binder takes its decoder once. A second init is turned down with its own result even
        // though the reader is the same, and the decoder already held stays in place.
        EXPECT_EQ(b->init(r.h), binder_already_open);
        zorv_stop_binder(binder);  // LeakSanitizer checks that the decoder went with it
    }
    zorv_stop_binder(nullptr);

    // No "avc1" track: the decoder refuses, and nothing is kept (LeakSanitizer).
    reader_handle no_video(zorv_open_reader(-1, audio_only.c_str(), nullptr, nullptr));
    ASSERT_NE(no_video.h, nullptr);
    EXPECT_EQ(zorv_miscopera2(ZORV_MISCOPERA2_BIND_DECODER, 0, 0, no_video.h), nullptr);
    // Calling init directly shows the result that the export above reduces to a null pointer, and
    // that a refused binder holds no decoder.
    pitcure_binder direct(0);
    EXPECT_EQ(direct.init(no_video.h), binder_refused);
    EXPECT_FALSE(direct.has_decoder());
}

TEST(ProbeMediaKind, TableOfHeadsInExactBlocks) {
    struct head_case {
        std::vector<uint8_t> head;
        int32_t kind;
    };
    // Four packets make 752 bytes, enough for the 613 the sniff asks for. The 0xFF filling keeps
    // the sync byte 0x47 at offsets 0, 188, 376 and 564 only.
    std::vector<uint8_t> ts(188 * 4, 0xFF);  // the sniff wants 613 bytes from the first sync
    for (int i = 0; i < 4; ++i) {
        ts[static_cast<size_t>(i) * 188] = 0x47;
    }
    // Literals such as "\x08" "foov" are split on purpose: a hex escape takes in all hex digits
    // that follow, so the f would otherwise become part of the number.
    const std::vector<head_case> cases = {
        {text("#EXTM3U\n"), media_kind_m3u8},
        {text("#EXTM3"), media_kind_unknown},  // one byte short
        {text("<?xml version"), media_kind_xml},
        {text("<?xm"), media_kind_unknown},
        {text("[TINDEX.HEADER]\n"), media_kind_tidx},
        {text("tmff\0\0\0\2"), media_kind_mp4},
        {text("\0\0\0\x20" "ftypisom"), media_kind_mp4},
        {text("\0\0\0\x08" "foov"), media_kind_mp4},
        {text("\0\0\0\x08" "pnot"), media_kind_mp4},
        {text("\0\0\0\x08" "moo"), media_kind_unknown},  // the code cut short
        {text("\0\0\0\x08" "trak"), media_kind_unknown},
        {ts, media_kind_mpg},
        {text("plain text, nothing known"), media_kind_unknown},
        {{}, media_kind_unread},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const exact_block block(cases[i].head);
        EXPECT_EQ(probe_media_kind(reinterpret_cast<const char*>(block.data()), static_cast<int>(block.size()), nullptr),
                  cases[i].kind);
    }
    // A null head counts as unread whatever length comes with it, the same result as for the empty
    // block above.
    EXPECT_EQ(probe_media_kind(nullptr, 10, nullptr), media_kind_unread);
}

// Heads of ffmpeg's MP4 and TS files, mutated and cut to every length up to the probe's 1520 bytes, in
// blocks of their exact size: AddressSanitizer reports any read past them; the kind is one of the
// table's.
TEST_F(ReaderExports, ProbeOfMutatedHeadsStaysWithinThem) {
    const std::string mp4 = dir.file("m.mp4");
    const std::string ts = dir.file("m.ts");
    ASSERT_TRUE(make_media(mp4, true, true, {"-f", "mp4"}));
    ASSERT_TRUE(make_media(ts, true, true, {"-f", "mpegts"}));
    // The constant seed makes each run produce the same heads, so a failure can be repeated.
    std::mt19937 random(14);
    for (const std::string& path : {mp4, ts}) {
        std::vector<uint8_t> head = read_file(path);
        // resize alone would pad a shorter file with zeros, so the length is limited to what was
        // read.
        head.resize(std::min<size_t>(head.size(), probe_head_bytes));
        for (int round = 0; round < 400; ++round) {
            std::vector<uint8_t> mutated = head;
            // Between 1 and 8 bytes are overwritten. A place may be hit twice or receive the value
            // it already had, so this is an upper limit on the changes.
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int f = 0; f < flips; ++f) {
                mutated[random() % mutated.size()] = static_cast<uint8_t>(random());
            }
            // The cut comes after the mutation because the line above needs a size other than 0
            // for its modulo. Adding 1 lets the result be any length from 0 to the whole head.
            mutated.resize(random() % (mutated.size() + 1));
            const exact_block block(mutated);
            // Starts at -1, so a transport stream result passes the check below only if the probe
            // really stored the sync offset, which must also lie inside the cut block.
            int offset = -1;
            const int32_t kind = probe_media_kind(reinterpret_cast<const char*>(block.data()), block.size(), &offset);
            const bool known = kind == media_kind_m3u8 || kind == media_kind_xml || kind == media_kind_tidx ||
                               kind == media_kind_mp4 || kind == media_kind_mpg || kind == media_kind_unknown ||
                               kind == media_kind_unread;
            ASSERT_TRUE(known) << kind;
            if (kind == media_kind_mpg) {
                EXPECT_GE(offset, 0);
                EXPECT_LT(offset, block.size());
            }
        }
    }
}

}  // namespace
