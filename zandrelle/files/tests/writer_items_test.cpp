// Recordings described by a reader's tracks: the header items a kind-1 writer without encoders takes
// from an MP4 or ".tmf" reader, checked against ffprobe's view of the source, and a recording fed
// every sample of an MP4 file converted back to MP4 with the source's codec parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/byte_helpers.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/files/mp4_reader.h"
#include "zandrelle/files/tests/tmf_test_support.h"
#include "zandrelle/files/tmf_streamio.h"
#include "zorv.h"

namespace zorv::testing {
namespace {

// Closes the recording when the pointer leaves scope. The tests hold the writer in an inner block
// for this reason: the file has to be closed before it is read back below the block.
struct writer_closer {
    void operator()(zorv_word* w) const { zorv_stop_writer(w); }
};
using writer_ptr = std::unique_ptr<zorv_word, writer_closer>;

struct reader_closer {
    void operator()(zorv_word* r) const { zorv_stop_reader(r); }
};
using reader_ptr = std::unique_ptr<zorv_word, reader_closer>;

// Words 0 to 5 from the frame, no encoders, the reader in word 12.
zorv_word write(zorv_word* w, const sample_frame& f, zorv_word* reader) {
    // The data word holds the address of the frame's own bytes, so the frame must live until the
    // call returns. The result handed back is the payload total of the recording so far, not the
    // size of this frame.
    w[ZORV_WRITER_MEDIA] = f.stream;
    w[ZORV_WRITER_KEY] = f.key;
    w[ZORV_WRITER_PTS_MS] = f.pts;
    w[ZORV_WRITER_DTS_MS] = f.dts;
    w[ZORV_WRITER_DATA] = reinterpret_cast<zorv_word>(f.bytes.data());
    w[ZORV_WRITER_LENGTH] = static_cast<zorv_word>(f.bytes.size());
    w[ZORV_WRITER_AUDIO_ENCODER] = 0;
    w[ZORV_WRITER_VIDEO_ENCODER] = 0;
    w[ZORV_WRITER_READER] = reinterpret_cast<zorv_word>(reader);
    return zorv_write_writer(w);
}

struct item {
    int type;
    bytes value;  // a number's four bytes, big-endian
    // Compares type and bytes, so one EXPECT_EQ on two item vectors checks count, order and
    // content at once; an item added twice fails it too.
    bool operator==(const item&) const = default;
};

// gtest finds this by argument lookup and prints an item as hex when a comparison fails.
void PrintTo(const item& i, std::ostream* out) { *out << "item " << i.type << " = " << hex_of(i.value); }

item number(int type, uint32_t v) {
    // Highest byte first: 48000 is 0x0000BB80 and becomes 00 00 BB 80, the form in which a number
    // item is compared with the bytes found in the file.
    return {type, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v)}};
}

// The items of a closed recording, in file order.
std::vector<item> items_of(const std::string& path) {
    tmf_streamio io(0);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can't be used in a function that
    // returns a value. After a failed open the test is marked failed and goes on with whatever
    // items the header holds.
    EXPECT_EQ(io.open(path.c_str(), 262144), tmf_open_done);
    std::vector<item> out;
    // The bytes are copied out because the buffers belong to the header of io, which is destroyed
    // on return.
    for (const auto& b : io.header().items) out.push_back({b->tag, bytes(b->data, b->data + b->length)});
    return out;
}

Json::Value probed(const std::string& path, const char* type) {
    const Json::Value all = ffprobe_json({"-show_streams", "-show_data"}, path);
    // The first stream of the wanted type wins. With no such stream the caller gets a null value,
    // which it can test with isNull().
    for (const Json::Value& s : all["streams"]) {
        if (s["codec_type"].asString() == type) return s;
    }
    return Json::Value();
}

