// mp4_reader over files that ffmpeg wrote (checked against ffprobe) and over the library's own
// ".tmf" recordings (checked against the frames written).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/audio_signal.h"
#include "tests/support/av_fixture.h"
#include "tests/support/byte_helpers.h"
#include "tests/support/media_peers.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/files/mp4_reader.h"
#include "zandrelle/files/tests/mp4_test_support.h"
#include "zandrelle/files/tests/tmf_recording.h"
#include "zandrelle/files/tmf_streamio.h"

namespace {

using namespace zorv;
using namespace zorv::files_test;
using namespace zorv::testing;

// Frees the record that read() stores through &s when the scope ends, also when an ASSERT leaves
// the test early. Use a new owner for each read: a second read into the same one would replace the
// pointer and lose the first record.
struct sample_owner {
    reader_sample* s = nullptr;
    ~sample_owner() { free_reader_sample(s); }
};

// Copies the buffer's used length into a vector, so that expectations compare contents and print
// them on failure.
bytes buffer_bytes(const byte_buffer& b) { return bytes(b.data, b.data + b.length); }

// Overwrites n bytes in place, most significant first, without growing the vector. The caller
// keeps at + n within its size.
void put_be(bytes& b, size_t at, uint64_t value, int n) {
    const bytes v = be(value, n);
    std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
}

// Runs ffmpeg with its input closed off and only errors printed. The -y matters: one test writes
// over a file that exists already, and ffmpeg would otherwise refuse. A failure is recorded here
// with ffmpeg's messages, and the result lets the caller stop.
bool ffmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string errors;
    const int status = run_program(argv, nullptr, &errors);
    EXPECT_EQ(status, 0) << errors;
    return status == 0;
}

// An AMR-NB storage file ("#!AMR\n", then the frames) of a tone, from opencore-amr.
std::string amr_file(const temp_folder& dir, int frames) {
    // One AMR-NB frame covers 160 samples at 8000 Hz, or 20 ms, so 150 frames make 3 seconds of
    // tone and 50 make 1.
    const std::vector<int16_t> pcm = make_sine(8000, 1, static_cast<size_t>(frames) * 160, {440.0}, {0.5});
    bytes file = text("#!AMR\n");
    for (const bytes& f : amr_nb_frames(pcm, 7)) {
        file.insert(file.end(), f.begin(), f.end());
    }
    const std::string path = dir.file("tone.amr");
    write_file(path, file);
    return path;
}

// Rounds down, as the expected times do: 1024 ticks at 44100 are 1024000 / 44100 = 23 ms. The
// product is formed in 128 bits so that large tick counts cannot overflow before the division.
uint32_t ms_of(int64_t ticks, uint32_t timescale) {
    return static_cast<uint32_t>(static_cast<unsigned __int128>(static_cast<uint64_t>(ticks)) * 1000u / timescale);
}

// Takes the denominator of a time base such as "1/12800", which gives 12800. This is the timescale
// only because the numerator is 1.
uint32_t timescale_of(const Json::Value& stream) {
    const std::string base = stream["time_base"].asString();
    return static_cast<uint32_t>(std::stoul(base.substr(base.find('/') + 1)));
}

// Every sample of table entry `entry` equals ffprobe's packet (bytes at its position, times, key),
// the last one included; then the track is at its end, and stays there.
void expect_samples_as_probed(mp4_reader& reader, int entry, const std::string& path, int stream_index) {
    // The positions ffprobe reports are offsets into the file, so the expected payloads are cut
    // from the file's own bytes and not from decoded output.
    const std::vector<probe_packet> packets = probe_packets(path, std::to_string(stream_index).c_str());
    const bytes file = read_file(path);
    const reader_track& t = reader.track(entry);
    ASSERT_EQ(t.samples, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        sample_owner out;
        // On input this selects the table entry to read from. It is set afresh for each read
        // because the reader gets a pointer to it and can write to it.
        int track = entry;
        ASSERT_EQ(reader.read(&out.s, &track), mp4_read_sample);
        const probe_packet& p = packets[i];
        EXPECT_EQ(out.s->index, i);
        EXPECT_EQ(out.s->dts, ms_of(p.dts, t.timescale));
        // For audio the presentation time is expected to equal the decoding time, so ffprobe's dts
        // serves for both.
        EXPECT_EQ(out.s->pts, ms_of(t.type == reader_track_video ? p.pts : p.dts, t.timescale));
        // Only video samples carry the key mark; an audio sample has 0 even where ffprobe flags
        // the packet.
        EXPECT_EQ(out.s->key, t.type == reader_track_video && p.key ? 1 : 0);
        EXPECT_EQ(out.s->headroom, reader.headroom());
        // Checked as an ASSERT ahead of the bytes, so that a wrong length ends the check before
        // the payload is compared.
        ASSERT_EQ(static_cast<int64_t>(out.s->length), p.size);
        const bytes expected(file.begin() + p.pos, file.begin() + p.pos + p.size);
        ASSERT_EQ(bytes(out.s->payload(), out.s->payload() + out.s->length), expected);
    }
    // Two reads past the last sample show that the end is a lasting state and that neither read
    // hands out a record.
    for (int again = 0; again < 2; ++again) {
        int track = entry;
        reader_sample* none = nullptr;
        EXPECT_EQ(reader.read(&none, &track), mp4_read_end);
        EXPECT_EQ(none, nullptr);
    }
}

