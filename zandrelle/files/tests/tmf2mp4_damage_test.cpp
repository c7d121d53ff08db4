// zorv_tmf2mp4 on recordings damaged after they were written: a target that is the recording, stamps
// that cannot be right, header descriptions that are missing, unknown or wrong, headers that count
// too few frames, and a mutation run. The one rule throughout: the result is 0 only for a target that
// holds every frame the recording held, and only then is the recording deleted; otherwise it stays
// byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "tests/support/peer_programs.h"
#include "zandrelle/files/tests/tmf_recording.h"
#include "zandrelle/files/tmf_format.h"
#include "zorv.h"

namespace {

using namespace zorv::files_test;
using zorv::testing::read_file;
using zorv::testing::temp_folder;
using zorv::testing::write_file;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int64_t count(const std::vector<test_frame>& frames, int media) {
    return std::count_if(frames.begin(), frames.end(), [&](const test_frame& f) { return f.media == media; });
}

// The fixture's frames `count` times over, 2 s apart.
std::vector<test_frame> passes(int count) {
    std::vector<test_frame> frames;
    for (int k = 0; k < count; ++k) {
        for (test_frame& f : fixture_frames(1000 + 2000 * static_cast<uint32_t>(k))) {
            frames.push_back(std::move(f));
        }
    }
    return frames;
}

// A recording as the writer exports leave it, with its layout.
struct recording {
    std::vector<test_frame> frames;
    recording_layout layout;
    bytes file;
};

recording make_recording(const temp_folder& dir, std::vector<test_frame> frames) {
    recording r;
    r.frames = std::move(frames);
    const std::string path = dir.file("made.tmf");
    EXPECT_TRUE(write_recording(path, r.frames, fixture_info(), {}, &r.layout));
    r.file = read_file(path);
    std::remove(path.c_str());
    return r;
}

void put_be32(bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

uint32_t get_be32(const bytes& b, size_t at) {
    return (uint32_t{b.at(at)} << 24) | (uint32_t{b.at(at + 1)} << 16) | (uint32_t{b.at(at + 2)} << 8) | b.at(at + 3);
}

// The offset of the type byte of the header item of this type; 0 when there is none.
size_t item_at(const bytes& file, int type) {
    for (size_t at = zorv::tmf_header_prefix; at + 2 <= zorv::tmf_header_length && file[at] != 0; at += 2 + file[at + 1]) {
        if (file[at] == type) {
            return at;
        }
    }
    return 0;
}

// The end of the item list: its first zero type byte.
size_t items_end(const bytes& file) {
    size_t at = zorv::tmf_header_prefix;
    while (at + 2 <= zorv::tmf_header_length && file[at] != 0) {
        at += 2 + file[at + 1];
    }
    return at;
}

// Frame header fields: PTS at byte 20, DTS at byte 24.
constexpr size_t pts_field = 20;
constexpr size_t dts_field = 24;

size_t nth_frame(const recording& r, int media, int n) {
    for (size_t i = 0; i < r.frames.size(); ++i) {
        if (r.frames[i].media == media && n-- == 0) {
            return i;
        }
    }
    ADD_FAILURE() << "no frame " << n << " of medium " << media;
    return 0;
}

// What one conversion did, as a user sees it.
struct outcome {
    int result = 0;
    bool source_kept = false;      // the source is still there
    bool source_unchanged = false;  // ... byte for byte
    int64_t video_frames = -1;     // in the target, by ffprobe; -1 without a target or stream
    int64_t audio_frames = -1;
};

outcome convert(const temp_folder& dir, const bytes& source_bytes, const std::string& name) {
    const std::string source = dir.file(name + ".tmf");
    const std::string target = dir.file(name + ".mp4");
    outcome o;
    if (!write_file(source, source_bytes)) {
        ADD_FAILURE() << "cannot write " << source;
        return o;
    }
    o.result = zorv_tmf2mp4(source.c_str(), target.c_str(), -1, 1, nullptr);
    o.source_kept = exists(source);
    o.source_unchanged = o.source_kept && read_file(source) == source_bytes;
    if (exists(target)) {
        const std::vector<probed_stream> streams = probe_streams(target);
        if (const probed_stream* v = find_stream(streams, "h264")) {
            o.video_frames = v->frames;
        }
        if (const probed_stream* a = find_stream(streams, "aac")) {
            o.audio_frames = a->frames;
        }
    }
    return o;
}

// The rule: 0 deletes the source and leaves every frame in the target; anything else keeps the
// source as it was.
void expect_rule(const outcome& o, const std::vector<test_frame>& frames) {
    if (o.result == ZORV_TMF2MP4_DONE) {
        EXPECT_FALSE(o.source_kept);
        EXPECT_EQ(o.video_frames, count(frames, 2));
        EXPECT_EQ(o.audio_frames, count(frames, 1));
    } else {
        EXPECT_TRUE(o.source_unchanged);
    }
}

void expect_every_frame(const outcome& o, const std::vector<test_frame>& frames) {
    EXPECT_EQ(o.video_frames, count(frames, 2));
    EXPECT_EQ(o.audio_frames, count(frames, 1));
}

// The target is the recording: by the same path, by another path, by a symbolic link, by a hard
// link. Refused before anything is written, delete flag or not; the recording stays as it was.
TEST(Tmf2Mp4Damage, TargetThatIsTheRecordingIsRefused) {
    temp_folder dir;
    const recording r = make_recording(dir, passes(8));
    ASSERT_GT(r.file.size(), 262144u);  // more than one read block
    const std::string source = dir.file("a.tmf");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    struct target_case {
        const char* name;
        std::string target;
        std::function<void()> make;
    };
    const std::vector<target_case> cases{
        {"same path", source, [] {}},
        {"another path", dir.file("sub/../a.tmf"), [] {}},
        {"symbolic link", dir.file("link.mp4"), [&] { ASSERT_EQ(symlink(source.c_str(), dir.file("link.mp4").c_str()), 0); }},
        {"hard link", dir.file("hard.mp4"), [&] { ASSERT_EQ(link(source.c_str(), dir.file("hard.mp4").c_str()), 0); }},
    };
    for (const target_case& c : cases) {
        for (const int delete_source : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (delete_source ? ", delete" : ""));
            ASSERT_TRUE(write_file(source, r.file));
            std::remove(dir.file("link.mp4").c_str());
            std::remove(dir.file("hard.mp4").c_str());
            c.make();
            EXPECT_EQ(zorv_tmf2mp4(source.c_str(), c.target.c_str(), -1, delete_source, nullptr),
                      ZORV_TMF2MP4_TARGET_FAILED);
            EXPECT_EQ(read_file(source), r.file);
        }
    }
    // A copy is another file: converted, and deleted as asked.
    ASSERT_TRUE(write_file(source, r.file));
    ASSERT_TRUE(write_file(dir.file("copy.mp4"), r.file));
    EXPECT_EQ(zorv_tmf2mp4(source.c_str(), dir.file("copy.mp4").c_str(), -1, 1, nullptr), ZORV_TMF2MP4_DONE);
    EXPECT_FALSE(exists(source));
}

// A stamp far outside its neighbours: the frame is carried at its medium's cadence, every frame is
// in the target, and the recording is reported damaged and kept.
TEST(Tmf2Mp4Damage, StampsThatCannotBeRightAreDamage) {
    temp_folder dir;
    const recording r = make_recording(dir, fixture_frames(1000));
    struct stamp_case {
        const char* name;
        size_t frame;
        std::vector<size_t> fields;
        uint32_t value;  // 0: the stamp plus 100 s
    };
    const std::vector<stamp_case> cases{
        {"first frame's PTS at 2^32 - 1", 0, {pts_field}, 0xFFFFFFFF},
        {"first audio frame at 2^32 - 1", nth_frame(r, 1, 0), {pts_field}, 0xFFFFFFFF},
        {"first video frame at 2^32 - 1", nth_frame(r, 2, 0), {pts_field, dts_field}, 0xFFFFFFFF},
        {"an audio frame 100 s late", nth_frame(r, 1, 40), {pts_field}, 0},
        {"a video frame 100 s late", nth_frame(r, 2, 20), {pts_field, dts_field}, 0},
        {"a video frame shown 100 s after its decoding", nth_frame(r, 2, 20), {pts_field}, 0},
        {"the last audio frame 100 s late", nth_frame(r, 1, static_cast<int>(count(r.frames, 1)) - 1), {pts_field}, 0},
    };
    for (const stamp_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes damaged = r.file;
        for (const size_t field : c.fields) {
            const size_t at = r.layout.frame_offsets[c.frame] + field;
            put_be32(damaged, at, c.value != 0 ? c.value : get_be32(damaged, at) + 100000);
        }
        const outcome o = convert(dir, damaged, "stamp");
        EXPECT_EQ(o.result, ZORV_TMF2MP4_DAMAGED);
        EXPECT_TRUE(o.source_unchanged);
        expect_every_frame(o, r.frames);
    }
}

// Header descriptions that are missing, name an unknown codec or contradict the frames: the frames
// describe the tracks (ADTS: profile, rate, channels; the SPS: the size) and no medium's frames are
// dropped. A damaged item list (a type byte of 0 in it) is damage.
TEST(Tmf2Mp4Damage, FramesDescribeWhatTheHeaderGetsWrong) {
    temp_folder dir;
    const recording r = make_recording(dir, fixture_frames(1000));
    const stream_info info = fixture_info();
    struct header_case {
        const char* name;
        int item;
        bool type_byte;  // the item's type byte becomes 0; otherwise its value becomes `value`
        uint32_t value;
        int result;
    };
    const std::vector<header_case> cases{
        {"channels 0", zorv::tmf_item_channels, false, 0, ZORV_TMF2MP4_DONE},
        {"channels 7", zorv::tmf_item_channels, false, 7, ZORV_TMF2MP4_DONE},
        {"audio codec 0", zorv::tmf_item_audio_codec, false, 0, ZORV_TMF2MP4_DONE},
        {"audio codec AMR", zorv::tmf_item_audio_codec, false, STREAM_TYPE_AMR, ZORV_TMF2MP4_DONE},
        {"sample rate 8000", zorv::tmf_item_samplerate, false, 8000, ZORV_TMF2MP4_DONE},
        {"video codec 0", zorv::tmf_item_video_codec, false, 0, ZORV_TMF2MP4_DONE},
        {"video codec MPEG-4 Visual", zorv::tmf_item_video_codec, false, STREAM_TYPE_MPEG4_VISUAL, ZORV_TMF2MP4_DONE},
        {"width 0", zorv::tmf_item_width, false, 0, ZORV_TMF2MP4_DONE},
        {"height 4000", zorv::tmf_item_height, false, 4000, ZORV_TMF2MP4_DONE},
        {"audio frame count's type 0", zorv::tmf_item_audio_frames, true, 0, ZORV_TMF2MP4_DAMAGED},
        {"audio codec's type 0", zorv::tmf_item_audio_codec, true, 0, ZORV_TMF2MP4_DAMAGED},
        {"width's type 0", zorv::tmf_item_width, true, 0, ZORV_TMF2MP4_DAMAGED},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes damaged = r.file;
        const size_t at = item_at(damaged, c.item);
        ASSERT_NE(at, 0u);
        if (c.type_byte) {
            damaged[at] = 0;
        } else {
            ASSERT_EQ(damaged[at + 1], 4u);
            put_be32(damaged, at + 2, c.value);
        }
        const outcome o = convert(dir, damaged, "header");
        EXPECT_EQ(o.result, c.result);
        expect_rule(o, r.frames);
        expect_every_frame(o, r.frames);
        const std::vector<probed_stream> streams = probe_streams(dir.file("header.mp4"));
        const probed_stream* video = find_stream(streams, "h264");
        const probed_stream* audio = find_stream(streams, "aac");
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(video->width, info.width);
        EXPECT_EQ(video->height, info.height);
        EXPECT_EQ(audio->sample_rate, info.sample_rate);
        EXPECT_EQ(audio->channels, info.channels);
        EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(dir.file("header.mp4")), "");
    }
}

