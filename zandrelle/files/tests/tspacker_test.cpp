// The kind-2 writer (MPEG-TS files) against ffprobe and ffmpeg: a writer fed every frame of an
// ffmpeg-made TS through its reader must give a file whose program, PIDs, PCR PID and frames
// (stamps 2 s later, key flags, the last frame included) ffprobe finds and ffmpeg decodes without
// a word; key frames carry their parameter sets and are preceded by the PAT and PMT; files whose
// reader gives no stream list take no frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/peer_programs.h"
#include "tests/support/video_record.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/tests/h264_test_support.h"
#include "zandrelle/codec/tests/test_pictures.h"
#include "zandrelle/files/mpg_reader.h"
#include "zandrelle/files/tests/mpg_test_support.h"
#include "zandrelle/stream/tests/ts_test_support.h"
#include "zorv.h"

namespace zorv::testing {
namespace {

// In ticks of the 90 kHz clock: 2 * 90000.
constexpr int64_t shift = 180000;  // the packer's 2 s
constexpr int pmt_pid = 1000;
// Streams take consecutive PIDs from here in the order of the reader's program, so the main
// source's video is on 1001 and its audio on 1002.
constexpr int first_pid = 1001;
constexpr int h264_idr = 5;
constexpr int h264_sps = 7;
constexpr int h264_pps = 8;
constexpr int h264_delimiter = 9;

// Lets a unique_ptr stop the writer. The tests let the writer go before they read its file, so
// that they see the file as the stop leaves it.
struct writer_closer {
    void operator()(zorv_word* w) const { zorv_stop_writer(w); }
};
using writer_ptr = std::unique_ptr<zorv_word, writer_closer>;

// The reader's handle is passed along with the writes, so the tests declare it before the writer
// and it outlives it.
struct reader_closer {
    void operator()(zorv_word* r) const { zorv_stop_reader(r); }
};
using reader_ptr = std::unique_ptr<zorv_word, reader_closer>;

// A frame as the writer takes it: stamps in ms.
struct frame {
    // 1 is audio, 2 is video.
    int media = 0;
    int key = 0;
    int64_t pts_ms = 0;
    int64_t dts_ms = 0;
    bytes data;
};

std::vector<int> nal_types(const bytes& data) {
    std::vector<int> types;
    for (const nal_unit& u : nal_unit_positions(data.data(), data.size())) types.push_back(u.type);
    return types;
}

bool holds(const std::vector<int>& types, int type) { return std::find(types.begin(), types.end(), type) != types.end(); }

// Every elementary-stream piece of a TS reader handle, in file order, as writer frames (DTS = PTS
// where the PES has none).
std::vector<frame> frames_of(zorv_word* reader) {
    // The handle is an array of words, one of which holds the address of the mpg_reader. The
    // pointer is borrowed; the handle's closer ends its life.
    auto* r = reinterpret_cast<mpg_reader*>(reader[ZORV_READER_OBJECT]);
    std::vector<frame> out;
    for (const mpg_piece& p : read_all(*r).pieces) {
        if (p.kind != mpg::kind_data) continue;
        frame f;
        // Stream ids 0xE0 to 0xEF are video. Any other id counts as audio, which includes the
        // private stream that carries AC-3.
        f.media = (p.stream_id & 0xF0) == 0xE0 ? 2 : 1;
        f.pts_ms = static_cast<int64_t>(p.pts / 90);
        // A DTS of 0 is taken as absent. The division by 90 turns ticks into whole ms and drops
        // the rest, the rounding that written() expects.
        f.dts_ms = static_cast<int64_t>((p.dts != 0 ? p.dts : p.pts) / 90);
        // Audio frames all count as key frames; a video frame does when it holds an IDR slice.
        f.key = f.media == 1 || holds(nal_types(p.bytes), h264_idr) ? 1 : 0;
        f.data = p.bytes;
        out.push_back(std::move(f));
    }
    // Puts the reader back to the start, so that the handle can be read again.
    r->rewind();
    return out;
}

zorv_word write(zorv_word* w, const frame& f, zorv_word* reader, zorv_encoder* video_encoder = nullptr) {
    // Sets each input word on every call, so nothing is left over from the frame before. The data
    // word borrows f's buffer, which must live through the call. The result is the payload taken
    // by this writer so far, or a negative code.
    w[ZORV_WRITER_MEDIA] = f.media;
    w[ZORV_WRITER_KEY] = f.key;
    w[ZORV_WRITER_PTS_MS] = static_cast<zorv_word>(f.pts_ms);
    w[ZORV_WRITER_DTS_MS] = static_cast<zorv_word>(f.dts_ms);
    w[ZORV_WRITER_DATA] = reinterpret_cast<zorv_word>(f.data.data());
    w[ZORV_WRITER_LENGTH] = static_cast<zorv_word>(f.data.size());
    w[ZORV_WRITER_AUDIO_ENCODER] = 0;
    w[ZORV_WRITER_VIDEO_ENCODER] = reinterpret_cast<zorv_word>(video_encoder);
    w[ZORV_WRITER_READER] = reinterpret_cast<zorv_word>(reader);
    return zorv_write_writer(w);
}

// Writes every frame, each result the payload taken so far.
void write_all(const std::string& path, const std::vector<frame>& frames, zorv_word* reader,
               zorv_encoder* video_encoder = nullptr) {
    writer_ptr w(zorv_open_writer(ZORV_WRITER_MPEGTS, path.c_str()));
    ASSERT_NE(w, nullptr);
    // The writer returns a running total, not the size of the one frame: frames of 5000 and 300
    // bytes must give 5000, then 5300. The first mismatch ends this helper, though not the test
    // that called it.
    zorv_word total = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        total += static_cast<zorv_word>(frames[i].data.size());
        ASSERT_EQ(write(w.get(), frames[i], reader, video_encoder), total) << "frame " << i;
    }
}

struct probed_packet {
    // pts and dts are in 90 kHz ticks, as MPEG-TS has them, whereas the frames handed to the
    // writer are in ms.
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
    bool corrupt = false;
};

// ffprobe's view of a TS: the program and every stream's packets, by PID.
struct probed_file {
    Json::Value program;
    std::map<int, std::string> codec_of;
    std::map<int, std::vector<probed_packet>> packets;
};

probed_file probe(const std::string& path) {
    probed_file out;
    const Json::Value root = ffprobe_json({"-show_programs", "-show_streams", "-show_packets"}, path);
    EXPECT_FALSE(root.isNull()) << "ffprobe read " << path;
    if (root.isNull()) return out;
    EXPECT_EQ(root["programs"].size(), 1u);
    out.program = root["programs"][0];
    // ffprobe's packets name their stream by index, so the streams are walked first to map each
    // index to its PID.
    std::map<int, int> pid_of;  // stream index -> PID
    for (const Json::Value& s : root["streams"]) {
        // The id is hexadecimal text; base 16 accepts the 0x prefix, so "0x100" gives 256.
        const int pid = static_cast<int>(std::stol(s["id"].asString(), nullptr, 16));
        pid_of[s["index"].asInt()] = pid;
        out.codec_of[pid] = s["codec_name"].asString();
    }
    for (const Json::Value& p : root["packets"]) {
        // In ffprobe's flags, K marks a key packet and C a corrupt one.
        const std::string flags = p["flags"].asString();
        out.packets[pid_of[p["stream_index"].asInt()]].push_back(
            {p["pts"].asInt64(), p["dts"].asInt64(), flags.find('K') != std::string::npos,
             flags.find('C') != std::string::npos});
    }
    return out;
}

// A stamp as the writer passes it on: whole ms, 2 s later.
int64_t written(int64_t source) { return source / 90 * 90 + shift; }

// The source files are made once for the whole suite, while each test gets its own dir_ for what
// it writes.
class TsWriter : public ::testing::Test {
protected:
    // The folder must exist before make() runs, since make() asks it for paths. At 32 kHz an AAC
    // frame lasts exactly 1024 / 32000 s = 32 ms, and at 25 frames/s a picture lasts 40 ms, so
    // both frame lengths are whole ms.
    static void SetUpTestSuite() {
        folder_ = new temp_folder;
        // H.264 with B-frames and AAC at 32 kHz, one frame per PES.
        source_ = make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=32000:duration=2", "-ac", "2", "-c:v", "libx264", "-g",
                        "25", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k"},
                       "src.ts");
        // AC-3 as private data (type 6) with its descriptors.
        ac3_ = make({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "ac3",
                     "-mpegts_flags", "system_b"},
                    "ac3.ts");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    static std::string make(std::vector<std::string> arguments, const std::string& name) {
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // A PES payload size of 0 stops ffmpeg from gathering several audio frames in one PES, so
        // that each piece the reader gives is one frame.
        argv.insert(argv.end(), {"-pes_payload_size", "0", "-f", "mpegts", folder_->file(name)});
        std::string errors;
        // An ASSERT cannot be used in a function that returns a value. A failed ffmpeg is reported
        // here, and the path is returned all the same.
        EXPECT_EQ(run_program(argv, nullptr, &errors), 0) << errors;
        return folder_->file(name);
    }

