// Mode 1 against ffprobe and ffmpeg: TS files written by a packer into a temporary folder, from
// ffmpeg's own H.264 and AAC, from the library's encoders wired as the live engine wires them, and
// from ffmpeg's AC-3. ffprobe must find the program, the PIDs and every frame with its stamps (2 s
// later) and key flag, none corrupt; ffmpeg must decode the file without a word; a walk over the
// packets checks the continuity counters and the PCR values. The constant-bit-rate variant is
// checked for its packets per key interval and its PCR spacing by the same walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/live_media_source.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/stream/tests/packer_test_support.h"
#include "zandrelle/stream/tests/ts_test_support.h"

namespace zorv {
namespace {

using testing::bytes;
using testing::temp_folder;
using testing::ts_capture;
using testing::ts_entry;
using testing::ts_packet_view;

constexpr int64_t shift = 180000;
constexpr int64_t pcrdelay = 63000;

// A frame as the caller has it: stamps in 90 kHz.
struct input_frame {
    int media_type = 0;
    bytes data;
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
};

// Audio and video in decoding order, as a writer hands them over.
std::vector<input_frame> interleave(std::vector<input_frame> video, std::vector<input_frame> audio) {
    std::vector<input_frame> out;
    size_t a = 0;
    for (input_frame& v : video) {
        for (; a < audio.size() && audio[a].pts <= v.dts; ++a) out.push_back(std::move(audio[a]));
        out.push_back(std::move(v));
    }
    for (; a < audio.size(); ++a) out.push_back(std::move(audio[a]));
    return out;
}

// Packs the frames into path; the packer closes (and hands over its tail) before the file does.
void pack(const std::string& path, const std::vector<ts_stream_config>& entries, const std::vector<input_frame>& frames,
          const std::vector<std::pair<int, int>>& options = {}) {
    ts_capture packer(path);
    ASSERT_EQ(packer.create(ZORV_PACKER_MPEG_TS, 0, static_cast<int>(entries.size()), entries.data()), 0);
    for (const auto& [id, value] : options) packer.set_option(id, value, 0);
    for (const input_frame& f : frames) {
        testing::ts_frame t;
        t.media_type = f.media_type;
        t.payload = f.data;
        t.pts = f.pts;
        t.dts = f.dts;
        t.key = f.key;
        ASSERT_EQ(testing::write_ts(packer, t), 0);
    }
}

// ffprobe's program and every packet of one file.
struct probe {
    Json::Value program;
    std::map<int, std::string> codec_of;     // stream index -> codec name
    std::map<int, std::string> id_of;        // stream index -> "0x3e9"
    std::map<int, std::vector<Json::Value>> packets;  // stream index -> packets in order
};

probe probe_file(const std::string& path) {
    probe out;
    const Json::Value root = testing::ffprobe_json({"-show_programs", "-show_streams", "-show_packets"}, path);
    EXPECT_FALSE(root.isNull()) << "ffprobe read " << path;
    if (root.isNull()) return out;
    EXPECT_EQ(root["programs"].size(), 1u);
    out.program = root["programs"][0];
    for (const Json::Value& s : root["streams"]) {
        out.codec_of[s["index"].asInt()] = s["codec_name"].asString();
        out.id_of[s["index"].asInt()] = s["id"].asString();
    }
    for (const Json::Value& p : root["packets"]) out.packets[p["stream_index"].asInt()].push_back(p);
    return out;
}

int stream_with_id(const probe& p, const std::string& id) {
    for (const auto& [index, stream_id] : p.id_of) {
        if (stream_id == id) return index;
    }
    ADD_FAILURE() << "no stream " << id;
    return -1;
}

// Every frame of one medium found with its stamps 2 s later, its key flag, none corrupt.
void expect_frames(const probe& p, int stream, const std::vector<input_frame>& frames, int media_type) {
    std::vector<const input_frame*> wanted;
    for (const input_frame& f : frames) {
        if (f.media_type == media_type) wanted.push_back(&f);
    }
    const auto found = p.packets.find(stream);
    ASSERT_NE(found, p.packets.end());
    const std::vector<Json::Value>& got = found->second;
    ASSERT_EQ(got.size(), wanted.size()) << "every frame, the last included (medium " << media_type << ")";
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string flags = got[i]["flags"].asString();
        EXPECT_EQ(flags.find('C'), std::string::npos) << "frame " << i << " corrupt";
        EXPECT_EQ(got[i]["pts"].asInt64(), wanted[i]->pts + shift) << "frame " << i;
        if (media_type == 2) {
            EXPECT_EQ(got[i]["dts"].asInt64(), wanted[i]->dts + shift) << "frame " << i;
            EXPECT_EQ(flags.find('K') != std::string::npos, wanted[i]->key) << "frame " << i;
        }
    }
}

// The packets of the file, their continuity counters checked: a packet with payload counts one
// on, a packet with an adaptation field alone repeats the counter.
std::vector<ts_packet_view> walk(const std::string& path) {
    const auto packets = testing::read_ts_packets(testing::read_file(path));
    std::map<int, int> last;
    for (size_t i = 0; i < packets.size(); ++i) {
        const ts_packet_view& v = packets[i];
        if (v.pid == ts::null_pid) continue;
        if (last.count(v.pid) != 0) {
            const int expected = (v.adaptation_control & 1) != 0 ? (last[v.pid] + 1) % 16 : last[v.pid];
            EXPECT_EQ(v.continuity, expected) << "PID " << v.pid << " at packet " << i;
        }
        last[v.pid] = v.continuity;
    }
    return packets;
}

// The default path: a PCR on the first packet of each video PES, 700 ms behind its DTS.
void expect_video_pcrs(const std::vector<ts_packet_view>& packets, const std::vector<input_frame>& frames, int pid) {
    std::vector<int64_t> pcrs;
    for (const ts_packet_view& v : packets) {
        if (v.pid == pid && v.unit_start) pcrs.push_back(v.pcr);
        if (v.pid == pid && !v.unit_start) {
            EXPECT_EQ(v.pcr, -1);
        }
    }
    std::vector<int64_t> wanted;
    for (const input_frame& f : frames) {
        if (f.media_type == 2) wanted.push_back(f.dts + shift - pcrdelay);
    }
    EXPECT_EQ(pcrs, wanted);
}

void expect_clean_decode(const std::string& path) { EXPECT_EQ(testing::ffmpeg_decode_errors(path), ""); }

std::vector<input_frame> fixture_frames() {
    const testing::av_fixture& fx = testing::fixture();
    std::vector<input_frame> video;
    for (size_t i = 0; i < fx.video_units.size() && i < fx.video_packets.size(); ++i) {
        const testing::probe_packet& p = fx.video_packets[i];
        video.push_back({2, testing::annexb(fx.video_units[i]), p.pts * 90000 / 12800, p.dts * 90000 / 12800, p.key});
    }
    std::vector<input_frame> audio;
    for (size_t i = 0; i < fx.adts_frames.size() && i < fx.audio_packets.size(); ++i) {
        const int64_t pts = fx.audio_packets[i].pts * 90000 / fx.sample_rate;
        audio.push_back({1, fx.adts_frames[i], pts, 0, false});
    }
    EXPECT_EQ(video.size(), fx.video_units.size());
    return interleave(std::move(video), std::move(audio));
}

const std::vector<ts_stream_config> video_and_audio = {ts_entry(0xE0, 27, true), ts_entry(0xC0, 15)};

void expect_av_file(const std::string& path, const std::vector<input_frame>& frames) {
    const probe p = probe_file(path);
    EXPECT_EQ(p.program["pmt_pid"].asInt(), 1000);
    EXPECT_EQ(p.program["pcr_pid"].asInt(), 1001);
    const int video = stream_with_id(p, "0x3e9");
    const int audio = stream_with_id(p, "0x3ea");
    EXPECT_EQ(p.codec_of.at(video), "h264");
    EXPECT_EQ(p.codec_of.at(audio), "aac");
    expect_frames(p, video, frames, 2);
    expect_frames(p, audio, frames, 1);
    expect_video_pcrs(walk(path), frames, 1001);
    expect_clean_decode(path);
}

TEST(TsPackerPeer, FfmpegH264AndAacReadBack) {
    temp_folder dir;
    const std::string path = dir.file("out.ts");
    const std::vector<input_frame> frames = fixture_frames();
    pack(path, video_and_audio, frames);
    expect_av_file(path, frames);
}

// The SPS and PPS of the AVC sequence header in the RTMP packer's output (ISO/IEC 14496-15 5.2.4.1).
struct parameter_sets {
    testing::chunk_stream_reader reader;
    bytes sps;
    bytes pps;