// Audio frames that no description can make a track of (no ADTS header, no codec in the header)
// are not dropped silently: the result says the recording was not converted whole.
TEST(Tmf2Mp4Damage, FramesOfAMediumThatCannotBeDescribedKeepTheRecording) {
    temp_folder dir;
    std::vector<test_frame> frames = fixture_frames(1000);
    for (test_frame& f : frames) {
        if (f.media == 1) {
            f.data.erase(f.data.begin(), f.data.begin() + 7);  // raw AAC, its ADTS header gone
        }
    }
    const std::string source = dir.file("raw.tmf");
    ASSERT_TRUE(write_recording(source, frames, fixture_info(), {false, true}));
    const bytes before = read_file(source);
    EXPECT_EQ(zorv_tmf2mp4(source.c_str(), dir.file("raw.mp4").c_str(), -1, 1, nullptr), ZORV_TMF2MP4_DAMAGED);
    EXPECT_EQ(read_file(source), before);
    const std::vector<probed_stream> streams = probe_streams(dir.file("raw.mp4"));
    const probed_stream* video = find_stream(streams, "h264");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->frames, count(frames, 2));
}

// A header that counts one frame where the recording holds 224: the reports stay below 100 until
// the end, so there are at most 100 of them (each with its pause), rising, the last one 100.
TEST(Tmf2Mp4Damage, HeaderThatUndercountsItsFramesPausesAtMostAHundredTimes) {
    temp_folder dir;
    const recording r = make_recording(dir, passes(2));
    bytes damaged = r.file;
    put_be32(damaged, item_at(damaged, zorv::tmf_item_audio_frames) + 2, 1);
    put_be32(damaged, item_at(damaged, zorv::tmf_item_video_frames) + 2, 0);
    const std::string source = dir.file("under.tmf");
    ASSERT_TRUE(write_file(source, damaged));
    static thread_local std::vector<std::pair<int, int>> seen;
    seen.clear();
    const auto record = [](int, void*, int state, void* value, void*) {
        seen.emplace_back(state, static_cast<int>(reinterpret_cast<intptr_t>(value)));
        return 0;
    };
    ASSERT_EQ(zorv_tmf2mp4(source.c_str(), dir.file("under.mp4").c_str(), -1, 0, record), ZORV_TMF2MP4_DONE);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), std::make_pair(int{ZORV_CONVERSION_STARTED}, 0));
    EXPECT_EQ(seen.back(), std::make_pair(int{ZORV_CONVERSION_FINISHED}, 0));
    std::vector<int> percentages;
    for (size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, ZORV_CONVERSION_PROGRESS);
        percentages.push_back(seen[i].second);
    }
    EXPECT_LE(percentages.size(), 100u);
    EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end()));
    EXPECT_EQ(std::adjacent_find(percentages.begin(), percentages.end()), percentages.end());
    EXPECT_EQ(percentages.back(), 100);
    const std::vector<probed_stream> streams = probe_streams(dir.file("under.mp4"));
    ASSERT_NE(find_stream(streams, "h264"), nullptr);
    ASSERT_NE(find_stream(streams, "aac"), nullptr);
    EXPECT_EQ(find_stream(streams, "h264")->frames, count(r.frames, 2));
    EXPECT_EQ(find_stream(streams, "aac")->frames, count(r.frames, 1));
}