    static reader_ptr open_reader(const std::string& path) {
        return reader_ptr(zorv_open_reader(ZORV_READER_MPG, path.c_str(), nullptr, nullptr));
    }

    std::string path(const std::string& name) const { return dir_.file(name); }

    static inline temp_folder* folder_ = nullptr;
    static inline std::string source_;
    static inline std::string ac3_;
    temp_folder dir_;
};

TEST_F(TsWriter, FileFedByItsReaderHoldsEveryFrameWithItsStampsAndKeyFlag) {
    const reader_ptr reader = open_reader(source_);
    ASSERT_NE(reader, nullptr);
    const std::vector<frame> frames = frames_of(reader.get());
    const std::string out = path("out.ts");
    // The writer learns its streams from the reader passed along, so a file written this way
    // should show the source's program under the writer's own PIDs.
    write_all(out, frames, reader.get());

    const probed_file src = probe(source_);
    const probed_file got = probe(out);
    EXPECT_EQ(got.program["pmt_pid"].asInt(), pmt_pid);
    EXPECT_EQ(got.program["pcr_pid"].asInt(), first_pid) << "the video stream carries the PCR";
    EXPECT_EQ(got.codec_of, (std::map<int, std::string>{{first_pid, "h264"}, {first_pid + 1, "aac"}}));
    // The source's streams in its program's order: video on 0x100, audio on 0x101.
    for (const auto& [source_pid, pid] : std::map<int, int>{{0x100, first_pid}, {0x101, first_pid + 1}}) {
        SCOPED_TRACE("PID " + std::to_string(pid));
        const std::vector<probed_packet>& want = src.packets.at(source_pid);
        const std::vector<probed_packet>& have = got.packets.at(pid);
        ASSERT_EQ(have.size(), want.size()) << "every frame, the last included";
        for (size_t i = 0; i < have.size(); ++i) {
            // written() models the trip through whole ms: a source stamp of 126045 is 1400 ms,
            // which comes back as 126000 and is stored as 306000.
            EXPECT_EQ(have[i].pts, written(want[i].pts)) << "packet " << i;
            EXPECT_EQ(have[i].dts, written(want[i].dts)) << "packet " << i;
            EXPECT_EQ(have[i].key, want[i].key) << "packet " << i;
            EXPECT_FALSE(have[i].corrupt) << "packet " << i;
        }
    }
    EXPECT_EQ(ffmpeg_decode_errors(out), "");

    // The PAT and the PMT go right in front of every video key frame, so each is a place to start.
    const std::vector<ts_packet_view> packets = read_ts_packets(read_file(out));
    std::vector<const frame*> video;
    for (const frame& f : frames) {
        if (f.media == 2) video.push_back(&f);
    }
    // Walks the source's video frames in step with the packets that start a unit on the video PID.
    // This works because each frame is written as one PES.
    size_t next = 0;
    int keys = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].pid != first_pid || !packets[i].unit_start) continue;
        ASSERT_LT(next, video.size());
        if (video[next++]->key != 0) {
            ++keys;
            // Needed before the two lookups below, because i is unsigned and i - 2 would wrap
            // around.
            ASSERT_GE(i, 2u);
            EXPECT_EQ(packets[i - 2].pid, 0) << "video frame " << next - 1;
            EXPECT_EQ(packets[i - 1].pid, pmt_pid) << "video frame " << next - 1;
        }
    }
    // Fails if the file holds fewer video units than the source had frames; the ASSERT in the loop
    // covers the opposite case.
    EXPECT_EQ(next, video.size());
    // Two seconds at 25 frames/s make 50 frames, and a key interval of 25 puts key frames at 0 and
    // 25.
    EXPECT_EQ(keys, 2);
}