// The SPS and PPS of an avcC record (ISO/IEC 14496-15 5.3.3.1), one of each.
struct avcc_sets {
    bytes sps;
    bytes pps;
};
avcc_sets split_avcc(const bytes& r) {
    avcc_sets s;
    // A record too short for the fixed fields gives two empty sets, so a caller that relies on the
    // sets should check that they are not empty.
    if (r.size() < 8) return s;
    // Bytes 6 and 7 hold the SPS length, high byte first, and the SPS starts at byte 8.
    const size_t sps_length = size_t{r[6]} << 8 | r[7];
    s.sps.assign(r.begin() + 8, r.begin() + 8 + static_cast<long>(sps_length));
    const size_t at = 8 + sps_length + 1;  // behind the PPS count
    // With an SPS of 24 bytes the PPS count is byte 32, so the PPS length is read from bytes 33
    // and 34 and the PPS starts at byte 35.
    const size_t pps_length = size_t{r.at(at)} << 8 | r.at(at + 1);
    s.pps.assign(r.begin() + static_cast<long>(at + 2), r.begin() + static_cast<long>(at + 2 + pps_length));
    return s;
}

class WriterReaderItems : public ::testing::Test {
protected:
    // Makes a two-second source from a generated picture and tone: 25 frames a second give 50
    // video frames, and "-ac 2" turns the mono tone into the two channels the tests expect. The
    // codec arguments go behind both inputs so that ffmpeg applies them to the output, whose path
    // must come last. "-y" lets a later call reuse the same file name.
    std::string make(const std::string& name, const std::vector<std::string>& codecs) {
        const std::string path = dir_.file(name);
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=176x144:rate=25:duration=2", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=48000:duration=2", "-ac", "2"};
        argv.insert(argv.end(), codecs.begin(), codecs.end());
        argv.push_back(path);
        std::string errors;
        EXPECT_EQ(run_program(argv, nullptr, &errors), 0) << errors;
        return path;
    }
    temp_folder dir_;
};

TEST_F(WriterReaderItems, EachTrackOfTheReaderDescribesItsStream) {
    struct row {
        const char* name;
        std::vector<std::string> codecs;
        // Selects the expected codec numbers, 15 and 27 or else 0, and whether items 20, 35 and 36
        // are expected at all.
        bool aac_h264;
        int channels;
    };
    const row rows[] = {
        {"H.264 and AAC", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k"}, true, 2},
        // Neither codec is known to the recording: codec items 0, and MPEG-4 Visual has no avcC, so
        // no SPS or PPS item at all.
        {"MPEG-4 Visual and AC-3", {"-c:v", "mpeg4", "-c:a", "ac3"}, false, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string source = make("src.mp4", r.codecs);
        const reader_ptr reader(zorv_open_reader(ZORV_READER_MP4, source.c_str(), nullptr, nullptr));
        ASSERT_NE(reader, nullptr);
        // The word holds the address of the track_config_source base. Casting to that type first
        // lets static_cast find the mp4_reader around it, even if the base does not lie at its
        // start.
        const auto* tracks = static_cast<const mp4_reader*>(
            reinterpret_cast<track_config_source*>(reader.get()[ZORV_READER_OBJECT]));
        // The expected bitrate is taken from the reader itself, so item 19 is checked for being
        // passed on unchanged, not for agreeing with ffprobe.
        uint32_t bitrate = 0;
        for (int i = 0; i < tracks->track_count(); ++i) {
            if (tracks->track(i).type == reader_track_audio) bitrate = tracks->track(i).bitrate;
        }
        const std::string recording = dir_.file("rec.tmf");
        {
            writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, recording.c_str()));
            ASSERT_NE(w, nullptr);
            // The results are running totals over both media: 20, 20 + 30 = 50, 50 + 20 = 70. The
            // payloads are synthetic, so the descriptions can't come from them. The third frame is
            // a second audio frame and must add no items.
            ASSERT_EQ(write(w.get(), synthetic_frame(1, 1, 0, 20, 1), reader.get()), 20);
            ASSERT_EQ(write(w.get(), synthetic_frame(2, 1, 0, 30, 2), reader.get()), 50);
            ASSERT_EQ(write(w.get(), synthetic_frame(1, 1, 21, 20, 3), reader.get()), 70);
        }
        const Json::Value audio = probed(source, "audio");
        const Json::Value video = probed(source, "video");
        // Audio items come first because the first frame written is audio; the video items follow
        // with the second frame.
        std::vector<item> want = {number(16, r.aac_h264 ? 15 : 0), number(17, static_cast<uint32_t>(r.channels)),
                                  number(18, 48000), number(19, bitrate)};
        if (r.aac_h264) want.push_back({20, hex_dump_bytes(audio["extradata"].asString())});
        want.insert(want.end(), {number(32, r.aac_h264 ? 27 : 0), number(33, 176), number(34, 144)});
        if (r.aac_h264) {
            const avcc_sets sets = split_avcc(hex_dump_bytes(video["extradata"].asString()));
            // Guards the expected value: an empty SPS here would mean that ffprobe's extradata was
            // not usable as an avcC record.
            ASSERT_FALSE(sets.sps.empty());
            want.push_back({35, sets.sps});
            want.push_back({36, sets.pps});
        }
        EXPECT_EQ(items_of(recording), want);
    }
}