unsigned mutation_seed() {
    const char* seed = std::getenv("TMF2MP4_MUTATION_SEED");
    return seed != nullptr ? static_cast<unsigned>(std::atoi(seed)) : 20261226u;
}

// Byte flips in the header items and the frame headers, cut points and stamp jumps, each on its own
// copy of a short recording: every outcome follows the rule.
TEST(Tmf2Mp4Damage, MutatedRecordingsFollowTheRule) {
    temp_folder dir;
    std::vector<test_frame> frames = fixture_frames(1000);
    frames.resize(24);  // few frames: few progress pauses per conversion
    const recording r = make_recording(dir, frames);
    const size_t header_items = items_end(r.file);

    std::mt19937 random(mutation_seed());
    const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const auto flip = [&](bytes& b, size_t at) { b[at] ^= static_cast<uint8_t>(1 + below(255)); };
    struct mutation {
        std::string name;
        bytes file;
    };
    std::vector<mutation> mutations;
    constexpr int per_kind = 20;
    for (int k = 0; k < per_kind; ++k) {
        bytes b = r.file;
        const size_t at = zorv::tmf_header_prefix + below(header_items - zorv::tmf_header_prefix);
        flip(b, at);
        mutations.push_back({"header byte " + std::to_string(at), std::move(b)});
    }
    for (int k = 0; k < per_kind; ++k) {
        bytes b = r.file;
        const size_t frame = below(r.frames.size());
        const size_t at = r.layout.frame_offsets[frame] + below(zorv::tmf_frame_header_size);
        flip(b, at);
        mutations.push_back({"frame " + std::to_string(frame) + " header byte " + std::to_string(at), std::move(b)});
    }
    for (int k = 0; k < per_kind; ++k) {
        const size_t cut = 1 + below(r.file.size() - 1);
        mutations.push_back({"cut at " + std::to_string(cut), bytes(r.file.begin(), r.file.begin() + static_cast<long>(cut))});
    }
    for (int k = 0; k < per_kind; ++k) {
        bytes b = r.file;
        const size_t frame = below(r.frames.size());
        const size_t field = below(2) == 0 ? pts_field : dts_field;
        const uint32_t value = below(2) == 0 ? static_cast<uint32_t>(random()) : get_be32(b, r.layout.frame_offsets[frame] + field) + 3001 + static_cast<uint32_t>(below(1u << 20));
        put_be32(b, r.layout.frame_offsets[frame] + field, value);
        mutations.push_back({"frame " + std::to_string(frame) + (field == pts_field ? " PTS " : " DTS ") + std::to_string(value), std::move(b)});
    }

    // Conversions on several threads at once: each pauses for its own reports.
    std::vector<outcome> outcomes(mutations.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < mutations.size(); i = next++) {
                outcomes[i] = convert(dir, mutations[i].file, "m" + std::to_string(i));
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    int converted = 0;
    for (size_t i = 0; i < mutations.size(); ++i) {
        SCOPED_TRACE(mutations[i].name);
        expect_rule(outcomes[i], r.frames);
        converted += outcomes[i].result == ZORV_TMF2MP4_DONE ? 1 : 0;
    }
    // Some flips (of a key word, a reserved byte, a bit rate) leave every frame as it was.
    EXPECT_GT(converted, 0);
    EXPECT_LT(converted, static_cast<int>(mutations.size()));
}

}  // namespace