// The PES payloads of one PID of a TS file, in order.
std::vector<bytes> payloads(const std::string& path, int pid = first_pid) {
    mpg_reader r;
    EXPECT_TRUE(r.open(path, false, -1, 0));
    std::vector<bytes> out;
    // The reader gives the pieces of all streams mixed in file order; the PID picks out one stream
    // and keeps its order.
    for (const mpg_piece& p : read_all(r).pieces) {
        if (p.kind == mpg::kind_data && p.pid == pid) out.push_back(p.bytes);
    }
    return out;
}

// Gives the n-th NAL unit without its start code, so units compare equal whether their code has 3
// or 4 bytes. A unit at position 10 with a code of 4 and a length of 30 gives bytes 14 to 39. An n
// past the last unit throws, which fails the test.
bytes unit_at(const bytes& data, size_t n) {
    const std::vector<nal_unit> units = nal_unit_positions(data.data(), data.size());
    const nal_unit& u = units.at(n);
    return bytes(data.begin() + static_cast<long>(u.position + u.code_length),
                 data.begin() + static_cast<long>(u.position + u.length));
}

// Each key frame of the file begins with the sets (behind a delimiter when the frame has one).
void expect_sets_on_key_frames(const std::vector<bytes>& payloads, const std::vector<frame>& frames, const bytes& sps,
                               const bytes& pps) {
    // Equal sizes let payload i be matched with frame i below.
    ASSERT_EQ(payloads.size(), frames.size());
    int keys = 0;
    for (size_t i = 0; i < payloads.size(); ++i) {
        if (frames[i].key == 0) continue;
        ++keys;
        SCOPED_TRACE("frame " + std::to_string(i));
        const std::vector<int> types = nal_types(payloads[i]);
        const size_t first = !types.empty() && types[0] == h264_delimiter ? 1 : 0;
        // SPS, PPS and at least one more unit, since a key frame of parameter sets alone would
        // hold no picture.
        ASSERT_GE(types.size(), first + 3);
        EXPECT_EQ(types[first], h264_sps);
        EXPECT_EQ(types[first + 1], h264_pps);
        EXPECT_EQ(unit_at(payloads[i], first), sps);
        EXPECT_EQ(unit_at(payloads[i], first + 1), pps);
    }
    // One key frame would not do: in the stripped stream the first one still has its own sets, so
    // only later ones show that the writer adds them.
    EXPECT_GE(keys, 2);
}

