// Splitting recordings through the exports, frame by frame against ffprobe's packet list of the
// source: ffmpeg-made MP4 files (a fixed GOP, irregular GOPs with scene cuts, B-frames) and the
// library's own ".tmf" recordings, in copy mode, re-encoding the GOPs a cut runs through, and
// joined; the range list's parsing and the results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/files/splitter.h"
#include "zandrelle/files/tests/mp4_test_support.h"
#include "zandrelle/files/tests/tmf_recording.h"
#include "zorv.h"

namespace {

using namespace zorv::testing;
using zorv::split_range;

// Judged by content, so an empty file counts as missing just like one that cannot be read.
bool file_exists(const std::string& path) { return !read_file(path).empty(); }

// ---- Sources ----------------------------------------------------------------------------------

enum class gop_kind { fixed, scene_cuts };

// Eight seconds of 320x240 H.264 at 25 frames/s with two B-frames and 48 kHz stereo AAC. Fixed: a
// key frame every 25 frames. Scene cuts: four scenes of 1.7, 2.3, 1.1 and 2.9 s, x264's scene-cut
// detection on and at most 50 frames per GOP, so GOPs differ in length.
bool make_source(const std::string& path, gop_kind gops) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (gops == gop_kind::fixed) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=8"});
    } else {
        // The scene lengths add up to 1.7 + 2.3 + 1.1 + 2.9 = 8 s, the same as the tone. Each
        // change of pattern is an abrupt cut that gives the encoder a reason to start a new GOP.
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 "testsrc=size=320x240:rate=25:duration=1.7[a];smptebars=size=320x240:rate=25:duration=2.3[b];"
                                 "testsrc2=size=320x240:rate=25:duration=1.1[c];rgbtestsrc=size=320x240:rate=25:duration=2.9[d];"
                                 "[a][b][c][d]concat=n=4:v=1:a=0,format=yuv420p"});
    }
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=8", "-ac", "2", "-c:v",
                             "libx264", "-bf", "2", "-pix_fmt", "yuv420p"});
    if (gops == gop_kind::fixed) {
        // With scene-cut detection off, the 200 frames fall into 8 GOPs of exactly 25, so key
        // frames are 1000 ms apart. Tests that count dropped frames by hand depend on this.
        argv.insert(argv.end(), {"-g", "25", "-keyint_min", "25", "-sc_threshold", "0"});
    } else {
        argv.insert(argv.end(), {"-g", "50", "-keyint_min", "5"});
    }
    argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "96k", "-t", "8", path});
    std::string errors;
    const int status = run_program(argv, nullptr, &errors);
    EXPECT_EQ(status, 0) << errors;
    // The failure is already recorded by the EXPECT above; the bool lets the caller report which
    // source was not made.
    return status == 0;
}

// ---- What the output must hold ----------------------------------------------------------------

struct cut {
    int64_t start = 0;   // DTS of the first dropped frame
    int64_t resume = 0;  // DTS of the first kept frame after it (INT64_MAX: none)
    int64_t total = 0;   // time removed up to and including it
};

// What a split should produce, worked out from the source's packet list alone. The packets carry
// their new stamps, and the cuts let the audio follow the same removals as the video.
struct expectation {
    std::vector<hashed_packet> video;
    std::vector<hashed_packet> audio;
    std::vector<cut> cuts;
    std::vector<bool> video_dropped;  // per source video packet
};

// The kept packets with their stamps moved back, from which source packets are dropped.
expectation expect_output(const std::vector<hashed_packet>& video, const std::vector<hashed_packet>& audio,
                          const std::vector<bool>& dropped) {
    expectation e;
    e.video_dropped = dropped;
    int64_t total = 0;
    bool dropping = false;
    int64_t start = 0;
    // Walks the video in decode order and closes each gap. If the frames with DTS 1000 to 1960 go
    // and the next kept one is at 2000, the cut is {1000, 2000, 1000} and that frame moves to
    // 1000.
    for (size_t i = 0; i < video.size(); ++i) {
        if (dropped[i]) {
            if (!dropping) {
                dropping = true;
                start = video[i].dts_ms;
            }
            continue;
        }
        if (dropping) {
            dropping = false;
            // The length is taken up to the next kept frame and not to the last dropped one, so
            // the duration of that last frame is removed too.
            total += video[i].dts_ms - start;
            e.cuts.push_back({start, video[i].dts_ms, total});
        }
        hashed_packet p = video[i];
        p.pts_ms -= total;
        p.dts_ms -= total;
        e.video.push_back(p);
    }
    if (dropping) {
        // The video ends inside a cut. No kept packet follows, so the total is not raised, and
        // INT64_MAX as the resume point drops the audio from the start of the cut onwards.
        e.cuts.push_back({start, INT64_MAX, total});
    }
    for (const hashed_packet& a : audio) {
        int64_t shift = 0;
        bool inside = false;
        // The cuts are in rising order and their totals add up, so the last one passed gives the
        // whole shift. With cuts {1000, 2000, 1000} and {5000, 6000, 2000}, audio at 3000 moves
        // back by 1000, at 6500 by 2000, and at 5500 it is dropped.
        for (const cut& c : e.cuts) {
            inside = inside || (a.pts_ms >= c.start && a.pts_ms < c.resume);
            if (a.pts_ms >= c.resume) {
                shift = c.total;
            }
        }
        if (!inside) {
            hashed_packet p = a;
            p.pts_ms -= shift;
            p.dts_ms -= shift;
            e.audio.push_back(p);
        }
    }
    return e;
}