// The table against ffprobe -show_streams: one entry per audio or video stream, in file order.
void expect_table_as_probed(const mp4_reader& reader, const std::string& path) {
    // The -show_data option makes ffprobe print the extradata as a hex dump, which is compared
    // with the decoder configuration further down.
    const Json::Value probe = ffprobe_json({"-show_streams", "-show_data"}, path);
    ASSERT_FALSE(probe.isNull());
    const Json::Value& streams = probe["streams"];
    // Has to hold before the loop, since table entry i is matched with stream i. It also limits
    // this helper to files whose streams are all audio or video.
    ASSERT_EQ(reader.track_count(), static_cast<int>(streams.size()));
    // Counts the tracks of each type, with the type value itself as the position in the array. The
    // totals are compared with the reader's own counts at the end.
    int ordinals[3] = {0, 0, 0};
    for (int i = 0; i < reader.track_count(); ++i) {
        SCOPED_TRACE("track " + std::to_string(i));
        const Json::Value& s = streams[i];
        const reader_track& t = reader.track(i);
        const bool video = s["codec_type"].asString() == "video";
        EXPECT_EQ(t.type, video ? reader_track_video : reader_track_audio);
        EXPECT_STREQ(t.codec, s["codec_tag_string"].asCString());
        EXPECT_EQ(t.samples, std::stoul(s["nb_frames"].asString()));
        EXPECT_EQ(t.timescale, timescale_of(s));
        ++ordinals[t.type];
        if (video) {
            EXPECT_EQ(t.width, s["width"].asInt());
            EXPECT_EQ(t.height, s["height"].asInt());
        } else {
            EXPECT_EQ(t.samplerate, std::stoi(s["sample_rate"].asString()));
            EXPECT_EQ(t.channels, s["channels"].asInt());
        }
        const bytes extradata = hex_dump_bytes(s["extradata"].asString());
        // Where the configuration lands depends on the codec: avc1 and mp4v fill config, mp4a
        // fills audio_config, and the remaining codecs of these files, such as samr, leave both
        // empty.
        if (t.codec_is("avc1")) {
            EXPECT_EQ(buffer_bytes(t.config), extradata);
        } else if (t.codec_is("mp4v")) {
            EXPECT_EQ(buffer_bytes(t.config), extradata);  // the esds of a video track
            EXPECT_EQ(t.audio_config.length, 0);
        } else if (t.codec_is("mp4a")) {
            EXPECT_EQ(buffer_bytes(t.audio_config), extradata);
            EXPECT_EQ(static_cast<int64_t>(t.bitrate), std::stoll(s["bit_rate"].asString()));
        } else {
            EXPECT_EQ(t.config.length, 0);
            EXPECT_EQ(t.audio_config.length, 0);
        }
    }
    EXPECT_EQ(reader.video_count(), ordinals[reader_track_video]);
    EXPECT_EQ(reader.audio_count(), ordinals[reader_track_audio]);
}