    bool take(const uint8_t* data, size_t length) {
        const testing::received_message m = reader.read(bytes(data, data + length));
        const bytes& b = m.body;
        if (m.type != 9 || b.size() < 16 || b[0] != 0x17 || b[1] != 0 || !sps.empty()) return true;
        const size_t sps_length = (size_t{b[11]} << 8) | b[12];
        if (b.size() < 16 + sps_length) return false;
        sps.assign(b.begin() + 13, b.begin() + 13 + static_cast<long>(sps_length));
        const size_t pps_at = 13 + sps_length + 1;
        const size_t pps_length = (size_t{b[pps_at]} << 8) | b[pps_at + 1];
        if (b.size() < pps_at + 2 + pps_length) return false;
        pps.assign(b.begin() + static_cast<long>(pps_at + 2), b.begin() + static_cast<long>(pps_at + 2 + pps_length));
        return true;
    }
};

// The library's encoders' frames; the parameter sets, which they hand to the packers apart, go in
// front of every key frame, as a TS stream carries them.
std::vector<input_frame> live_frames(testing::live_media_plan plan) {
    parameter_sets sets;
    const testing::live_media_run run =
        testing::run_live_media(plan, [&](const uint8_t* data, size_t length) { return sets.take(data, length); });
    EXPECT_TRUE(run.problems.empty()) << run.problems.front();
    EXPECT_EQ(run.sink_failures, 0);
    EXPECT_FALSE(sets.sps.empty());
    const bytes headers = testing::annexb({sets.sps, sets.pps});
    std::vector<input_frame> frames;
    for (const testing::given_frame& g : run.given) {
        const bool key = g.media_type == 2 && (g.key & 1) != 0;
        bytes data = key ? testing::cat({headers, g.data}) : g.data;
        frames.push_back({g.media_type, std::move(data), g.pts * 90, g.media_type == 2 ? g.dts * 90 : 0, key});
    }
    EXPECT_EQ(run.of_medium(2).size(), run.video_encoded.size()) << "the drained frames included";
    return frames;
}

TEST(TsPackerPeer, LibraryEncodersReadBack) {
    temp_folder dir;
    const std::string path = dir.file("live.ts");
    const std::vector<input_frame> frames = live_frames({});
    ASSERT_FALSE(frames.empty());
    pack(path, video_and_audio, frames);
    expect_av_file(path, frames);
}

TEST(TsPackerPeer, Ac3IsNamedAc3) {
    temp_folder dir;
    const std::string ac3 = dir.file("tone.ac3");
    ASSERT_EQ(testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=48000:duration=2", "-ac", "2", "-c:a", "ac3",
                                    "-b:a", "192k", "-f", "ac3", ac3},
                                   nullptr),
              0);
    const bytes stream = testing::read_file(ac3);
    const Json::Value raw = testing::ffprobe_json({"-show_packets"}, ac3);
    std::vector<input_frame> frames;
    for (const Json::Value& p : raw["packets"]) {
        const auto pos = static_cast<size_t>(std::stoll(p["pos"].asString()));
        const auto size = static_cast<size_t>(std::stoll(p["size"].asString()));
        ASSERT_LE(pos + size, stream.size());
        const int64_t pts = static_cast<int64_t>(frames.size()) * 1536 * 90000 / 48000;
        frames.push_back({1, bytes(stream.begin() + static_cast<long>(pos), stream.begin() + static_cast<long>(pos + size)),
                          pts, 0, false});
    }
    ASSERT_GT(frames.size(), 50u);
    const std::string path = dir.file("ac3.ts");
    pack(path, {ts_entry(0xC0, 129)}, frames);
    const probe p = probe_file(path);
    const int stream_index = stream_with_id(p, "0x3e9");
    EXPECT_EQ(p.codec_of.at(stream_index), "ac3");
    expect_frames(p, stream_index, frames, 1);
    // One stream: a PCR on every packet, its PTS.
    for (const ts_packet_view& v : walk(path)) {
        if (v.pid == 1001) {
            EXPECT_GE(v.pcr, shift);
        }
    }
    expect_clean_decode(path);
}