// Tells whether the GOP from first up to but not including next meets a range. A range leaves out
// its start unless that is 0, so for 1000-2000 the GOP from 0 to 1000 stays, the one from 1000 to
// 2000 goes, and the one that begins at 2000 stays as well.
bool meets_any(const std::vector<split_range>& ranges, int64_t first, int64_t next) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const split_range& r) {
        return (r.start == 0 || next > r.start) && first < r.end;
    });
}

// Copy mode: a GOP from its key frame to the next (by their own stamps) goes whole when it meets a
// range.
std::vector<bool> copy_mode_drops(const std::vector<hashed_packet>& video, const std::vector<split_range>& ranges) {
    // Ranges count from the first video DTS, not from the file's own clock, which need not start
    // at 0.
    const int64_t origin = video.front().dts_ms;
    std::vector<bool> dropped(video.size(), false);
    for (size_t i = 0; i < video.size();) {
        // Finds the end of the GOP: the next key frame, or the end of the list.
        size_t next = i + 1;
        while (next < video.size() && !video[next].key) {
            ++next;
        }
        // The last GOP has no key frame after it, so it is treated as open-ended and is met by a
        // range that begins at any later time.
        const int64_t end = next < video.size() ? video[next].dts_ms - origin : INT64_MAX;
        const bool meets = meets_any(ranges, video[i].dts_ms - origin, end);
        for (size_t j = i; j < next; ++j) {
            dropped[j] = meets;
        }
        i = next;
    }
    return dropped;
}

// Re-encode mode: exactly the frames whose DTS lies in a range.
std::vector<bool> reencode_drops(const std::vector<hashed_packet>& video, const std::vector<split_range>& ranges) {
    // The same origin as in copy mode, but each frame is judged by itself, so a cut can begin or
    // end in the middle of a GOP.
    const int64_t origin = video.front().dts_ms;
    std::vector<bool> dropped;
    for (const hashed_packet& p : video) {
        dropped.push_back(std::any_of(ranges.begin(), ranges.end(), [&](const split_range& r) { return r.holds(p.dts_ms - origin); }));
    }
    return dropped;
}

// Compares two packet lists place by place. A tolerance of 0 asks for equal stamps. Re-encoded
// output has other bytes and may show its frames at other times, so data with key flags and PTS
// can each be left out. A size mismatch leaves only this helper, not the calling test.
void expect_same_packets(const std::vector<hashed_packet>& actual, const std::vector<hashed_packet>& expected,
                         bool compare_data, int64_t tolerance_ms, bool compare_pts = true) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(static_cast<double>(actual[i].dts_ms), static_cast<double>(expected[i].dts_ms), static_cast<double>(tolerance_ms));
        if (compare_pts) {
            EXPECT_NEAR(static_cast<double>(actual[i].pts_ms), static_cast<double>(expected[i].pts_ms), static_cast<double>(tolerance_ms));
        }
        if (compare_data) {
            EXPECT_EQ(actual[i].key, expected[i].key);
            EXPECT_EQ(actual[i].hash, expected[i].hash);
        }
    }
}

// Audio: the source's frames in order; the MP4 writer lets a medium that starts later than the other
// take up the difference over its first 16 samples, so stamps are compared from there on.
void expect_same_audio(const std::vector<hashed_packet>& actual, const std::vector<hashed_packet>& expected) {
    constexpr size_t settling = 16;
    // All hashes are compared, also those of the first 16 frames; only the stamps of these are
    // left unchecked, and later ones may differ by 2 ms.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].hash, expected[i].hash);
        if (i >= settling) {
            EXPECT_NEAR(static_cast<double>(actual[i].pts_ms), static_cast<double>(expected[i].pts_ms), 2.0);
        }
    }
}

int count_keys(const std::vector<hashed_packet>& packets) {
    return static_cast<int>(std::count_if(packets.begin(), packets.end(), [](const hashed_packet& p) { return p.key; }));
}

// ---- Decoded pictures -------------------------------------------------------------------------