int decoded_frames(const std::string& path) {
    // -count_frames makes ffprobe decode the stream, so the result counts decoded frames and not
    // packets. ffprobe gives the number as a string; -1 stands for a missing one and can match no
    // real count.
    const Json::Value probe = ffprobe_json(
        {"-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames"}, path);
    const Json::Value& count = probe["streams"][0]["nb_read_frames"];
    return count.isString() ? std::atoi(count.asCString()) : -1;
}

TEST_F(TsWriter, KeyFramesWithoutParameterSetsGetTheStreamsLastOnes) {
    const reader_ptr reader = open_reader(source_);
    ASSERT_NE(reader, nullptr);
    std::vector<frame> video;
    for (frame& f : frames_of(reader.get())) {
        if (f.media == 2) video.push_back(std::move(f));
    }
    // The indexes rely on the source's first frame starting with delimiter, SPS and PPS; the
    // ASSERT below checks the SPS.
    const bytes sps = unit_at(video[0].data, 1);  // behind the delimiter
    const bytes pps = unit_at(video[0].data, 2);
    ASSERT_EQ(nal_types(video[0].data).at(1), h264_sps);
    // Every key frame after the first loses its sets.
    std::vector<frame> stripped = video;
    int stripped_keys = 0;
    // Starts at 1 so that the first key frame keeps its sets, the only place in these frames where
    // the writer can find them.
    for (size_t i = 1; i < stripped.size(); ++i) {
        if (stripped[i].key == 0) continue;
        bytes kept;
        // Rebuilds the frame from its other units. Each copy starts at the unit's position, so the
        // start codes come along, and the delimiter stays in front.
        for (const nal_unit& u : nal_unit_positions(stripped[i].data.data(), stripped[i].data.size())) {
            if (u.type == h264_sps || u.type == h264_pps) continue;
            kept.insert(kept.end(), stripped[i].data.begin() + static_cast<long>(u.position),
                        stripped[i].data.begin() + static_cast<long>(u.position + u.length));
        }
        stripped[i].data = kept;
        ++stripped_keys;
    }
    // Without a stripped key frame the rest of the test would prove nothing.
    ASSERT_GE(stripped_keys, 1);
    const std::string out = path("stripped.ts");
    writer_ptr w(zorv_open_writer(ZORV_WRITER_MPEGTS, out.c_str()));
    ASSERT_NE(w, nullptr);
    for (const frame& f : stripped) ASSERT_GT(write(w.get(), f, reader.get()), 0);
    // Stops the writer before its file is read back.
    w.reset();

    expect_sets_on_key_frames(payloads(out), stripped, sps, pps);
    EXPECT_EQ(ffmpeg_decode_errors(out), "");
    EXPECT_EQ(decoded_frames(out), static_cast<int>(video.size()));
}