TEST(Mp4Reader, FfmpegFilesReadAsFfprobeSeesThem) {
    temp_folder dir;
    const std::string amr = amr_file(dir, 150);
    const std::vector<std::string> pattern = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "3"};
    struct file_case {
        const char* name;
        std::vector<std::string> arguments;
    };
    // The cases differ in what the reader has to cope with. B frames make pts and dts differ,
    // faststart puts the movie box ahead of the media data, and the 3gp files bring another brand
    // and the AMR and H.263 codecs. The H.263 case uses 176x144 because that codec encodes only a
    // few fixed picture sizes.
    const file_case cases[] = {
        {"h264_aac.mp4",
         {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
          "-t", "3", "-c:v", "libx264", "-g", "25", "-bf", "2", "-c:a", "aac", "-ac", "2"}},
        {"faststart_mono.mp4",
         {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
          "-t", "2", "-c:v", "libx264", "-c:a", "aac", "-ac", "1", "-movflags", "+faststart"}},
        {"h264_aac.3gp",
         {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=15", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000",
          "-t", "2", "-c:v", "libx264", "-c:a", "aac", "-ac", "1", "-f", "3gp"}},
        {"h263_amr.3gp",
         {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-i", amr, "-t", "3", "-c:v", "h263", "-c:a", "copy", "-f",
          "3gp"}},
        {"mpeg4_aac.mp4",
         {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
          "-t", "2", "-c:v", "mpeg4", "-c:a", "aac", "-ac", "2"}},
        {"audio_only.3gp", {"-i", amr, "-c:a", "copy", "-f", "3gp"}},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(path);
        ASSERT_TRUE(ffmpeg(arguments));
        mp4_reader reader;
        // Comes before open here and in the other tests, and each sample must report the same
        // headroom later.
        reader.set_headroom(16);
        ASSERT_TRUE(reader.open(path.c_str()));
        EXPECT_FALSE(reader.is_recording());
        EXPECT_EQ(reader.major_brand_text(), major_brand(path));
        expect_table_as_probed(reader, path);
        // Entry i is also ffprobe's stream i, hence the index passed twice. Each track is read to
        // its end before the next one starts, which works only if every track keeps a read
        // position of its own.
        for (int i = 0; i < reader.track_count(); ++i) {
            SCOPED_TRACE("track " + std::to_string(i));
            expect_samples_as_probed(reader, i, path, i);
        }
        // All tracks are at their end by now, so getting sample 0 from each shows that rewind
        // resets every track and not just one.
        reader.rewind();
        for (int i = 0; i < reader.track_count(); ++i) {
            sample_owner first;
            int track = i;
            ASSERT_EQ(reader.read(&first.s, &track), mp4_read_sample);
            EXPECT_EQ(first.s->index, 0u);
        }
        // The track count is one past the last valid entry. Such a read is a failure, which is a
        // different result from the end of a track.
        int missing = reader.track_count();
        EXPECT_EQ(reader.read(nullptr, &missing), mp4_read_failed);
    }
}