// The luma planes of every picture in presentation order, as ffmpeg decodes them.
std::vector<bytes> luma_planes(const temp_folder& dir, const std::string& path, int width, int height) {
    // Both calls in a test may use the same file name, because the pictures are read into memory
    // before the function returns and ffmpeg is told to overwrite. Passthrough keeps ffmpeg from
    // repeating or dropping pictures to even out the frame rate, which would break the match by
    // index.
    const std::string raw = dir.file("planes.yuv");
    EXPECT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-fps_mode", "passthrough", "-f", "rawvideo",
                           "-pix_fmt", "yuv420p", raw},
                          nullptr),
              0);
    const bytes all = read_file(raw);
    // In yuv420p the two chroma planes add half the luma size: 320x240 has 76800 luma bytes in a
    // picture of 115200. Only the luma is kept, and the step of the loop skips the chroma.
    const size_t picture = static_cast<size_t>(width) * height * 3 / 2;
    std::vector<bytes> planes;
    for (size_t at = 0; at + picture <= all.size(); at += picture) {
        planes.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + static_cast<size_t>(width) * height));
    }
    return planes;
}

// Peak signal-to-noise ratio in decibels. Both planes must have the same size, since b is indexed
// by the length of a. If each sample is off by 1, the mean square error is 1 and the result is
// about 48.1.
double psnr(const bytes& a, const bytes& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    // Equal planes would divide by zero, so they get 99, a value well above the limit the tests
    // ask for.
    if (sum == 0) {
        return 99;
    }
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

// ---- Fixture ----------------------------------------------------------------------------------

class Splitting : public ::testing::Test {
protected:
    temp_folder dir;

    std::string source(gop_kind gops, const char* name = "src.mp4") {
        const std::string path = dir.file(name);
        EXPECT_TRUE(make_source(path, gops));
        return path;
    }

    // The source in the container ("mp4", or "ts": ffmpeg's MPEG-TS of the same streams).
    std::string source_in(gop_kind gops, const std::string& container) {
        const std::string mp4 = source(gops);
        if (container == "mp4") {
            return mp4;
        }
        // The streams are copied and not encoded again, so both containers hold the same pictures
        // and the same GOPs.
        const std::string ts = dir.file("src.ts");
        EXPECT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mp4, "-c", "copy", ts}, nullptr), 0);
        return ts;
    }
};

// An MPEG-TS file written by the library carries every stamp 2 s later than given.
int64_t written_offset_ms(const std::string& container) { return container == "ts" ? 2000 : 0; }

// Used on expected packets only, to bring them to the clock of the container the library writes.
void move_stamps(std::vector<hashed_packet>& packets, int64_t ms) {
    for (hashed_packet& p : packets) {
        p.pts_ms += ms;
        p.dts_ms += ms;
    }
}

// ---- Range list -------------------------------------------------------------------------------

TEST(SplitRanges, ParsedAsListed) {
    struct row {
        const char* text;
        std::vector<split_range> ranges;
    };
    // A row either gives the ranges that are read from a text or shows which pieces are passed
    // over. Bad input is not reported: parsing goes on with the next piece.
    const std::vector<row> rows = {
        {"", {}},
        {"0-5000", {{0, 5000}}},
        {"1200-1300,4000-4500", {{1200, 1300}, {4000, 4500}}},
        {"100-200xyz,300s-400ms", {{100, 200}, {300, 400}}},  // text after the digits is ignored
        {"5000,1-2", {{1, 2}}},                               // a piece without "-" is skipped
        {"7,8,9", {}},
        {"1-2-3", {{1, 2}}},
        {"-5", {{0, 5}}},                                      // a part without digits is 0
        {",,3-4,", {{3, 4}}},
        {"99999999999-4294967296", {{4294967295u, 4294967295u}}},  // capped at 32 bits
    };
    for (const row& r : rows) {
        EXPECT_EQ(zorv::parse_split_ranges(r.text), r.ranges) << r.text;
    }
    EXPECT_TRUE(zorv::parse_split_ranges(nullptr).empty());
    std::string many;
    // The 130 ranges are more than the list takes. The first 126 are kept and the others dropped
    // without an error, so the last one has index 125 and reads 1250-1255.
    for (int i = 0; i < 130; ++i) {
        many += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 5) + ",";
    }
    const std::vector<split_range> taken = zorv::parse_split_ranges(many.c_str());
    ASSERT_EQ(taken.size(), 126u);
    EXPECT_EQ(taken.back(), (split_range{1250, 1255}));
}

// A range leaves out its start and includes its end, so a frame exactly at the start is kept. A
// start of 0 is the exception; without it the first frame of a file could not be removed.
TEST(SplitRanges, FrameInRangeByDts) {
    const split_range from_zero{0, 5000};
    EXPECT_TRUE(from_zero.holds(0));
    EXPECT_TRUE(from_zero.holds(5000));
    EXPECT_FALSE(from_zero.holds(5001));
    const split_range inside{1200, 1300};
    EXPECT_FALSE(inside.holds(1200));
    EXPECT_TRUE(inside.holds(1201));
    EXPECT_TRUE(inside.holds(1300));
}

// ---- Results ----------------------------------------------------------------------------------