TEST_F(WriterReaderItems, RecordingReaderGivesItsParameterSets) {
    // A recording whose header holds SPS and PPS, read back as the source of a second recording.
    const bytes sps = {0x67, 0x42, 0xC0, 0x0C, 0x95};
    const bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    const std::string first = dir_.file("first.tmf");
    {
        tmf_streamio io(-1);
        ASSERT_EQ(io.create(first.c_str(), 262144, 1024), tmf_create_done);
        // Number items are set through the value field, while the parameter sets below are written
        // as bytes. Their order here is the order expected in the second recording.
        for (const auto& [type, value] : std::vector<std::pair<int, int>>{{32, 27}, {33, 160}, {34, 120}}) {
            auto b = std::make_unique<byte_buffer>(type);
            b->value = value;
            io.items().push_back(std::move(b));
        }
        for (const auto& [type, set] : std::vector<std::pair<int, bytes>>{{35, sps}, {36, pps}}) {
            auto b = std::make_unique<byte_buffer>(type);
            b->write_at(set.data(), static_cast<unsigned>(set.size()), 0);
            io.items().push_back(std::move(b));
        }
        ASSERT_TRUE(write_frames(io, {synthetic_frame(2, 1, 0, 40, 1), synthetic_frame(2, 0, 40, 40, 2)}));
    }
    // The same reader kind opens a ".tmf" file here as opens the MP4 files in the other tests.
    const reader_ptr reader(zorv_open_reader(ZORV_READER_MP4, first.c_str(), nullptr, nullptr));
    ASSERT_NE(reader, nullptr);
    const std::string second = dir_.file("second.tmf");
    {
        writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, second.c_str()));
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(write(w.get(), synthetic_frame(2, 1, 0, 40, 1), reader.get()), 40);
    }
    // One video frame is enough to bring over all five items. No audio items may appear, since no
    // audio frame was written.
    EXPECT_EQ(items_of(second), (std::vector<item>{number(32, 27), number(33, 160), number(34, 120), {35, sps}, {36, pps}}));
}