struct encoder_closer {
    void operator()(zorv_encoder* e) const { zorv_stop_videoencoder(e, nullptr); }
};

TEST_F(TsWriter, KeyFramesOfTheVideoEncoderGetItsParameterSets) {
    const reader_ptr reader = open_reader(source_);
    ASSERT_NE(reader, nullptr);
    // With a key interval of 10, the 30 frames below hold several key frames, as
    // expect_sets_on_key_frames requires.
    video_record param(
        {.width = 320, .height = 240, .bitrate = 400000, .frame_rate = 25, .key_interval = 10, .threads = 1});
    std::unique_ptr<zorv_encoder, encoder_closer> encoder(zorv_open_videoencoder(param.words));
    ASSERT_NE(encoder, nullptr);

    // The encoder's frames carry no parameter sets of their own.
    std::vector<frame> frames;
    // Copies the encoder's output words into a frame right after a call, before the next call can
    // replace them. A result of 0 or less brought no frame and is skipped.
    auto take = [&](int n) {
        if (n <= 0) return;
        frame f;
        f.media = 2;
        f.key = static_cast<int>(param[VIDEOENC_OUT_KEY]);
        f.pts_ms = param[VIDEOENC_PTS_MS];
        f.dts_ms = param[VIDEOENC_DTS_MS];
        const auto* data = reinterpret_cast<const uint8_t*>(param[VIDEOENC_OUT_DATA]);
        f.data.assign(data, data + param[VIDEOENC_OUT_LENGTH]);
        // Shows that any sets later found in the file did not come from the frames themselves.
        EXPECT_FALSE(holds(nal_types(f.data), h264_sps));
        frames.push_back(std::move(f));
    };
    for (int t = 0; t < 30; ++t) {
        // This word is the picture's stamp going in and, when take reads it, the stamp of the
        // frame that came out. The pictures run from 1000 to 1000 + 29 * 40 = 2160 ms.
        param[VIDEOENC_PTS_MS] = 1000 + t * 40;
        const picture_ptr picture(picture_from(synthetic_image(320, 240, t), fourcc_i420));
        take(zorv_encode_videoframe(encoder.get(), param.words, picture.get()));
    }
    // A null picture asks for the frames the encoder still holds, one per call, until none is
    // left.
    for (int n; (n = zorv_encode_videoframe(encoder.get(), param.words, nullptr)) > 0;) take(n);
    ASSERT_EQ(frames.size(), 30u);

    const std::string out = path("encoded.ts");
    // The reader supplies only the stream list here; the frames and their parameter sets come from
    // the encoder, which must stay open until the writing is done.
    write_all(out, frames, reader.get(), encoder.get());
    byte_buffer sps;
    byte_buffer pps;
    any_encoder::get_sps_pps(to_encoder(encoder.get()), &sps, &pps);
    ASSERT_GT(sps.length, 0);
    expect_sets_on_key_frames(payloads(out), frames, bytes(sps.data, sps.data + sps.length),
                              bytes(pps.data, pps.data + pps.length));
    EXPECT_EQ(ffmpeg_decode_errors(out), "");
    EXPECT_EQ(decoded_frames(out), 30);
}