TEST_F(Splitting, ResultsOfArgumentsAndSources) {
    const std::string src = source(gop_kind::fixed);
    const std::string out = dir.file("out.mp4");
    const std::string text = dir.file("notes.txt");
    ASSERT_TRUE(write_file(text, bytes(2000, 'x')));
    // The audio is left out of this copy, because a source with only one of the two media is
    // refused.
    const std::string video_only = dir.file("video.mp4");
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-an", "-c", "copy", video_only}, nullptr), 0);
    struct row {
        const char* what;
        int result;
        int expected;
    };
    // The calls run while the table is being filled, one after the other, and the loop afterwards
    // only compares. The file checks below therefore cover all rows together.
    const std::vector<row> rows = {
        {"null source", zorv_split_anyfile(nullptr, out.c_str(), "0-1", 1, 0), ZORV_SPLIT_NULL_ARGUMENT},
        {"null output", zorv_split_anyfile(src.c_str(), nullptr, "0-1", 1, 0), ZORV_SPLIT_NULL_ARGUMENT},
        {"null ranges", zorv_split_anyfile(src.c_str(), out.c_str(), nullptr, 1, 0), ZORV_SPLIT_NULL_ARGUMENT},
        {"kind 3", zorv_split_mediafile(3, src.c_str(), out.c_str(), "0-1", 1, 0), ZORV_SPLIT_BAD_KIND},
        {"text file", zorv_split_anyfile(text.c_str(), out.c_str(), "0-1", 1, 0), ZORV_SPLIT_BAD_KIND},
        {"missing file", zorv_split_mediafile(1, dir.file("none.mp4").c_str(), out.c_str(), "0-1", 1, 0), ZORV_SPLIT_NO_READER},
        {"no audio", zorv_split_anyfile(video_only.c_str(), out.c_str(), "0-1", 1, 0), ZORV_SPLIT_NO_MEDIA},
        {"output is the source", zorv_split_anyfile(src.c_str(), src.c_str(), "0-1", 1, 0), ZORV_SPLIT_OUTPUT_IS_SOURCE},
        {"no folder", zorv_split_anyfile(src.c_str(), dir.file("no/out.mp4").c_str(), "0-1", 1, 0), ZORV_SPLIT_NO_WRITER},
        {"joining: null lines", zorv_split_anyfile2(out.c_str(), nullptr, 1, 0), ZORV_SPLIT_NULL_ARGUMENT},
        {"joining: text file first", zorv_split_anyfile2(out.c_str(), (text + ",0-1").c_str(), 1, 0), ZORV_SPLIT_NULL_ARGUMENT},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.result, r.expected) << r.what;
    }
    EXPECT_FALSE(file_exists(out));  // nothing was written by any of them
    EXPECT_FALSE(file_exists(out + ".tmf"));
    // Eight seconds at 25 frames/s are 200 packets. Naming the source as the output must be
    // refused before the file is opened for writing, or it would be cut short here.
    EXPECT_EQ(probe_packets_hashed(src, "v").size(), 200u);  // the source is whole
}

// ---- Copy mode --------------------------------------------------------------------------------

struct copy_case {
    const char* name;
    gop_kind gops;
    const char* ranges;
    const char* container = "mp4";
};

class CopyMode : public Splitting, public ::testing::WithParamInterface<copy_case> {};

// The second last argument of the split selects copy mode when it is 1. The expectation comes from
// the source's packets and the same range text, so the cases need no frame numbers written by
// hand.
TEST_P(CopyMode, KeepsExactlyTheSourcePacketsOutsideTheWidenedSpans) {
    const copy_case& c = GetParam();
    const std::string src = source_in(c.gops, c.container);
    const std::string out = dir.file(std::string("out.") + c.container);
    ASSERT_EQ(zorv_split_anyfile(src.c_str(), out.c_str(), c.ranges, 1, 0), 0);
    EXPECT_FALSE(file_exists(out + ".tmf"));  // converted and deleted, or never made

    const std::vector<hashed_packet> video = probe_packets_hashed(src, "v");
    const std::vector<hashed_packet> audio = probe_packets_hashed(src, "a");
    expectation e = expect_output(video, audio, copy_mode_drops(video, zorv::parse_split_ranges(c.ranges)));
    // The writer for MPEG-TS puts its stamps 2000 ms later, so the expectation moves by the same
    // amount before the exact comparison.
    move_stamps(e.video, written_offset_ms(c.container));
    move_stamps(e.audio, written_offset_ms(c.container));
    const std::vector<hashed_packet> got_video = probe_packets_hashed(out, "v");
    ASSERT_FALSE(got_video.empty());
    // A decoder can only start at a key frame; since whole GOPs are removed, the first kept packet
    // must be one.
    EXPECT_TRUE(got_video.front().key);
    expect_same_packets(got_video, e.video, true, 0);
    expect_same_audio(probe_packets_hashed(out, "a"), e.audio);
    EXPECT_EQ(ffmpeg_decode_errors(out), "");
}