// The durations round up to whole seconds from mvhd (timescale 1000 patched in), and only "soun" and
// "vide" handlers make tracks: a subtitle track ("sbtl") makes none, 17 audio tracks make 16.
TEST(Mp4Reader, TrackTableKeepsMediaHandlersUpToSixteen) {
    temp_folder dir;
    const std::string amr = amr_file(dir, 50);
    const std::string srt = dir.file("t.srt");
    // A single subtitle cue is enough to give the 3gp file a third track that is neither sound nor
    // picture.
    write_file(srt, text("1\n00:00:00,000 --> 00:00:00,500\nhello\n\n"));
    const std::string with_text = dir.file("text.3gp");
    // The three -map options take one stream from each input; without them ffmpeg would choose the
    // streams itself.
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-i", amr, "-i", srt, "-t", "1",
                        "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a", "copy", "-c:s", "mov_text",
                        "-f", "3gp", with_text}));
    mp4_reader reader;
    ASSERT_TRUE(reader.open(with_text.c_str()));
    ASSERT_EQ(reader.track_count(), 2);
    EXPECT_EQ(reader.track(0).type, reader_track_video);
    EXPECT_EQ(reader.track(1).type, reader_track_audio);
    EXPECT_STREQ(reader.track(1).codec, "samr");

    std::vector<std::string> many = {"-i", amr};
    // Maps the same audio stream 17 times, one track more than the table takes.
    for (int i = 0; i < 17; ++i) {
        many.insert(many.end(), {"-map", "0:a"});
    }
    const std::string seventeen = dir.file("seventeen.3gp");
    many.insert(many.end(), {"-c", "copy", "-f", "3gp", seventeen});
    ASSERT_TRUE(ffmpeg(many));
    // The reader still has the first file open. Opening another path has to replace the table of 2
    // entries and not add to it.
    ASSERT_TRUE(reader.open(seventeen.c_str()));
    ASSERT_EQ(reader.track_count(), 16);
    EXPECT_EQ(reader.audio_count(), 16);
    for (int i = 0; i < 16; ++i) {
        sample_owner s;
        int track = i;
        ASSERT_EQ(reader.read(&s.s, &track), mp4_read_sample);
        // In a file with audio alone, a track's ordinal is the same number as its table entry, up
        // to the sixteenth.
        EXPECT_EQ(s.s->ordinal, i);
        EXPECT_EQ(s.s->length, 32u);  // a 12.2 kbit/s frame and its header byte
    }

    // mvhd (version 0): timescale at +20, duration at +24 from the box start.
    bytes file = read_file(with_text);
    // The search finds the type code, and the box starts 4 bytes earlier with its size field.
    const size_t mvhd = std::string(file.begin(), file.end()).find("mvhd") - 4;
    struct duration_case {
        uint32_t ms;
        uint32_t seconds;
    };
    // The expected value is the whole quotient plus one, so even an exact number of seconds goes
    // up: 5000 / 1000 + 1 = 6, 4999 / 1000 + 1 = 5, and a duration of 0 gives 1.
    for (const duration_case& d : {duration_case{5000, 6}, {4999, 5}, {0, 1}}) {
        SCOPED_TRACE(d.ms);
        put_be(file, mvhd + 20, 1000, 4);
        put_be(file, mvhd + 24, d.ms, 4);
        // Each duration gets its own file name and reader, so no case depends on one opened
        // before.
        const std::string patched = dir.file("patched" + std::to_string(d.ms) + ".mp4");
        write_file(patched, file);
        mp4_reader r;
        ASSERT_TRUE(r.open(patched.c_str()));
        EXPECT_EQ(r.duration(), d.seconds);
    }
}

TEST(Mp4Reader, OpenFailsWithoutFileTypeOrMovie) {
    temp_folder dir;
    mp4_reader reader;
    EXPECT_FALSE(reader.open(nullptr));
    EXPECT_FALSE(reader.open(dir.file("missing.mp4").c_str()));
    EXPECT_FALSE(reader.opened());

    // A recording under another extension goes to the box parser, which finds no ftyp.
    const std::string recording = dir.file("a.tmf");
    // A genuine recording is written first and then copied byte for byte to a name ending in .mp4,
    // so the extension is the only difference between the two.
    ASSERT_TRUE(write_recording(recording, fixture_frames(1000), fixture_info()));
    const std::string renamed = dir.file("a.mp4");
    write_file(renamed, read_file(recording));
    EXPECT_FALSE(reader.open(renamed.c_str()));
    EXPECT_EQ(reader.track_count(), 0);

    // An ftyp box and nothing else: no movie.
    const std::string bare = dir.file("bare.mp4");
    // The box is complete at 16 bytes: size, type, brand and minor version with 4 bytes each. The
    // open therefore fails for lack of a movie and not because of a damaged box.
    write_file(bare, cat({be(16, 4), text("ftypisom"), be(0x200, 4)}));
    EXPECT_FALSE(reader.open(bare.c_str()));
    EXPECT_FALSE(reader.opened());
    int track = 0;
    // With nothing open, a read fails even for track 0 and a null record pointer.
    EXPECT_EQ(reader.read(nullptr, &track), mp4_read_failed);
    // The same path again is tried again, and opens once the file is whole.
    ASSERT_TRUE(ffmpeg({"-i", fixture().mp4, "-c", "copy", bare}));
    // The failed attempt on this path must not be remembered, neither as already open nor as known
    // to be bad.
    EXPECT_TRUE(reader.open(bare.c_str()));
    EXPECT_EQ(reader.track_count(), 2);
}