TEST_F(TsWriter, WithoutAStreamListNoFrameIsTaken) {
    const reader_ptr ts = open_reader(source_);
    const reader_ptr ac3 = open_reader(ac3_);
    ASSERT_NE(ts, nullptr);
    ASSERT_NE(ac3, nullptr);
    const std::string mp4 = path("src.mp4");
    std::string errors;
    // Copies the streams without encoding again, so the MP4 reader is a valid handle of another
    // kind on the same media.
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", source_, "-c", "copy", mp4}, nullptr, &errors), 0)
        << errors;
    const reader_ptr mp4_reader(zorv_open_reader(ZORV_READER_MP4, mp4.c_str(), nullptr, nullptr));
    ASSERT_NE(mp4_reader, nullptr);

    // The rows below hold references to these two lists, so the lists must outlive them.
    const std::vector<frame> media = frames_of(ts.get());
    const std::vector<frame> private_data = frames_of(ac3.get());
    struct row {
        const char* name;
        zorv_word* reader;
        const std::vector<frame>& frames;
    };
    const row rows[] = {
        {"no reader", nullptr, media},
        {"an MP4 reader", mp4_reader.get(), media},
        {"a program of one private-data (AC-3) stream", ac3.get(), private_data},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one file name; each opens it anew, and the inner block stops the writer
        // before the size is checked.
        const std::string out = path("none.ts");
        {
            writer_ptr w(zorv_open_writer(ZORV_WRITER_MPEGTS, out.c_str()));
            ASSERT_NE(w, nullptr);
            for (const frame& f : r.frames) ASSERT_EQ(write(w.get(), f, r.reader), ZORV_WRITER_REFUSED);
            // A reader set after the first frame comes too late.
            ASSERT_EQ(write(w.get(), media[0], ts.get()), ZORV_WRITER_REFUSED);
        }
        EXPECT_TRUE(read_file(out).empty());
    }
    // The private-data stream took its type from its descriptors in the reader's own table.
    const ts_psi_table& table = reinterpret_cast<mpg_reader*>(ac3.get()[ZORV_READER_OBJECT])->table();
    // The index is used on the next line, so a table without a selected program must end the test
    // here.
    ASSERT_GE(table.program_index, 0);
    EXPECT_EQ(table.stream_type[ts_psi_table::at(table.program_index, 0)], STREAM_TYPE_AC3);
}

TEST_F(TsWriter, FramesNoStreamTakesAreRefusedAndTheRestKept) {
    const reader_ptr reader = open_reader(source_);
    ASSERT_NE(reader, nullptr);
    const std::vector<frame> frames = frames_of(reader.get());
    // Dereferences the result of the search unchecked, so the source must hold a frame of each
    // medium asked for.
    auto first_of = [&](int media) {
        return *std::find_if(frames.begin(), frames.end(), [media](const frame& f) { return f.media == media; });
    };
    const frame video = first_of(2);
    // Not const, because its data is resized further down for the largest frame that fits.
    frame audio = first_of(1);
    const std::string out = path("refusals.ts");
    {
        writer_ptr w(zorv_open_writer(ZORV_WRITER_MPEGTS, out.c_str()));
        ASSERT_NE(w, nullptr);
        const zorv_word first = write(w.get(), video, reader.get());
        ASSERT_EQ(first, static_cast<zorv_word>(video.data.size()));

        frame other = audio;
        other.media = 3;
        EXPECT_EQ(write(w.get(), other, reader.get()), ZORV_WRITER_REFUSED) << "no stream for medium 3";
        frame large = audio;
        // PES_packet_length has 16 bits and also counts the 3 bytes of flags and header length and
        // the 5-byte PTS that follow it. That leaves 65535 - 8 = 65527 bytes of payload, so 65528
        // is one too many.
        large.data.resize(65528);
        EXPECT_EQ(write(w.get(), large, reader.get()), ZORV_WRITER_REFUSED) << "longer than an audio PES holds";
        // From here single words are changed directly; the others keep what the last write() set.
        // First comes a negative length, then null data with a length of 10.
        w.get()[ZORV_WRITER_LENGTH] = -1;
        EXPECT_EQ(zorv_write_writer(w.get()), ZORV_WRITER_REFUSED);
        w.get()[ZORV_WRITER_DATA] = 0;
        w.get()[ZORV_WRITER_LENGTH] = 10;
        EXPECT_EQ(zorv_write_writer(w.get()), ZORV_WRITER_REFUSED);
        w.get()[ZORV_WRITER_LENGTH] = 0;
        // The data word is still null, which is accepted with a length of 0. That the total is
        // still `first` also shows that the refused calls added nothing to it.
        EXPECT_EQ(zorv_write_writer(w.get()), first) << "an empty frame adds nothing";

        // The largest payload that fits. The bytes added are zeros and not valid AAC, so the test
        // compares payloads and does not decode the file.
        audio.data.resize(65527);
        EXPECT_EQ(write(w.get(), audio, reader.get()), first + 65527);
    }
    // Exactly one payload on each PID: the refused frames left nothing in the file.
    EXPECT_EQ(payloads(out), std::vector<bytes>{video.data});
    EXPECT_EQ(payloads(out, first_pid + 1), std::vector<bytes>{audio.data});
}