// In the fixed source a range takes the whole seconds it touches. In the touching case 1100-1500
// takes 1000 to 2000 and 2100-2400 takes 2000 to 3000, which makes one cut of 2000 ms, while
// 6000-6100 takes 6000 to 7000. The list 100,200,300 has no dash and so holds no range.
const copy_case copy_cases[] = {
    {"NarrowRangeTakesItsWholeGop", gop_kind::fixed, "1200-1300"},
    {"FirstFiveSeconds", gop_kind::fixed, "0-5000"},
    {"TouchingSpansBecomeOneCut", gop_kind::fixed, "1100-1500,2100-2400,6000-6100"},
    {"NoRangeCopiesEverything", gop_kind::fixed, "100,200,300"},
    {"ToTheEnd", gop_kind::fixed, "6500-99999"},
    {"SceneCutGops", gop_kind::scene_cuts, "1000-1900,4100-4200"},
    {"SceneCutGopsFromTheStart", gop_kind::scene_cuts, "0-300,6000-7000"},
    {"MpegTsFixedGop", gop_kind::fixed, "1200-1300,5000-6100", "ts"},
    {"MpegTsSceneCutGops", gop_kind::scene_cuts, "0-300,4100-4200", "ts"},
};
// The case names become part of the test names, where only letters, digits and underscores are
// allowed.
INSTANTIATE_TEST_SUITE_P(Cases, CopyMode, ::testing::ValuesIn(copy_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Splitting, CopyModeRemovesTheWholeFirstGopForANarrowRange) {
    const std::string src = source(gop_kind::fixed);
    const std::string out = dir.file("out.mp4");
    ASSERT_EQ(zorv_split_anyfile(src.c_str(), out.c_str(), "1200-1300", 1, 0), 0);
    const std::vector<hashed_packet> video = probe_packets_hashed(src, "v");
    const std::vector<hashed_packet> got = probe_packets_hashed(out, "v");
    // The range covers only 100 ms, but copied frames depend on their key frame, so the GOP around
    // it goes as a whole: packets 25 to 49 are gone, and output packet 25 is source packet 50.
    ASSERT_EQ(got.size(), video.size() - 25);  // one GOP of 25 frames, 1000 to 2000 ms
    EXPECT_EQ(got[25].hash, video[50].hash);
    EXPECT_EQ(got[25].dts_ms, video[25].dts_ms);  // the first kept frame has the first dropped one's stamp
    EXPECT_EQ(count_keys(got), count_keys(video) - 1);
}

// ---- Re-encoding ------------------------------------------------------------------------------

struct reencode_case {
    const char* name;
    gop_kind gops;
    const char* ranges;
    const char* container = "mp4";
};

class ReencodeMode : public Splitting, public ::testing::WithParamInterface<reencode_case> {};

// A 0 in place of the copy flag selects re-encoding. GOPs that a range cuts through are encoded
// again without the dropped frames, and the others pass through as they are, so the test checks
// the two kinds of GOP by different rules.
TEST_P(ReencodeMode, DropsExactlyTheFramesInRangeAndKeepsThePictures) {
    const reencode_case& c = GetParam();
    const std::string src = source_in(c.gops, c.container);
    const std::string out = dir.file(std::string("out.") + c.container);
    ASSERT_EQ(zorv_split_anyfile(src.c_str(), out.c_str(), c.ranges, 0, 0), 0);
    EXPECT_EQ(ffmpeg_decode_errors(out), "");

    const std::vector<hashed_packet> video = probe_packets_hashed(src, "v");
    const std::vector<hashed_packet> audio = probe_packets_hashed(src, "a");
    const std::vector<split_range> ranges = zorv::parse_split_ranges(c.ranges);
    expectation e = expect_output(video, audio, reencode_drops(video, ranges));
    move_stamps(e.video, written_offset_ms(c.container));
    move_stamps(e.audio, written_offset_ms(c.container));
    const std::vector<hashed_packet> got = probe_packets_hashed(out, "v");
    // The source's DTS less the removed ones; re-encoded frames (no B-frames) show in DTS order.
    expect_same_packets(got, e.video, false, 0, false);
    // Re-encoding changes the presentation stamps, so they are not compared with the source here;
    // a picture must still not be due before it is decoded.
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_GE(got[i].pts_ms, got[i].dts_ms) << i;
    }

    // GOPs without a frame in a range are copied: their packets are the source's.
    std::vector<bool> touched(video.size(), false);
    // Marks all frames of a GOP as touched as soon as one of them is dropped, since the remaining
    // ones can no longer be copied.
    for (size_t i = 0; i < video.size();) {
        size_t next = i + 1;
        while (next < video.size() && !video[next].key) {
            ++next;
        }
        const bool any = std::any_of(e.video_dropped.begin() + static_cast<long>(i), e.video_dropped.begin() + static_cast<long>(next),
                                     [](bool d) { return d; });
        std::fill(touched.begin() + static_cast<long>(i), touched.begin() + static_cast<long>(next), any);
        i = next;
    }
    // The first key frame copied after a re-encoded GOP brings the source's SPS and PPS back (the
    // re-encoded key frames carry their encoder's).
    size_t kept = 0;
    // Source index i and output index kept advance together: a dropped packet moves only i. The
    // loop also stops at the end of the output, because a size mismatch found in
    // expect_same_packets does not end this test.
    size_t copied = 0;
    bool after_reencoded = false;
    for (size_t i = 0; i < video.size() && kept < got.size(); ++i) {
        if (e.video_dropped[i]) {
            continue;
        }
        if (touched[i]) {
            // Set only when the output really holds a key frame from a re-encoded GOP. A GOP that
            // was dropped whole leaves no other parameter sets behind, so the next copied key
            // frame must then match the source exactly.
            after_reencoded = after_reencoded || got[kept].key;
        } else if (video[i].key && after_reencoded) {
            // The source's frame as it is when it holds its sets (MPEG-TS), else behind them.
            after_reencoded = false;
            EXPECT_TRUE(got[kept].key) << i;
            // A changed hash is accepted only here and only for added parameter sets: the packet
            // must have grown by 9 to 99 bytes. Copied frames after it must have the source's hash
            // again.
            if (got[kept].hash != video[i].hash) {
                EXPECT_GT(got[kept].size, video[i].size + 8) << i;
                EXPECT_LT(got[kept].size, video[i].size + 100) << i;
            }
        } else {
            EXPECT_EQ(got[kept].hash, video[i].hash) << i;
            ++copied;
        }
        // Copied frames keep their reordering, so their PTS are checked exactly. The expected list
        // holds only kept packets, and the same index fits it and the output.
        if (!touched[i]) {
            EXPECT_EQ(got[kept].pts_ms, e.video[kept].pts_ms) << i;
        }
        ++kept;
    }
    // Keeps the case from passing when no frame was copied and the hash comparison never ran.
    EXPECT_GT(copied, 0u);

    // Every kept picture is the source's picture of its frame: presentation order of the kept frames.
    const std::vector<bytes> source_planes = luma_planes(dir, src, 320, 240);
    const std::vector<bytes> output_planes = luma_planes(dir, out, 320, 240);
    // Pictures are matched to packets by position, which works only if the source decodes to one
    // picture for each packet.
    ASSERT_EQ(source_planes.size(), video.size());
    std::vector<size_t> by_pts(video.size());
    for (size_t i = 0; i < by_pts.size(); ++i) {
        by_pts[i] = i;
    }
    // The packets are in decode order but the planes in presentation order. For four packets shown
    // at places 0, 3, 1, 2 the sorted indices are 0, 2, 3, 1; if packet 1 is dropped, place 3 is
    // left out and source planes 0, 1 and 2 remain.
    std::sort(by_pts.begin(), by_pts.end(), [&](size_t a, size_t b) { return video[a].pts_ms < video[b].pts_ms; });
    std::vector<size_t> kept_pictures;
    for (size_t place = 0; place < by_pts.size(); ++place) {
        if (!e.video_dropped[by_pts[place]]) {
            kept_pictures.push_back(place);
        }
    }
    ASSERT_EQ(output_planes.size(), kept_pictures.size());
    // The worst picture decides and not the average, so a single wrong or misplaced picture is not
    // hidden by the many good ones.
    double worst = 99;
    for (size_t i = 0; i < kept_pictures.size(); ++i) {
        worst = std::min(worst, psnr(source_planes[kept_pictures[i]], output_planes[i]));
    }
    EXPECT_GT(worst, 30.0);

    // No audio from inside a removed stretch; the rest moved back with the video.
    expect_same_audio(probe_packets_hashed(out, "a"), e.audio);
}

