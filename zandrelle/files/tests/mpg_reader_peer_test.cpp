// The MPEG reader against ffmpeg's transport and program streams: every piece equals ffprobe's
// packet (bytes, stamps, key), the last frame of every stream included.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/codec/h264_bits.h"
#include "zandrelle/files/tests/mpg_test_support.h"

namespace zorv::testing {
namespace {

// Encodes short test files with ffmpeg, reads them through mpg_reader and compares the pieces with
// what ffprobe reports for the same file. A test calls make for a file, read_media to open it and
// collect a run, and probe_streams for the expected packets. Transport streams are compared piece
// by piece, also after widening the packets, removing one or rewinding. In program streams only
// video is compared unit by unit; audio pieces need not match frames, so their joined bytes and
// the position of each frame in them are checked instead.
struct probed_packet {
    int64_t pts = -1;  // -1: none
    int64_t dts = -1;
    bool key = false;
    bytes data;
};

// Packets stay in the order ffprobe lists them, which is the order the reader's pieces of that
// stream are held against.
struct probed_stream {
    int id = 0;  // PID (transport stream) or stream id (program stream)
    std::string codec_type;
    std::string codec_name;
    std::vector<probed_packet> packets;
};

// A field that is absent reads as a null JSON value, so it ends up as -1 like one that is not an
// integer.
int64_t stamp_or_none(const Json::Value& v) { return v.isNull() || !v.isIntegral() ? -1 : v.asInt64(); }

// ffprobe's streams with their packets and data, by stream index.
std::vector<probed_stream> probe_streams(const std::string& path) {
    const Json::Value probe = ffprobe_json({"-show_streams", "-show_packets", "-show_data"}, path);
    std::vector<probed_stream> streams;
    for (const Json::Value& s : probe["streams"]) {
        probed_stream stream;
        // ffprobe prints the id as hexadecimal text; base 16 accepts the prefix, so "0x100"
        // becomes 256.
        stream.id = static_cast<int>(std::stol(s["id"].asString(), nullptr, 16));
        stream.codec_type = s["codec_type"].asString();
        stream.codec_name = s["codec_name"].asString();
        // Streams are stored in listed order because each packet below finds its stream by using
        // stream_index as the position in this vector; at() throws if the index is out of range.
        streams.push_back(stream);
    }
    for (const Json::Value& p : probe["packets"]) {
        probed_packet packet;
        packet.pts = stamp_or_none(p["pts"]);
        packet.dts = stamp_or_none(p["dts"]);
        packet.key = p["flags"].asString().find('K') != std::string::npos;
        packet.data = hex_dump_bytes(p["data"].asString());
        streams.at(p["stream_index"].asUInt()).packets.push_back(packet);
    }
    return streams;
}

// Audio counts as key throughout, matching the K flag expected on its packets. For video the bytes
// themselves are searched, with the piece's stream_type telling find_keyframe how to read them.
bool is_key(const mpg_piece& piece, bool video) {
    if (!video) {
        return true;
    }
    return find_keyframe(piece.stream_type, piece.bytes.data(), static_cast<int>(piece.bytes.size()), nullptr) == 1;
}

// Every TS piece of each stream equals ffprobe's packet at the same place.
void expect_same_as_ffprobe(const std::vector<probed_stream>& streams, const mpg_run& run) {
    // A failed ASSERT in this helper returns from the helper only; the calling test goes on.
    ASSERT_FALSE(streams.empty());
    for (const probed_stream& stream : streams) {
        SCOPED_TRACE(stream.codec_name);
        const auto pieces = pieces_of(run, stream.id);
        // The counts must agree before the loop, which uses one index for both lists. The next
        // check rejects the case where both are empty and nothing would be compared.
        ASSERT_EQ(pieces.size(), stream.packets.size());
        ASSERT_FALSE(pieces.empty());
        for (size_t i = 0; i < pieces.size(); ++i) {
            SCOPED_TRACE("piece " + std::to_string(i));
            const probed_packet& want = stream.packets[i];
            EXPECT_EQ(pieces[i].bytes, want.data);
            EXPECT_EQ(static_cast<int64_t>(pieces[i].pts), want.pts);
            // The reader leaves dts at 0 when it has no separate value, while ffprobe then repeats
            // the PTS. A piece with pts 9000 and dts 0 is therefore compared as 9000.
            EXPECT_EQ(static_cast<int64_t>(pieces[i].dts != 0 ? pieces[i].dts : pieces[i].pts), want.dts);
            EXPECT_EQ(is_key(pieces[i], stream.codec_type == "video"), want.key);
        }
    }
}

// The folder is static because googletest builds a new fixture object for each test, while the
// files should last for the whole suite. make needs it, so it works only between suite set-up and
// tear-down.
class TsFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new temp_folder;
        ASSERT_TRUE(folder_->ok());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // Two seconds of ffmpeg's test pattern and a tone, one frame per PES.
    static std::string make(const std::string& name, const std::vector<std::string>& codecs, bool video, bool audio,
                            const std::vector<std::string>& extra = {}) {
        const std::string path = folder_->file(name);
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        if (video) {
            argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"});
        }
        if (audio) {
            argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
        }
        // Both lavfi sources are endless, so this limit is what ends the encode. It stands behind
        // the inputs and so applies to the output, as do the codec options and extra; the path has
        // to come last.
        argv.insert(argv.end(), {"-t", "2"});
        argv.insert(argv.end(), codecs.begin(), codecs.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(path);
        std::string errors;
        if (run_program(argv, nullptr, &errors) != 0) {
            // A function that returns a string cannot use ASSERT, so the failure is recorded here
            // and the empty path tells the caller to stop.
            ADD_FAILURE() << errors;
            return "";
        }
        return path;
    }

    static inline temp_folder* folder_ = nullptr;
};

// With -bf 2 the encoder may use B-frames, so PTS and DTS can differ. The 25-frame limit on the
// GOP puts more than one key frame into two seconds. A PES payload size of 0 keeps audio frames
// from being grouped, which the piece-to-packet comparison depends on.
const std::vector<std::string> h264_aac = {"-c:v", "libx264", "-g", "25", "-bf", "2", "-c:a", "aac",
                                           "-pes_payload_size", "0", "-f", "mpegts"};
const std::vector<std::string> mpeg2_mp2 = {"-c:v", "mpeg2video", "-g", "12", "-b:v", "2M", "-c:a", "mp2",
                                            "-pes_payload_size", "0", "-f", "mpegts"};

// The reader belongs to the caller, who can query or rewind it after the run. A wanted_size of -1
// leaves the packet size to be detected. A failed open is recorded, but reading is still
// attempted.
mpg_run read_media(const std::string& path, mpg_reader& reader, int wanted_size = -1) {
    EXPECT_TRUE(reader.open(path, true, -1, wanted_size));
    reader.set_headroom(16);
    return read_all(reader);
}

// Each 188-byte packet followed by 16 bytes of its own (a 204-byte stream).
std::string widen_to_204(const std::string& path) {
    const bytes ts = read_file(path);
    bytes wide;
    // A partial packet at the end is dropped: 400 input bytes give two packets, 408 bytes once
    // widened.
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        wide.insert(wide.end(), ts.begin() + static_cast<long>(i), ts.begin() + static_cast<long>(i + 188));
        // The filler differs from the sync byte 0x47, so the added bytes cannot pass for a packet
        // start.
        wide.insert(wide.end(), 16, static_cast<uint8_t>(0xA5));
    }
    const std::string out = path + ".204";
    EXPECT_TRUE(write_file(out, wide));
    return out;
}

TEST_F(TsFiles, EveryPieceOfH264AacAndMpeg2Mp2EqualsFfprobesPackets) {
    for (const auto* codecs : {&h264_aac, &mpeg2_mp2}) {
        const std::string path = make(codecs == &h264_aac ? "h264.ts" : "mpeg2.ts", *codecs, true, true);
        ASSERT_FALSE(path.empty());
        mpg_reader reader;
        const mpg_run run = read_media(path, reader);
        EXPECT_EQ(reader.packet_size(), 188);
        // The run has to stop with -1, the result at the end of the file, and with no PES dropped
        // on the way.
        EXPECT_EQ(run.last_result, -1);
        EXPECT_EQ(run.dropped, 0);
        ASSERT_FALSE(run.pieces.empty());
        EXPECT_EQ(run.pieces[0].kind, mpg::kind_pmt);  // the selecting PMT packet first
        EXPECT_EQ(run.pieces[0].bytes.size(), 188u);
        expect_same_as_ffprobe(probe_streams(path), run);
        for (const mpg_piece& p : run.pieces) {
            // An audio PES that states its length is complete as soon as that many bytes have
            // arrived, without waiting for the next PES to start.
            if (p.kind == mpg::kind_data && p.stream_id == 0xC0) {
                EXPECT_EQ(p.flags, mpg::completed_by_length);  // bounded audio PES
            }
        }
    }
}

// With one stream, no other stream's data follows the last frame. A video PES without a stated
// length has no successor to close it either, so the end of the file must complete it.
TEST_F(TsFiles, VideoOnlyAndAudioOnlyStreamsEndWithTheirLastFrame) {
    for (const bool video : {true, false}) {
        const std::string path = make(video ? "v.ts" : "a.ts", h264_aac, video, !video);
        ASSERT_FALSE(path.empty());
        mpg_reader reader;
        const mpg_run run = read_media(path, reader);
        const auto streams = probe_streams(path);
        ASSERT_EQ(streams.size(), 1u);
        expect_same_as_ffprobe(streams, run);
        // The end keeps the reader open: a rewind reads the same pieces again.
        EXPECT_TRUE(reader.is_open());
        reader.rewind();
        const mpg_run again = read_all(reader);
        // Only the pieces of the stream are compared, because the PMT piece that opens the first
        // run does not come again after a rewind.
        EXPECT_EQ(pieces_of(again, streams[0].id), pieces_of(run, streams[0].id));
    }
}

TEST_F(TsFiles, PacketsOf192And204BytesGiveWhat188Gives) {
    const std::string path = make("base.ts", h264_aac, true, true);
    const std::string m2ts = make("base.m2ts", h264_aac, true, true, {"-mpegts_m2ts_mode", "1"});
    ASSERT_FALSE(path.empty());
    ASSERT_FALSE(m2ts.empty());
    mpg_reader reader188;
    const mpg_run run188 = read_media(path, reader188);
    mpg_reader reader192;
    const mpg_run run192 = read_media(m2ts, reader192);
    EXPECT_EQ(reader192.packet_size(), 192);
    EXPECT_EQ(reader192.start_position(), 4u);  // behind the first 4-byte arrival stamp
    expect_same_as_ffprobe(probe_streams(m2ts), run192);
    // The same frames (m2ts mode puts them on other PIDs, AAC as a private stream type).
    const auto streams188 = probe_streams(path);
    const auto streams192 = probe_streams(m2ts);
    ASSERT_EQ(streams188.size(), streams192.size());
    for (size_t i = 0; i < streams188.size(); ++i) {
        const auto ours = pieces_of(run192, streams192[i].id);
        // This is a copy, so that the two fields which differ by design can be overwritten with
        // those of the m2ts run before whole pieces are compared. Reading ours[0] inside the loop
        // is fine for empty lists, since the sizes are equal and the loop then does not run.
        auto expected = pieces_of(run188, streams188[i].id);
        ASSERT_EQ(ours.size(), expected.size());
        for (mpg_piece& p : expected) {
            p.pid = ours[0].pid;
            p.stream_type = ours[0].stream_type;
        }
        EXPECT_EQ(ours, expected);
    }
    mpg_reader reader204;
    const mpg_run run204 = read_media(widen_to_204(path), reader204);
    EXPECT_EQ(reader204.packet_size(), 204);
    // Widening leaves the PIDs and tables alone, so the complete runs can be compared, with no
    // fields adjusted.
    EXPECT_EQ(run204.pieces, run188.pieces);
    mpg_reader wrong_size;
    // A packet size given by the caller is binding: asking for 188 on a file of 192-byte packets
    // must make open fail instead of falling back to detection.
    EXPECT_FALSE(wrong_size.open(m2ts, false, -1, 188));
}

TEST_F(TsFiles, AMissingPacketLosesExactlyItsPes) {
    const std::string path = make("gap.ts", h264_aac, true, true);
    ASSERT_FALSE(path.empty());
    mpg_reader reader;
    const mpg_run whole = read_media(path, reader);
    const auto streams = probe_streams(path);
    const int video_pid = streams[0].codec_type == "video" ? streams[0].id : streams[1].id;
    // Remove a packet of the video PID in the middle of a PES: not a unit start, its PES has more.
    bytes ts = read_file(path);
    int removed_at = -1;
    int seen_starts = 0;
    for (size_t i = 0; i + 188 * 2 <= ts.size() && removed_at < 0; i += 188) {
        // The PID is 13 bits: the low five of the second byte, then the third byte. Bytes 0x41
        // 0x00 give 0x100, and the 0x40 bit tested below marks the packet as the start of a PES.
        const int pid = (ts[i + 1] & 0x1F) << 8 | ts[i + 2];
        if (pid != video_pid) continue;
        const bool start = (ts[i + 1] & 0x40) != 0;
        if (start) {
            ++seen_starts;
        } else if (seen_starts >= 10) {
            // Takes the first continuation packet after at least ten starts; setting removed_at
            // also ends the loop, so seen_starts keeps the number of the PES that was hit.
            removed_at = static_cast<int>(i);
        }
    }
    ASSERT_GE(removed_at, 0);
    // Exactly one packet's length is erased, so the packets behind it stay aligned and the only
    // damage is the jump in that PID's continuity counter.
    ts.erase(ts.begin() + removed_at, ts.begin() + removed_at + 188);
    const std::string cut = folder_->file("gap_cut.ts");
    ASSERT_TRUE(write_file(cut, ts));
    mpg_reader cut_reader;
    const mpg_run damaged = read_media(cut, cut_reader);
    EXPECT_EQ(damaged.dropped, 1);
    auto expected = pieces_of(whole, video_pid);
    ASSERT_GT(expected.size(), 10u);
    // seen_starts counts from 1 and the list from 0: after ten starts the damaged PES is at index
    // 9.
    expected.erase(expected.begin() + (seen_starts - 1));  // the PES that held the packet
    EXPECT_EQ(pieces_of(damaged, video_pid), expected);
    for (const probed_stream& s : streams) {
        if (s.id != video_pid) {
            // Continuity is counted per PID, so a gap in the video must not cost the other stream
            // anything.
            EXPECT_EQ(pieces_of(damaged, s.id), pieces_of(whole, s.id));
        }
    }
}

// Whole runs are compared here, so the order in which pieces of different streams alternate has to
// repeat as well as their contents.
TEST_F(TsFiles, ARewoundReaderRepeatsItsPiecesAlsoFromTheMiddle) {
    const std::string path = make("rewind.ts", h264_aac, true, true);
    ASSERT_FALSE(path.empty());
    mpg_reader reader;
    const mpg_run first = read_media(path, reader);
    reader.rewind();
    const mpg_run second = read_all(reader);
    // The selecting PMT packet came once; everything after it repeats.
    EXPECT_EQ(std::vector<mpg_piece>(first.pieces.begin() + 1, first.pieces.end()), second.pieces);
    // Stopped in the middle of PES (as the open-time probe stops): nothing stale comes after the rewind.
    mpg_packet packet{};
    for (int i = 0; i < 333; ++i) {
        reader.read_packet(packet, nullptr, -1);
        if (packet.word[mpg::data] != 0) take_piece(packet);
    }
    reader.rewind();
    const mpg_run third = read_all(reader);
    EXPECT_EQ(third.dropped, 0);
    EXPECT_EQ(third.pieces, second.pieces);
}

// Inherits make and the folder pointer. As a suite of its own it runs the set-up again and gets a
// fresh folder.
class PsFiles : public TsFiles {};

// The elementary stream of one stream of the file, as ffmpeg copies it out.
bytes elementary_stream(const std::string& path, const char* map, const char* format, const std::string& out) {
    std::string errors;
    // The copy codec passes the encoded frames through unchanged, and -y lets a later case
    // overwrite the same output name.
    EXPECT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-i", path, "-map", map, "-c", "copy", "-f", format, out},
                          nullptr, &errors),
              0)
        << errors;
    return read_file(out);
}