TEST(Mp4Reader, ConfigurationsServeTheDecoders) {
    mp4_reader reader;
    ASSERT_TRUE(reader.open(fixture().mp4.c_str()));
    // The queries go through the base interface, the view that a decoder gets of the reader.
    const track_config_source& source = reader;
    const auto avc = source.first_track_config("avc1");
    ASSERT_TRUE(avc.has_value());
    // An avcC record has at least 7 bytes: 5 fixed ones and the counts of the two kinds of
    // parameter sets, which follow even when both are empty.
    ASSERT_GE(avc->size(), 7u);
    EXPECT_EQ((*avc)[0], 1);  // configurationVersion
    const auto aac = source.first_track_config("mp4a");
    ASSERT_TRUE(aac.has_value());
    // Compares the two leading bytes with the fixture's configuration; the one stored in the file
    // may run on after them.
    EXPECT_EQ(bytes(aac->begin(), aac->begin() + 2), fixture().audio_config);
    // A codec that no track has gives an empty optional, which a caller can tell apart from an
    // empty configuration.
    EXPECT_FALSE(source.first_track_config("samr").has_value());
}

TEST(Mp4Reader, ProbeHeadTable) {
    struct head_case {
        bytes head;
        bool mp4;
    };
    // A recording is known by "tmff" in bytes 0 to 3, so 4 bytes are enough for it. Any other head
    // is judged by the type code in bytes 4 to 7 and needs all 8. The size in front of the code
    // plays no part, and a real box type such as trak is refused because it does not start a file.
    const head_case cases[] = {
        {text("tmff"), true},
        {cat({be(24, 4), text("ftypisom")}), true},
        {cat({be(8, 4), text("moov")}), true},
        {cat({be(8, 4), text("mdat")}), true},
        {cat({be(8, 4), text("foov")}), true},
        {cat({be(8, 4), text("isom")}), true},
        {cat({be(8, 4), text("free")}), true},
        {cat({be(8, 4), text("moo")}), false},  // too short for bytes 4-7
        {cat({be(8, 4), text("trak")}), false},
        {text("tmf"), false},
        {hex("47 40 00 10 00 00 b0 0d"), false},
    };
    for (const head_case& c : cases) {
        SCOPED_TRACE(hex_of(c.head));
        const bytes exact = c.head;  // the head's own length: a read past it is a fault
        EXPECT_EQ(is_mp4_head(exact.data(), static_cast<int>(exact.size())), c.mp4);
    }
    EXPECT_FALSE(is_mp4_head(nullptr, 8));
}

// ".tmf": the tracks come from the header items, every frame comes back as written (any stream, in
// file order) up to the last one, then the end (0).
TEST(Mp4ReaderTmf, RecordingReadsAsWritten) {
    temp_folder dir;
    const std::vector<test_frame> frames = fixture_frames(1000);
    const stream_info info = fixture_info();
    const std::string path = dir.file("rec.tmf");
    ASSERT_TRUE(write_recording(path, frames, info));
    mp4_reader reader;
    reader.set_headroom(16);
    ASSERT_TRUE(reader.open(path.c_str()));
    EXPECT_TRUE(reader.is_recording());
    EXPECT_TRUE(reader.open(path.c_str()));  // the same path: already open
    ASSERT_EQ(reader.track_count(), 2);
    // The order of the two tracks in the table is left open, so the test finds the audio entry by
    // type and takes the other one as video.
    int audio = reader.track(0).type == reader_track_audio ? 0 : 1;
    int video = 1 - audio;
    const reader_track& a = reader.track(audio);
    const reader_track& v = reader.track(video);
    EXPECT_STREQ(a.codec, "mp4a");
    EXPECT_EQ(a.samplerate, info.sample_rate);
    EXPECT_EQ(a.channels, info.channels);
    EXPECT_EQ(a.timescale, static_cast<uint32_t>(info.sample_rate));  // no item 7: the sample rate
    EXPECT_EQ(static_cast<int>(a.bitrate), info.audio_bitrate);
    EXPECT_STREQ(v.codec, "avc1");
    EXPECT_EQ(v.width, info.width);
    EXPECT_EQ(v.height, info.height);
    EXPECT_EQ(v.timescale, 90000u);
    // The reader hands out the parameter sets with a 4-byte start code in front, while the
    // recording was given the bare sets.
    EXPECT_EQ(buffer_bytes(v.sps), cat({hex("00 00 00 01"), info.sps}));
    EXPECT_EQ(buffer_bytes(v.pps), cat({hex("00 00 00 01"), info.pps}));
    // The frames start at 1000 ms, which is subtracted first. The division rounds down, so a
    // recording does not get the extra second that a duration from mvhd gets.
    EXPECT_EQ(reader.duration(), (frames.back().pts_ms - 1000) / 1000);

    // Indexed by the stream byte of a frame, where 1 is audio and 2 is video, so slot 0 stays
    // unused.
    uint32_t counts[3] = {0, 0, 0};
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const test_frame& f = frames[i];
        sample_owner out;
        // Frames of a recording come in file order whatever their stream, so the variable starts
        // at -1, and the read fills in the entry that the frame belongs to.
        int track = -1;
        // A positive result is the size of the whole frame in the file, 32 bytes of frame header
        // plus the data, and not the payload length alone.
        ASSERT_EQ(reader.read(&out.s, &track), static_cast<int>(32 + f.data.size()));
        ASSERT_NE(out.s, nullptr);
        EXPECT_EQ(track, f.media == 1 ? audio : video);
        // Each stream numbers its samples from 0, although audio and video frames are mixed in the
        // file.
        EXPECT_EQ(out.s->index, counts[f.media]++);
        EXPECT_EQ(out.s->pts, f.pts_ms);
        EXPECT_EQ(out.s->dts, f.dts_ms);
        EXPECT_EQ(out.s->key, f.media == 2 ? f.key : 0);
        EXPECT_EQ(out.s->headroom, 16u);
        ASSERT_EQ(bytes(out.s->payload(), out.s->payload() + out.s->length), f.data);
    }
    int track = -1;
    reader_sample* none = nullptr;
    EXPECT_EQ(reader.read(&none, &track), tmf_read_end);
    EXPECT_EQ(none, nullptr);
    // Closing empties the track table too, and a read afterwards reports -1, not the 0 that stands
    // for the end of the recording.
    reader.close();
    EXPECT_FALSE(reader.opened());
    EXPECT_EQ(reader.track_count(), 0);
    EXPECT_EQ(reader.read(&none, &track), -1);
}