// Frames are 40 ms apart in the source. For 1300-1600 the frames from 1320 to 1600 go, 8 of the
// GOP's 25. For 0-5000 the end is included, so the key frame at 5000 goes too, 126 frames in all,
// and the rest of its GOP has to be re-encoded; copy mode leaves that GOP whole.
const reencode_case reencode_cases[] = {
    {"FirstFiveSeconds", gop_kind::fixed, "0-5000"},
    {"RangeInsideOneGop", gop_kind::fixed, "1300-1600"},
    {"RangesAcrossGops", gop_kind::fixed, "1500-2600,4900-5100"},
    {"SceneCutGops", gop_kind::scene_cuts, "900-2500,5000-5500"},
    {"MpegTsFixedGop", gop_kind::fixed, "1500-2600", "ts"},
    {"MpegTsSceneCutGops", gop_kind::scene_cuts, "0-700,4100-4500", "ts"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ReencodeMode, ::testing::ValuesIn(reencode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The library's own recordings ----------------------------------------------------------------

TEST_F(Splitting, RecordingCopyModeKeepsItsFrames) {
    zorv::files_test::stream_info info;
    const std::vector<zorv::files_test::test_frame> frames = zorv::files_test::ffmpeg_frames(dir, 6, 320, 240, 1000, &info);
    const std::string rec = dir.file("rec.tmf");
    ASSERT_TRUE(zorv::files_test::write_recording(rec, frames, info));
    const std::string out = dir.file("out.mp4");
    ASSERT_EQ(zorv_split_anyfile(rec.c_str(), out.c_str(), "2500-2600", 1, 0), 0);
    EXPECT_EQ(ffmpeg_decode_errors(out), "");
    // The recording's key frames are 2 s apart: 2000 to 4000 ms from the origin goes.
    std::vector<const zorv::files_test::test_frame*> video;
    for (const auto& f : frames) {
        if (f.media == 2) {
            video.push_back(&f);
        }
    }
    const std::vector<hashed_packet> got = probe_packets_hashed(out, "v");
    // Two seconds at 25 frames/s are 50 pictures, although the range asked for only 100 ms.
    ASSERT_EQ(got.size(), video.size() - 50);
    const int64_t origin = video.front()->dts_ms;
    for (size_t i = 0, kept = 0; i < video.size(); ++i) {
        const int64_t at = video[i]->dts_ms - origin;
        if (at >= 2000 && at < 4000) {
            continue;
        }
        // The MP4 file starts its clock at the recording's first stamp.
        const int64_t shift = (at >= 4000 ? 2000 : 0) + origin;
        // The shift takes off the origin and, after the cut, the 2000 ms removed. A frame 4000 ms
        // after the origin therefore lands at 2000, where the first dropped one would have been.
        EXPECT_EQ(got[kept].dts_ms, video[i]->dts_ms - shift) << i;
        EXPECT_EQ(got[kept].pts_ms, video[i]->pts_ms - shift) << i;
        EXPECT_EQ(got[kept].key, video[i]->key != 0) << i;
        ++kept;
    }
}

TEST_F(Splitting, RecordingReencodedKeepsItsPictures) {
    zorv::files_test::stream_info info;
    const std::vector<zorv::files_test::test_frame> frames = zorv::files_test::ffmpeg_frames(dir, 5, 320, 240, 0, &info);
    const std::string rec = dir.file("rec.tmf");
    ASSERT_TRUE(zorv::files_test::write_recording(rec, frames, info));
    const std::string out = dir.file("out.mp4");
    // This export has no further argument after the mode; 0 again selects re-encoding, and the
    // recording is accepted here as well.
    ASSERT_EQ(zorv_split_mp4file(rec.c_str(), out.c_str(), "1000-2500", 0), 0);
    EXPECT_EQ(ffmpeg_decode_errors(out), "");
    size_t video = 0;
    for (const auto& f : frames) {
        video += f.media == 2 ? 1 : 0;
    }
    const std::vector<hashed_packet> got = probe_packets_hashed(out, "v");
    // The frame at 1000 stays because a range leaves out its start, and 2480 is the last multiple
    // of 40 up to 2500: (2480 - 1040) / 40 + 1 = 37.
    EXPECT_EQ(got.size(), video - 37);  // DTS 1040 to 2480 ms
    // The frames from 0 to 1000 are 26, so index 26 is the first one after the cut.
    EXPECT_EQ(got[26].dts_ms, 1040);    // where the first dropped frame was
}

// ---- Joining ----------------------------------------------------------------------------------

class Joining : public Splitting, public ::testing::WithParamInterface<std::string> {
protected:
    // Takes the name without its ending, so that two sources can stand side by side in the same
    // folder.
    std::string source_named(gop_kind gops, const std::string& name) {
        const std::string mp4 = source(gops, (name + ".mp4").c_str());
        if (GetParam() == "mp4") {
            return mp4;
        }
        const std::string ts = dir.file(name + ".ts");
        EXPECT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mp4, "-c", "copy", ts}, nullptr), 0);
        return ts;
    }
};