bytes joined(const std::vector<mpg_piece>& pieces) {
    bytes out;
    for (const mpg_piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

// name serves as both trace label and file name; audio_format is the raw format in which ffmpeg
// writes the audio for comparison.
struct ps_case {
    const char* name;
    std::vector<std::string> codecs;
    const char* audio_format;
};

TEST_F(PsFiles, VideoUnitsAreFfprobesFramesAndAudioIsTheWholeStream) {
    const std::vector<ps_case> cases = {
        {"dvd.vob", {"-c:v", "mpeg2video", "-g", "12", "-b:v", "3M", "-c:a", "ac3", "-f", "vob"}, "ac3"},
        {"mpeg1.mpg", {"-c:v", "mpeg1video", "-g", "12", "-b:v", "3M", "-c:a", "mp2", "-f", "mpeg"}, "mp2"},
    };
    for (const ps_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make(c.name, c.codecs, true, true);
        ASSERT_FALSE(path.empty());
        mpg_reader reader;
        const mpg_run run = read_media(path, reader);
        EXPECT_TRUE(reader.program_stream());
        EXPECT_EQ(run.last_result, -1);
        const auto streams = probe_streams(path);
        // The order of the two streams is not assumed. This has to stay a reference, because the
        // audio stream is found further down by comparing addresses.
        const probed_stream& video = streams[0].codec_type == "video" ? streams[0] : streams[1];
        // Program streams have no PIDs, so pieces are looked up with 0 and the stream id instead.
        const auto units = pieces_of(run, 0, 0xE0);
        ASSERT_EQ(units.size(), video.packets.size());
        size_t stamped = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            SCOPED_TRACE("unit " + std::to_string(i));
            EXPECT_EQ(units[i].bytes, video.packets[i].data);
            // A unit has the stamps of the PES in which it begins, when it is the first to begin there.
            if (units[i].pts != 0) {
                ++stamped;
                EXPECT_EQ(static_cast<int64_t>(units[i].pts), video.packets[i].pts);
                EXPECT_EQ(static_cast<int64_t>(units[i].dts != 0 ? units[i].dts : units[i].pts), video.packets[i].dts);
            }
            EXPECT_EQ(is_key(units[i], true), video.packets[i].key);
        }
        // Small pictures share a PES with the one before them and carry no stamps of their own.
        EXPECT_GT(stamped, units.size() / 3);
        // Audio: the PES payloads joined are the elementary stream, the last bytes included, and each
        // piece's PTS is that of the first frame that begins in it.
        const auto audio = pieces_of(run, 0, 0xC0);
        ASSERT_FALSE(audio.empty());
        EXPECT_EQ(joined(audio), elementary_stream(path, "0:a", c.audio_format, folder_->file("es.audio")));
        const probed_stream& sound = &video == &streams[0] ? streams[1] : streams[0];
        // Holds the byte offset of each frame in the joined audio. Frames of 768 bytes give 0,
        // 768, 1536 and so on; the ascending order is what lower_bound relies on.
        std::vector<size_t> frame_starts;
        size_t at = 0;
        for (const probed_packet& p : sound.packets) {
            frame_starts.push_back(at);
            at += p.data.size();
        }
        size_t piece_start = 0;
        size_t audio_stamped = 0;
        for (const mpg_piece& p : audio) {
            // Finds the first frame that begins at or after the start of the piece. With 768-byte
            // frames and a 2000-byte piece starting at 2000, that is offset 2304, index 3, so the
            // piece must carry the PTS of packet 3.
            const auto first = std::lower_bound(frame_starts.begin(), frame_starts.end(), piece_start);
            // The end test has to come before the dereference. A piece in which no frame begins is
            // not compared.
            if (p.pts != 0 && first != frame_starts.end() && *first < piece_start + p.bytes.size()) {
                ++audio_stamped;
                EXPECT_EQ(static_cast<int64_t>(p.pts), sound.packets[static_cast<size_t>(first - frame_starts.begin())].pts);
            }
            // Advances for unstamped pieces too, or all later offsets would be wrong.
            piece_start += p.bytes.size();
        }
        EXPECT_GT(audio_stamped, audio.size() / 2);
        // Rewind in program-stream mode reads the same pieces again.
        reader.rewind();
        const mpg_run again = read_all(reader);
        // Unlike a transport stream, there is no leading PMT piece to leave out, so both runs must
        // be equal from the first piece on.
        EXPECT_EQ(again.pieces, run.pieces);
    }
}

}  // namespace
}  // namespace zorv::testing