// The constant-bit-rate variant: every key interval is cut into PCR units of about 33 ms with the
// same number of packets, each unit led by its PCR; the PCR advances by the unit's share of the
// interval.
TEST(TsPackerPeer, ConstantBitRateKeepsPacketsPerIntervalAndPcrSpacing) {
    testing::live_media_plan plan;
    plan.video_frames = 250;
    plan.key_interval_s = 2;
    const std::vector<input_frame> frames = live_frames(plan);
    temp_folder dir;
    const std::string path = dir.file("cbr.ts");
    const int rate = 2000000;
    pack(path, video_and_audio, frames, {{ts::option_cbr, rate}});
    const probe p = probe_file(path);
    const int video = stream_with_id(p, "0x3e9");
    expect_frames(p, video, frames, 2);
    expect_frames(p, stream_with_id(p, "0x3ea"), frames, 1);
    expect_clean_decode(path);

    const auto packets = walk(path);
    std::vector<size_t> pcr_at;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].pcr >= 0) {
            EXPECT_EQ(packets[i].pid, 1001);
            EXPECT_TRUE(packets[i].payload.empty()) << "PCR packets carry no payload";
            pcr_at.push_back(i);
        }
    }
    ASSERT_GT(pcr_at.size(), 100u);
    std::vector<int64_t> keys;
    for (const input_frame& f : frames) {
        if (f.media_type == 2 && f.key) keys.push_back(f.dts + shift);
    }
    ASSERT_GE(keys.size(), 4u);
    // Each finished key interval: its first PCR is the key frame's DTS less the delay, its units
    // of equal size and spacing.
    int checked = 0;
    for (size_t k = 0; k + 1 < keys.size(); ++k) {
        const int64_t interval_ms = (keys[k + 1] - keys[k]) / 90;
        const int64_t units = interval_ms / 33;
        const auto per_unit = static_cast<int64_t>(std::llround(double((rate + 16) & ~31) * double(interval_ms) / 8 / 184000 / double(units)));
        const auto first = std::find_if(pcr_at.begin(), pcr_at.end(),
                                        [&](size_t i) { return packets[i].pcr == keys[k] - pcrdelay; });
        ASSERT_NE(first, pcr_at.end()) << "interval " << k;
        ASSERT_LE(first + units, pcr_at.end());
        const int64_t step = interval_ms * 90 / units;
        for (int64_t u = 0; u < units; ++u) {
            const size_t at = *(first + u);
            const size_t next = *(first + u + 1);
            EXPECT_EQ(static_cast<int64_t>(next - at), per_unit) << "interval " << k << " unit " << u;
            const int64_t spacing = packets[next].pcr - packets[at].pcr;
            EXPECT_EQ(spacing, u + 1 < units ? step : interval_ms * 90 - (units - 1) * step) << "interval " << k;
        }
        EXPECT_EQ(packets[*(first + units)].pcr, keys[k + 1] - pcrdelay);
        ++checked;
    }
    EXPECT_GE(checked, 3);
}

}  // namespace
}  // namespace zorv