TEST_P(Joining, SourcesContinueInOneOutput) {
    const std::string first = source_named(gop_kind::fixed, "a");
    const std::string second = source_named(gop_kind::scene_cuts, "b");
    const std::string out = dir.file("joined." + GetParam());
    // The list has one source on each line: its path, a comma, and the ranges that apply to that
    // source only, counted from its own start.
    const std::string lines = first + ",1000-2000\r\n" + second + ",0-300\r\n";
    ASSERT_EQ(zorv_split_anyfile2(out.c_str(), lines.c_str(), 1, 0), 0);
    EXPECT_FALSE(file_exists(out + ".tmf"));
    EXPECT_EQ(ffmpeg_decode_errors(out), "");

    const std::vector<hashed_packet> a = probe_packets_hashed(first, "v");
    const std::vector<hashed_packet> b = probe_packets_hashed(second, "v");
    // Each source gets an expectation of its own, because its ranges and GOPs have nothing to do
    // with the other's. How the two are placed one after the other is checked separately below.
    const expectation ea = expect_output(a, probe_packets_hashed(first, "a"), copy_mode_drops(a, zorv::parse_split_ranges("1000-2000")));
    const expectation eb = expect_output(b, probe_packets_hashed(second, "a"), copy_mode_drops(b, zorv::parse_split_ranges("0-300")));
    const std::vector<hashed_packet> got = probe_packets_hashed(out, "v");
    ASSERT_EQ(got.size(), ea.video.size() + eb.video.size());
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_LT(got[i - 1].dts_ms, got[i].dts_ms) << i;  // DTS rise across the join
    }
    // The second source follows the first: its frames in order, its stamps continuing.
    const size_t at = ea.video.size();
    EXPECT_EQ(got[at].hash, eb.video.front().hash);
    EXPECT_TRUE(got[at].key);
    // The distance at the join depends on which medium of the first source ends later, so only its
    // limits are checked.
    const int64_t step = got[at].dts_ms - got[at - 1].dts_ms;
    EXPECT_GE(step, 1);
    EXPECT_LE(step, 160);  // one frame past the longer medium's end (audio may run past the last DTS)
    for (size_t i = 0; i < eb.video.size(); ++i) {
        EXPECT_EQ(got[at + i].hash, eb.video[i].hash) << i;
        // The place of the join is not known in advance, so stamps are compared relative to the
        // first packet of the second source; the spacing inside it must be unchanged.
        EXPECT_EQ(got[at + i].dts_ms - got[at].dts_ms, eb.video[i].dts_ms - eb.video.front().dts_ms) << i;
    }
    // For the audio only the number of frames is checked, which shows that neither source lost or
    // gained any at the join.
    const std::vector<hashed_packet> audio = probe_packets_hashed(out, "a");
    EXPECT_EQ(audio.size(), ea.audio.size() + eb.audio.size());
}
INSTANTIATE_TEST_SUITE_P(Containers, Joining, ::testing::Values("mp4", "ts"),
                         [](const auto& info) { return info.param == "ts" ? std::string("MpegTs") : std::string("Mp4"); });

