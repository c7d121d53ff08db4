/*
 * Builds index files in memory, made of a flush record, one 16-byte keyframe record per stamp and
 * a closing summary block, and checks the table that media_index makes of them. Tests of the
 * parsing hand the bytes straight to load, while tests of path handling and tracing write them to
 * a temporary folder and go through openindex. The helpers for records, summaries and folders come
 * from the shared test support. Several tests load the same media_index object more than once,
 * because what a second load clears and what it leaves standing is part of the behaviour under
 * test.
 */
#include "zandrelle/files/media_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/exact_block.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/files/tests/index_file.h"

namespace zorv {
namespace {

// A trace level no test raises the trace to: the loads write no line.
constexpr int quiet = 9;

using testing::bytes;
using testing::cat;
using testing::exact_block;
using testing::flush_record;
using testing::hex;
using testing::index_of_stamps;
using testing::index_summary;
using testing::keyframe_record;
using testing::summary_block;
using testing::temp_folder;
using testing::trace_capture;
using testing::write_file;

// Copies the file into a block of exactly its own length before loading it, so that a parser that
// trusts a size field and reads past the end is reported instead of finding stray bytes there. The
// trace stays silent because the level is quiet.
bool load_exact(media_index& index, const bytes& file) {
    const exact_block block(file);
    return index.load(block.data(), file.size(), quiet);
}

// Collects the running time of each entry in table order, so that a whole sequence can be compared
// in one expectation and a failure prints all of it.
std::vector<uint32_t> continuous_times(const media_index& index) {
    std::vector<uint32_t> out;
    for (const auto& e : index.entries()) {
        out.push_back(e.continuous_time);
    }
    return out;
}

TEST(MediaIndex, LoadsEveryRecordOfAFileBesideItsMedia) {
    temp_folder folder;
    const index_summary s{.min_stamp = 4000, .max_stamp = 8000, .end_position = 123456789012ull};
    // The file is 116 bytes: the flush record at 0, the keyframe records at 16, 32, 48 and 64, and
    // the 36-byte summary at 80.
    bytes file = index_of_stamps({4000, 5000, 6500, 8000}, s);
    // A sequence number in the position word's top 16 bits stays in the entry.
    const bytes sequenced = keyframe_record(8000, 3, 4, (uint64_t{0xBEEF} << 48) | 0x123456789Aull);
    // Offset 16 * 4 = 64 is the fourth keyframe record, behind the flush record and three others.
    // The replacement keeps its stamp, ordinal and unit count and changes just the position word.
    std::copy(sequenced.begin(), sequenced.end(), file.begin() + 16 * 4);
    ASSERT_TRUE(write_file(folder.path() + "/rec.index", file));

    media_index index;
    EXPECT_EQ(index.index_duration(), 0u) << "a reader that never loaded an index";
    // The path handed over is that of the media file; openindex derives rec.index from it.
    ASSERT_TRUE(index.openindex((folder.path() + "/rec.tmf").c_str(), 3));

    ASSERT_EQ(index.entry_count(), 4u);
    const auto& e = index.entries();
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(e[i].ordinal, i);
        EXPECT_EQ(e[i].unit_count, i + 1);
    }
    EXPECT_EQ(e[1].position_word, 1000u);
    EXPECT_EQ(e[3].position_word, (uint64_t{0xBEEF} << 48) | 0x123456789Aull);
    EXPECT_EQ(e[2].stamp, 6500u);
    EXPECT_EQ(continuous_times(index), (std::vector<uint32_t>{0, 1000, 2500, 4000}));
    EXPECT_EQ(index.index_duration(), 8000u - 4000u);
    EXPECT_EQ(index.first_stamp(), 4000u);
    EXPECT_EQ(index.current_stamp(), 4000u);
    EXPECT_EQ(index.last_stamp(), 8000u);
    EXPECT_EQ(index.current_entry(), 0u);
    EXPECT_EQ(index.turn_around_stamp(), 0u);
    EXPECT_EQ(index.media_end_position(), 123456789012ull);
}

TEST(MediaIndex, ContinuousTimeBridgesZeroStampsAndBackwardJumps) {
    // The stamp fields describe the expected state after the whole load: turn_around_stamp is the
    // first stamp after the latest turn-around and before_turn_around the running time of the
    // entry just ahead of it, both 0 when there was none.
    struct expectation {
        const char* name;
        std::vector<uint32_t> stamps;
        std::vector<uint32_t> continuous;
        uint32_t turn_around_stamp, before_turn_around, first, last;
    };
    // A step back of more than 8000 is a turn-around and adds the running time divided by the
    // number of entries so far. For 10000, 20000, 30000, 5000 that is 20000 / 3 = 6666, hence
    // 26666. A second one averages over everything before it: 45000 / 4 = 11250 gives 56250. A
    // smaller step back adds nothing, but later differences count from the lower stamp, so 12000
    // to 13000 adds 1000. A zero stamp is skipped, and 1000, 0, 3000 still gains 2000.
    const expectation cases[] = {
        {"a zero stamp neither adds nor resets", {1000, 0, 3000}, {0, 0, 2000}, 0, 0, 1000, 3000},
        {"turn-around adds the average spacing", {10000, 20000, 30000, 5000}, {0, 10000, 20000, 26666}, 5000, 20000,
         10000, 5000},
        {"time runs on after a turn-around", {10000, 20000, 30000, 5000, 6000}, {0, 10000, 20000, 26666, 27666},
         5000, 20000, 10000, 6000},
        {"back by 8000 is no turn-around", {1000, 20000, 12000, 13000}, {0, 19000, 19000, 20000}, 0, 0, 1000, 13000},
        {"back by 8001 is one", {1000, 20000, 11999, 12999}, {0, 19000, 28500, 29500}, 11999, 19000, 1000, 12999},
        {"the last turn-around is kept", {20000, 30000, 10000, 40000, 20000},
         {0, 10000, 15000, 45000, 56250}, 20000, 45000, 20000, 20000},
        {"leading zero stamps", {0, 0, 5000, 6000}, {0, 0, 0, 1000}, 0, 0, 5000, 6000},
        {"a last stamp of 0", {5000, 7000, 0}, {0, 2000, 2000}, 0, 0, 5000, 0},
        {"only zero stamps", {0, 0}, {0, 0}, 0, 0, 0, 0},
        // 32-bit stamps far apart: the running time stops at 2^32 - 1 ms instead of wrapping.
        {"the time saturates", {1, 4000000001u, 1, 100000000}, {0, 4000000000u, 4294967295u, 4294967295u}, 1,
         4000000000u, 1, 100000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        media_index index;
        ASSERT_TRUE(load_exact(index, index_of_stamps(c.stamps)));
        EXPECT_EQ(continuous_times(index), c.continuous);
        EXPECT_EQ(index.index_duration(), c.continuous.back());
        EXPECT_EQ(index.turn_around_stamp(), c.turn_around_stamp);
        EXPECT_EQ(index.duration_before_turn_around(), c.before_turn_around);
        // The first stamp skips leading zeros, so 0, 0, 5000, 6000 gives 5000. The last stamp is
        // taken as it stands, even when it is 0.
        EXPECT_EQ(index.first_stamp(), c.first);
        EXPECT_EQ(index.current_stamp(), c.first);
        EXPECT_EQ(index.last_stamp(), c.last);
    }
}

// A valid file with its summary (the last 36 bytes) replaced.
bytes with_summary(const index_summary& s) {
    // Three stamps give 16 + 3 * 16 + 36 = 100 bytes. The tests below depend on that size when
    // they pick a block length that is too long for the file.
    bytes file = index_of_stamps({1000, 2000, 3000});
    file.resize(file.size() - 36);
    const bytes block = summary_block(s);
    file.insert(file.end(), block.begin(), block.end());
    return file;
}

TEST(MediaIndex, SummaryThatFailsItsChecksLoadsNothing) {
    const bytes valid = index_of_stamps({1000, 2000, 3000});
    struct failing {
        const char* name;
        bytes file;
    };
    // The trailer holds the block length L without its own 4 bytes: mark, type and length field,
    // and unit size make 12, so L is 16. The keyframe count would need the next 4 bytes.
    const bytes short_summary = cat({flush_record(), keyframe_record(1000), hex("FF FF FF EE 00 01 00 08"),
                                     bytes{0, 0, 0, 16}, bytes{0, 0, 0, 12}});  // L 16: no keyframe count
    // Each case breaks one step of finding the summary from the end of the file. Trailer 120 means
    // a block of 124, more than the 100 bytes there are. Trailer 0xFFFFFFFD plus 4 wraps to 1 in
    // 32 bits and could pass as a tiny block. The 200 zero bytes ahead of the block of 129 make
    // the file long enough, so it cannot be refused for running out of file. A unit size below 16
    // could not hold a keyframe record.
    const failing cases[] = {
        {"empty file", {}},
        {"eight bytes", bytes(valid.end() - 8, valid.end())},
        {"trailer 0", with_summary({.keyframes = 3, .trailer = 0})},
        {"trailer 3 (block of 7)", with_summary({.keyframes = 3, .trailer = 3})},
        {"block of 8, shorter than its type", with_summary({.keyframes = 3, .trailer = 4})},
        {"block of 129", cat({bytes(200, 0), with_summary({.keyframes = 3, .trailer = 125})})},
        {"block longer than the file", with_summary({.keyframes = 3, .trailer = 120})},
        {"trailer that wraps a 32-bit sum", with_summary({.keyframes = 3, .trailer = 0xFFFFFFFD})},
        {"no end mark", with_summary({.keyframes = 3, .mark = 0xFFFFFFEF})},
        {"type 2", with_summary({.keyframes = 3, .type = 2})},
        {"no keyframe count", short_summary},
        {"keyframe count 0", with_summary({.keyframes = 0})},
        {"unit size 0", with_summary({.unit_size = 0, .keyframes = 3})},
        {"unit size 15", with_summary({.unit_size = 15, .keyframes = 3})},
        {"summary only", summary_block({.keyframes = 3})},
        {"flush records only", cat({flush_record(), flush_record(5000, 100), summary_block({.keyframes = 3})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        media_index index;
        // A good load comes first; on a fresh object an empty table would not show that the
        // failing load cleared anything.
        ASSERT_TRUE(load_exact(index, valid));
        EXPECT_FALSE(load_exact(index, c.file));
        EXPECT_EQ(index.entry_count(), 0u) << "the table of the load before is gone";
        EXPECT_EQ(index.current_entry(), 0u);
    }
}

TEST(MediaIndex, ShortSummaryTakesOnlyTheFieldsItHolds) {
    media_index index;
    // Sets the end position to a value that the second load can either keep or overwrite.
    ASSERT_TRUE(load_exact(index, index_of_stamps({1000}, {.end_position = 777})));
    ASSERT_EQ(index.media_end_position(), 777u);
    // L = 28: unit size, count, smallest and largest stamp, no end position.
    bytes file = cat({flush_record(), keyframe_record(1000), keyframe_record(1500)});
    // The full block would carry 999 as its end position. Its first 24 bytes stop after the
    // largest stamp, and the new trailer of 24 gives L = 28, so 999 never reaches the file and 777
    // has to survive.
    const bytes block = summary_block({.keyframes = 2, .end_position = 999});
    file.insert(file.end(), block.begin(), block.begin() + 24);
    file.insert(file.end(), {0, 0, 0, 24});
    ASSERT_TRUE(load_exact(index, file));
    EXPECT_EQ(index.entry_count(), 2u);
    EXPECT_EQ(index.index_duration(), 500u);
    EXPECT_EQ(index.media_end_position(), 777u) << "kept from the load before";
}

TEST(MediaIndex, TableHoldsTheRecordsPresentNotTheCountAnnounced) {
    struct count_case {
        int64_t announced;
        uint32_t loaded, duration;
    };
    // The smaller of the two counts wins: 10 announced with 3 present loads 3, and 2 announced
    // loads 2, leaving the third record unread.
    const count_case cases[] = {{10, 3, 2000}, {0xFFFFFFFF, 3, 2000}, {2, 2, 1000}, {3, 3, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        media_index index;
        const bool loaded = load_exact(index, index_of_stamps({1000, 2000, 3000}, {.keyframes = c.announced}));
        EXPECT_TRUE(loaded);
        EXPECT_EQ(index.entry_count(), c.loaded);
        // The records take 64 bytes ahead of the summary, room for four of 16 bytes with the flush
        // record counted. Reserving by the announced 0xFFFFFFFF instead would ask for gigabytes.
        EXPECT_LE(index.entries().capacity(), 4u) << "a table as large as the count announced";
        EXPECT_EQ(index.index_duration(), c.duration);
        EXPECT_EQ(index.last_stamp(), 1000u * c.loaded);
    }
}

TEST(MediaIndex, UnitSizeStridesKeyframeRecordsButNotFlushRecords) {
    // Its stamp is far from the others, so a wrong stride shows up at once in the list of stamps.
    const bytes filler = keyframe_record(99999);  // read only if a stride lands on it
    struct stride_case {
        const char* name;
        uint32_t unit_size;
        bytes records;
        std::vector<uint32_t> stamps;
    };
    // A flush record moves the position on by 16 and a keyframe record by the unit size. With 32,
    // the flush record at 0 leads to 16, the keyframe there to 48, the flush record there to 64,
    // then 96 and the end at 128. With 2^32 - 1, adding to position 16 in 32 bits would wrap to 15
    // and read on from there; the load has to stop after one entry.
    const stride_case cases[] = {
        {"32", 32,
         cat({flush_record(), keyframe_record(1000), filler, flush_record(1500, 10), keyframe_record(2000), filler,
              keyframe_record(3000), filler}),
         {1000, 2000, 3000}},
        {"24", 24,
         cat({flush_record(), keyframe_record(1000), bytes(8, 0), keyframe_record(2000), bytes(8, 0)}), {1000, 2000}},
        {"2^32 - 1", 0xFFFFFFFF, cat({flush_record(), keyframe_record(1000), keyframe_record(2000)}), {1000}},
        {"16 reads every record", 16, cat({flush_record(), keyframe_record(1000), filler}), {1000, 99999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        media_index index;
        // Ten keyframes are announced, more than any case holds, so the end of the records stops
        // the walk and not the count.
        ASSERT_TRUE(load_exact(index, cat({c.records, summary_block({.unit_size = c.unit_size, .keyframes = 10})})));
        std::vector<uint32_t> stamps;
        for (const auto& e : index.entries()) {
            stamps.push_back(e.stamp);
        }
        EXPECT_EQ(stamps, c.stamps);
    }
}

TEST(MediaIndex, IndexPathDropsOnlyAFinalLowerCaseTmf) {
    // The suffix has to be lower case, at the very end and preceded by a name: a bare .tmf keeps
    // it. Just one is removed, so rec.tmf.tmf becomes rec.tmf.index. Otherwise .index is appended
    // to the whole name.
    const std::pair<const char*, const char*> cases[] = {
        {"rec.tmf", "rec.index"},         {"/d/x.TMF", "/d/x.TMF.index"},   {"news.ts", "news.ts.index"},
        {"a.tmf", "a.index"},             {".tmf", ".tmf.index"},           {"rec.tmf.tmf", "rec.tmf.index"},
        {"dir.tmf/rec", "dir.tmf/rec.index"}, {"rec.tmfx", "rec.tmfx.index"}, {"tmf", "tmf.index"},
    };
    for (const auto& [media, index] : cases) {
        EXPECT_EQ(index_path_for(media), index) << media;
    }
}

TEST(MediaIndex, OpensTheIndexNamedForTheMediaFileOnly) {
    temp_folder folder;
    const std::string dir = folder.path() + "/";
    // Each index has a different number of entries, so the entry count tells which file was
    // opened.
    ASSERT_TRUE(write_file(dir + "x.TMF.index", index_of_stamps({1000, 2000})));
    ASSERT_TRUE(write_file(dir + "x.index", index_of_stamps({1000, 2000, 3000})));
    ASSERT_TRUE(write_file(dir + "news.ts.index", index_of_stamps({5000})));
    ASSERT_EQ(::mkdir((dir + "folder.index").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir + "pipe.index").c_str(), 0600), 0);

    media_index index;
    ASSERT_TRUE(index.openindex((dir + "x.TMF").c_str(), quiet));
    EXPECT_EQ(index.entry_count(), 2u);
    ASSERT_TRUE(index.openindex((dir + "x.tmf").c_str(), quiet));
    EXPECT_EQ(index.entry_count(), 3u);
    // A null or empty path is turned away before the table is touched, unlike a path whose index
    // cannot be opened.
    EXPECT_FALSE(index.openindex(nullptr, quiet));
    EXPECT_FALSE(index.openindex("", quiet));
    EXPECT_EQ(index.entry_count(), 3u) << "no path: nothing changes";
    // This looks for news.index; the existing news.ts.index must not be taken in its place.
    EXPECT_FALSE(index.openindex((dir + "news").c_str(), quiet));
    EXPECT_EQ(index.entry_count(), 0u) << "a missing index empties the table";
    ASSERT_TRUE(index.openindex((dir + "news.ts").c_str(), quiet));
    EXPECT_EQ(index.entry_count(), 1u);
    // Neither is a regular file; the pipe has no writer, and opening it must not wait for one.
    EXPECT_FALSE(index.openindex((dir + "folder").c_str(), quiet));
    EXPECT_FALSE(index.openindex((dir + "pipe").c_str(), quiet));
    EXPECT_EQ(index.entry_count(), 0u);
}

TEST(MediaIndex, TraceLinesAtTheGivenLevel) {
    temp_folder folder;
    ASSERT_TRUE(write_file(folder.path() + "/t.index", index_of_stamps({10000, 20000, 30000, 5000})));
    const std::string media = folder.path() + "/t.tmf";
    {
        // Each block has its own capture and its own reader, so the text holds the lines of a
        // single openindex call.
        trace_capture trace(3);
        media_index index;
        ASSERT_TRUE(index.openindex(media.c_str(), 3));
        const std::string text = trace.text();
        EXPECT_NE(text.find("media_index::openindex::file=" + folder.path() + "/t.index\n"), std::string::npos);
        // Times are traced in whole seconds, rounded down: 20000 ms before the turn-around gives
        // 20, and the total of 26666 ms gives 26. The index is that of the entry after the jump.
        EXPECT_NE(text.find("!media_index::openindex::found stamp turn_around, index=3, helfdur=20\n"),
                  std::string::npos);
        EXPECT_NE(text.find("media_index::openindex::indexsize=4, initseekpos=-1\n"), std::string::npos);
        EXPECT_NE(text.find("media_index::stamp=10000 -> 5000, curr=10000, duration=26\n"), std::string::npos);
        EXPECT_EQ(text.find("filesize="), std::string::npos) << "a level-4 line";
    }
    {
        trace_capture trace(4);
        media_index index;
        ASSERT_TRUE(index.openindex(media.c_str(), -1));
        const std::string text = trace.text();
        // Four stamps make 16 + 4 * 16 + 36 = 116 bytes.
        EXPECT_NE(text.find("media_index::openindex::filesize=116\n"), std::string::npos);
        EXPECT_NE(text.find("unitsize =16\nkeyframes=4\nminstamp =0\nmaxstamp =0\nmediafile=0\n"),
                  std::string::npos);
        EXPECT_NE(text.find("indexsize=4"), std::string::npos) << "below 0 means level 4";
    }
    {
        // The capture is one level below the level asked for, so not a single line may appear.
        trace_capture trace(2);
        media_index index;
        ASSERT_TRUE(index.openindex(media.c_str(), 3));
        EXPECT_EQ(trace.text(), "");
    }
}

TEST(MediaIndex, SegmentListIsKnownByItsFirstLineAlone) {
    struct probe_case {
        bytes head;
        int length;
        bool segment_list;
    };
    const bytes tag = testing::text("[TINDEX.HEADER]");
    // The 15 characters have to match exactly, case and closing bracket included, and whatever
    // follows is ignored. A length of 14 fails even though the tag itself is complete, since the
    // given length is what counts. The zero byte inside the tag catches a comparison that stops at
    // a string end.
    const probe_case cases[] = {
        {tag, 15, true},
        {testing::text("[TINDEX.HEADER]\r\nsegment=1\r\n"), 27, true},
        {testing::text("[TINDEX.HEADER"), 14, false},
        {tag, 14, false},
        {testing::text("[TINDEX.HEADER\n"), 15, false},
        {testing::text("[tindex.header]"), 15, false},
        {cat({testing::text("[TINDEX"), bytes{0}, testing::text("HEADER]")}), 15, false},
        {bytes{}, 0, false},
        {tag, -1, false},
    };
    for (const auto& c : cases) {
        // The block ends where the given length does, so a read past it is reported.
        const exact_block head(c.head.data(), std::min(c.head.size(), static_cast<size_t>(std::max(c.length, 0))));
        EXPECT_EQ(is_segment_list(reinterpret_cast<const char*>(head.data()), c.length), c.segment_list)
            << testing::hex_of(c.head) << " / " << c.length;
    }
    EXPECT_FALSE(is_segment_list(nullptr, 15));
}

}  // namespace
}  // namespace zorv