// Frames that make no record (no track of their stream, a stream byte other than 1 and 2, no record
// asked for) still report their length, and their blocks are freed (LeakSanitizer watches).
// Numeric items are read from their 1 to 4 bytes; a recording without stream items has no tracks.
TEST(Mp4ReaderTmf, FramesWithoutRecordAndShortNumbers) {
    temp_folder dir;
    const std::string path = dir.file("short.tmf");
    {
        tmf_streamio w(0);
        ASSERT_EQ(w.create(path.c_str(), 262144, 1024), tmf_create_done);
        // Adds one header item with the bytes just as given, so that numbers can be stored shorter
        // than 4 bytes. Ownership of the buffer moves to the writer's list.
        const auto add = [&](uint8_t tag, const bytes& value) {
            auto item = std::make_unique<byte_buffer>(tag);
            item->write_at(value.data(), static_cast<unsigned>(value.size()), 0);
            w.items().push_back(std::move(item));
        };
        add(tmf_item_video_codec, hex("1b"));     // 27 in one byte
        add(tmf_item_width, hex("01 40"));        // 320 in two bytes
        add(tmf_item_height, hex("00 00 f0"));    // 240 in three bytes
        add(tmf_item_video_config, hex("00 00 01 b0 01"));
        const bytes payload = hex("00 00 00 01 65 88 84 00");
        // The payload lengths of 8, 4, 5 and 8 differ on purpose: with the 32-byte header added,
        // the results 40, 36, 37 and 40 show which frame each read consumed.
        ASSERT_GE(w.write(2, 1, 0, 40, 40, payload.data(), static_cast<unsigned>(payload.size())), 0);
        ASSERT_GE(w.write(1, 0, 0, 41, 41, payload.data(), 4), 0);  // audio: no audio track
        ASSERT_GE(w.write(3, 0, 0, 42, 42, payload.data(), 5), 0);  // another stream
        ASSERT_GE(w.write(2, 0, 0, 80, 80, payload.data(), static_cast<unsigned>(payload.size())), 0);
        // The file has to be closed before the reader below opens the same path, so that
        // everything written is in it.
        w.close();
    }
    mp4_reader reader;
    ASSERT_TRUE(reader.open(path.c_str()));
    // Only video items were written, so there is one track, although the file also holds a frame
    // of stream 1.
    ASSERT_EQ(reader.track_count(), 1);
    const reader_track& v = reader.track(0);
    EXPECT_EQ(v.type, reader_track_video);
    EXPECT_STREQ(v.codec, "avc1");
    EXPECT_EQ(v.width, 320);
    EXPECT_EQ(v.height, 240);
    EXPECT_EQ(buffer_bytes(v.config), hex("00 00 01 b0 01"));
    EXPECT_EQ(v.sps.length, 0);

    struct expected_read {
        int result;
        int track;
        bool record;
    };
    // Frames without a track report entry 1, the track count and so one past the table, and leave
    // the record pointer null. They still consume their frame, or the fourth read could not return
    // the last video frame.
    const expected_read expected[] = {{40, 0, true}, {36, 1, false}, {37, 1, false}, {40, 0, true}};
    for (const expected_read& e : expected) {
        sample_owner out;
        int track = -1;
        EXPECT_EQ(reader.read(&out.s, &track), e.result);
        EXPECT_EQ(track, e.track);
        EXPECT_EQ(out.s != nullptr, e.record);
    }
    // Both pointers may be null; the result alone tells that the recording has ended.
    EXPECT_EQ(reader.read(nullptr, nullptr), tmf_read_end);
    // Opening a path that is open already changes nothing, so the reader is closed first to start
    // again at the first frame.
    reader.close();
    ASSERT_TRUE(reader.open(path.c_str()));
    int track = -1;
    EXPECT_EQ(reader.read(nullptr, &track), 40);  // no record asked for: the block is freed
    EXPECT_EQ(track, 0);
}