TEST_F(Splitting, JoiningStopsAtAFailedSource) {
    const std::string first = source(gop_kind::fixed, "a.mp4");
    const std::string out = dir.file("joined.mp4");
    const std::string lines = first + ",1000-2000\r\n" + dir.file("missing.mp4") + ",0-300\r\n";
    // The first source is fine, but the result is that of the second. A missing file gives the
    // kind error here because its kind has to be probed first; the call that names the kind itself
    // reports a missing reader instead.
    EXPECT_EQ(zorv_split_anyfile2(out.c_str(), lines.c_str(), 1, 0), ZORV_SPLIT_BAD_KIND);
    const std::string text = dir.file("t.txt");
    ASSERT_TRUE(write_file(text, bytes(100, 'x')));
    // The name with ".tmf" added to the output's counts as the output too, so it may not be a
    // source. It is refused even on the third line, after two usable sources.
    EXPECT_EQ(zorv_split_anyfile2(out.c_str(), (first + ",0-1\n" + first + ",5-6\n" + out + ".tmf,1-2").c_str(), 1, 0),
              ZORV_SPLIT_OUTPUT_IS_SOURCE);
}

TEST_F(Splitting, FirstLineWithoutCommaSplitsEachLineByItself) {
    const std::string first = source(gop_kind::fixed, "a.mp4");
    const std::string out = dir.file("out.mp4");
    // With no comma in the first line there is no joining: each later line is split by itself into
    // the same output, which then holds the result of the last one.
    const std::string lines = "no comma here\r\n" + first + ",0-1000\r\n" + first + ",0-3000\r\n";
    ASSERT_EQ(zorv_split_anyfile2(out.c_str(), lines.c_str(), 1, 0), 0);
    // The last line's result replaced the one before: the GOPs from 0 to 3000 ms went.
    EXPECT_EQ(probe_packets_hashed(out, "v").size(), 200u - 75u);
}

// ---- Runs on several threads ------------------------------------------------------------------

TEST_F(Splitting, RunsOnTwoThreadsKeepTheirOwnState) {
    const std::string first = source(gop_kind::fixed, "a.mp4");
    const std::string second = source(gop_kind::scene_cuts, "b.mp4");
    // The starting value is not a result the test accepts, so a run that never stored its own
    // would be noticed.
    int results[2] = {-100, -100};
    // The two runs differ in source, output and ranges, so state shared between them would show up
    // as wrong packets. Each thread writes only its own element of the results.
    std::thread one([&] { results[0] = zorv_split_anyfile(first.c_str(), dir.file("1.mp4").c_str(), "0-3000", 1, 0); });
    std::thread two([&] { results[1] = zorv_split_anyfile(second.c_str(), dir.file("2.mp4").c_str(), "5000-99999", 1, 0); });
    // Both threads must have ended before the results and files are read; the checks then run on
    // the test's own thread.
    one.join();
    two.join();
    ASSERT_EQ(results[0], 0);
    ASSERT_EQ(results[1], 0);
    const std::vector<hashed_packet> a = probe_packets_hashed(first, "v");
    const std::vector<hashed_packet> b = probe_packets_hashed(second, "v");
    // Only the video is compared, so the expectation is built with an empty audio list.
    expect_same_packets(probe_packets_hashed(dir.file("1.mp4"), "v"),
                        expect_output(a, {}, copy_mode_drops(a, zorv::parse_split_ranges("0-3000"))).video, true, 0);
    expect_same_packets(probe_packets_hashed(dir.file("2.mp4"), "v"),
                        expect_output(b, {}, copy_mode_drops(b, zorv::parse_split_ranges("5000-99999"))).video, true, 0);
}

}  // namespace