TEST_F(TsWriter, OpenGivesNullForAFileItCannotCreate) {
    // The folder "none" does not exist, and opening the file does not create it.
    EXPECT_EQ(zorv_open_writer(ZORV_WRITER_MPEGTS, path("none/out.ts").c_str()), nullptr);
    EXPECT_EQ(zorv_open_writer(ZORV_WRITER_MPEGTS, dir_.path().c_str()), nullptr) << "a folder";
    EXPECT_EQ(zorv_open_writer(ZORV_WRITER_MPEGTS, nullptr), nullptr);
    EXPECT_TRUE(read_file(path("none/out.ts")).empty());

    writer_ptr w(zorv_open_writer(ZORV_WRITER_MPEGTS, path("out.ts").c_str()));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w.get()[ZORV_WRITER_KIND], ZORV_WRITER_MPEGTS);
    // An open writer has its stream word set, while the words for added items and encoders start
    // at 0.
    EXPECT_NE(w.get()[ZORV_WRITER_STREAM], 0);
    for (int word : {ZORV_WRITER_AUDIO_ITEMS_ADDED, ZORV_WRITER_VIDEO_ITEMS_ADDED, ZORV_WRITER_AUDIO_ENCODER,
                     ZORV_WRITER_VIDEO_ENCODER}) {
        EXPECT_EQ(w.get()[word], 0) << "word " << word;
    }
}

TEST_F(TsWriter, AnEmptyPathPacksEveryFrameAndWritesNothing) {
    const reader_ptr reader = open_reader(source_);
    ASSERT_NE(reader, nullptr);
    const std::vector<frame> frames = frames_of(reader.get());
    writer_ptr w(zorv_open_writer(ZORV_WRITER_MPEGTS, ""));
    ASSERT_NE(w, nullptr);
    zorv_word total = 0;
    for (const frame& f : frames) {
        // The totals must grow just as they do for a writer with a real file.
        total += static_cast<zorv_word>(f.data.size());
        ASSERT_EQ(write(w.get(), f, reader.get()), total);
    }
    // Stopped before the folder is listed, so that a file made by the stop would show up too. The
    // -A option lists hidden names as well.
    w.reset();
    std::string listing;
    ASSERT_EQ(run_program({"ls", "-A", dir_.path()}, &listing), 0);
    EXPECT_EQ(listing, "");
}

TEST_F(TsWriter, FailingDiskIsReported) {
    const reader_ptr reader = open_reader(source_);
    ASSERT_NE(reader, nullptr);
    const std::vector<frame> frames = frames_of(reader.get());
    // On Linux /dev/full opens normally but fails every write for lack of space, so the open
    // succeeds and the error has to come from writing.
    writer_ptr w(zorv_open_writer(ZORV_WRITER_MPEGTS, "/dev/full"));
    ASSERT_NE(w, nullptr);
    zorv_word result = 0;
    // Buffered output can hide the error until a buffer is flushed, so the frames are sent up to
    // 20 times over. Both loops stop at the first negative result.
    for (int round = 0; round < 20 && result >= 0; ++round) {
        for (size_t i = 0; i < frames.size() && result >= 0; ++i) result = write(w.get(), frames[i], reader.get());
    }
    EXPECT_EQ(result, ZORV_WRITER_DISK_ERROR);
    // The error stays with the writer: a further frame gets the same code.
    EXPECT_EQ(write(w.get(), frames[0], reader.get()), ZORV_WRITER_DISK_ERROR) << "and every write after";
}

}  // namespace
}  // namespace zorv::testing