// Every sample of both tracks in DTS order (audio first on equal stamps), as a recording takes them:
// H.264 in start-code form, AAC behind an ADTS header.
std::vector<sample_frame> samples_of(mp4_reader& r) {
    std::vector<sample_frame> video;
    std::vector<sample_frame> audio;
    bytes config;
    // The audio configuration is fetched in a pass of its own, because each ADTS header built in
    // the next loop is derived from it.
    for (int t = 0; t < r.track_count(); ++t) {
        if (r.track(t).type == reader_track_audio) {
            const byte_buffer& c = r.track(t).audio_config;
            config.assign(c.data, c.data + c.length);
        }
    }
    for (int t = 0; t < r.track_count(); ++t) {
        const bool is_video = r.track(t).type == reader_track_video;
        reader_sample* s = nullptr;
        int track = t;
        // read takes the sample pointer and the track number by address, so both are set again
        // before the next call: the pointer must not keep a freed sample, and the track must be t.
        while (r.read(&s, &track) == mp4_read_sample) {
            sample_frame f;
            f.stream = is_video ? 2 : 1;
            f.key = is_video ? static_cast<uint32_t>(s->key) : 1;
            f.pts = s->pts;
            f.dts = s->dts;
            // The header is built from the payload length and goes in front, so an audio frame is
            // longer than its sample in the MP4 file.
            if (!is_video) f.bytes = adts_header(config, s->length);
            f.bytes.insert(f.bytes.end(), s->payload(), s->payload() + s->length);
            // Works in place on a pointer and a size, so the frame keeps its length.
            if (is_video) lengths_to_start_codes(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()));
            (is_video ? video : audio).push_back(std::move(f));
            // Freed only after the payload has been copied into the frame.
            free_reader_sample(s);
            s = nullptr;
            track = t;
        }
    }
    // The caller goes on using this reader as the source of the track descriptions, so it is put
    // back to the start.
    r.rewind();
    std::vector<sample_frame> out;
    // Merging needs both lists sorted by DTS and takes from the first list on a tie. Audio at 0,
    // 21, 43 and video at 0, 40 give audio 0, video 0, audio 21, video 40, audio 43.
    std::merge(audio.begin(), audio.end(), video.begin(), video.end(), std::back_inserter(out),
               [](const sample_frame& a, const sample_frame& b) { return a.dts < b.dts; });
    return out;
}

TEST_F(WriterReaderItems, RecordingFedByAnMp4ReaderConvertsWithTheSourcesCodecParameters) {
    // Allowing two B-frames makes decoding order differ from display order, so the conversion has
    // to carry both stamps; has_b_frames is among the fields compared below.
    const std::string source =
        make("src.mp4", {"-c:v", "libx264", "-g", "25", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    const reader_ptr reader(zorv_open_reader(ZORV_READER_MP4, source.c_str(), nullptr, nullptr));
    ASSERT_NE(reader, nullptr);
    auto* tracks =
        static_cast<mp4_reader*>(reinterpret_cast<track_config_source*>(reader.get()[ZORV_READER_OBJECT]));
    const std::vector<sample_frame> frames = samples_of(*tracks);
    // Two seconds hold 50 video frames and about 94 AAC frames of 1024 samples (96000 / 1024), so
    // neither track alone would exceed 100.
    ASSERT_GT(frames.size(), 100u);

    const std::string recording = dir_.file("rec.tmf");
    {
        writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, recording.c_str()));
        ASSERT_NE(w, nullptr);
        for (const sample_frame& f : frames) ASSERT_GT(write(w.get(), f, reader.get()), 0);
    }
    const std::string target = dir_.file("out.mp4");
    ASSERT_EQ(zorv_tmf2mp4(recording.c_str(), target.c_str(), 0, 0, nullptr), 0);

    for (const char* type : {"video", "audio"}) {
        SCOPED_TRACE(type);
        const Json::Value want = probed(source, type);
        const Json::Value got = probed(target, type);
        ASSERT_FALSE(got.isNull());
        // One list serves both types: a key that a stream lacks, such as width for audio, is null
        // on both sides and compares equal.
        for (const char* key : {"codec_name", "profile", "level", "width", "height", "pix_fmt", "sample_rate",
                                "channels", "sample_fmt", "has_b_frames"}) {
            EXPECT_EQ(got[key], want[key]) << key;
        }
    }
    // Only the parameter sets are compared, so other bytes of the avcC record may differ between
    // source and target.
    const avcc_sets want = split_avcc(hex_dump_bytes(probed(source, "video")["extradata"].asString()));
    const avcc_sets got = split_avcc(hex_dump_bytes(probed(target, "video")["extradata"].asString()));
    EXPECT_EQ(got.sps, want.sps);
    EXPECT_EQ(got.pps, want.pps);
    // Equal packet counts show that no sample was lost or added on the way through the recording.
    EXPECT_EQ(probe_packets(target, "v").size(), probe_packets(source, "v").size());
    EXPECT_EQ(probe_packets(target, "a").size(), probe_packets(source, "a").size());
    EXPECT_EQ(ffmpeg_decode_errors(target), "");
}

}  // namespace
}  // namespace zorv::testing