// Parameter sets stored as four zero bytes (the old form of an empty set) are no parameter sets.
TEST(Mp4ReaderTmf, ZeroBytesAreNoParameterSets) {
    temp_folder dir;
    const std::string path = dir.file("zero.tmf");
    stream_info info = fixture_info();
    info.sps.clear();
    info.pps.clear();
    // The option makes the writer store the two cleared sets as four zero bytes each instead of
    // leaving them empty.
    ASSERT_TRUE(write_recording(path, fixture_frames(1000), info, {.empty_sets_as_zero_bytes = true}));
    mp4_reader reader;
    ASSERT_TRUE(reader.open(path.c_str()));
    const int video = reader.track(0).type == reader_track_video ? 0 : 1;
    // The line above falls back to entry 1 without looking at it, so its type is confirmed before
    // the sets are checked.
    ASSERT_EQ(reader.track(video).type, reader_track_video);
    // Taken at face value, the four zero bytes would reach a decoder as a parameter set.
    EXPECT_EQ(reader.track(video).sps.length, 0);
    EXPECT_EQ(reader.track(video).pps.length, 0);
}

TEST(Mp4ReaderTmf, DamagedRecordingsReportTheirReadResult) {
    temp_folder dir;
    const std::string path = dir.file("cut.tmf");
    recording_layout layout;
    ASSERT_TRUE(write_recording(path, fixture_frames(1000), fixture_info(), {}, &layout));
    bytes file = read_file(path);
    // Cuts the file 20 bytes into the fourth frame. That is inside its 32-byte header, so not even
    // the header is whole, while the three frames before it are untouched.
    file.resize(static_cast<size_t>(layout.frame_offsets.at(3) + 20));
    write_file(path, file);
    mp4_reader reader;
    ASSERT_TRUE(reader.open(path.c_str()));
    int results = 0;
    int last = 0;
    for (;;) {
        // Declared inside the loop so that each record is freed before the next read.
        sample_owner out;
        int track = -1;
        last = reader.read(&out.s, &track);
        // Zero is the regular end and negative values are failures, so both stop the loop, and the
        // last result is kept to tell them apart.
        if (last <= 0) {
            break;
        }
        ++results;
    }
    EXPECT_EQ(results, 3);
    // The damage is reported as such and not passed off as the regular end, after the three whole
    // frames have been delivered.
    EXPECT_EQ(last, tmf_read_truncated);
    EXPECT_FALSE(reader.open_tmf(""));
    EXPECT_FALSE(reader.open(dir.file("missing.tmf").c_str()));
    // The reader had the cut recording open until now; a failed open has to leave it closed and
    // not fall back to the earlier file.
    EXPECT_FALSE(reader.opened());
}

}  // namespace
