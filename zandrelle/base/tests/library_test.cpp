/*
 * Covers the exported version, trace and parameter-record calls and the settings left by loading
 * the library. Records lie between guard words, so a write one word too far on either side shows.
 * The load-time checks hold only while nothing else in the process has changed those two settings.
 */
#include "zandrelle/base/library.h"

#include <gtest/gtest.h>

#include <vector>

#include "zandrelle/base/trace.h"
#include "zorv.h"

namespace zorv {
namespace {

// No byte of the pattern is 0, so even a partly cleared word stops matching.
constexpr zorv_word guard = static_cast<zorv_word>(0x5A5A5A5A5A5A5A5Aull);

// A record of `words` words between two guard words, every word set to the guard pattern.
std::vector<zorv_word> guarded_record(int words) { return std::vector<zorv_word>(static_cast<size_t>(words) + 2, guard); }

TEST(InitParam, ZeroesExactlyTheWordsOfEachKind) {
    struct Case {
        int kind;
        int words;
    };
    // Kinds and sizes are plain numbers here, so renumbering a kind or resizing its record makes
    // the test fail.
    const Case cases[] = {{1, 14}, {2, 13}, {3, 15}, {4, 16}, {5, 11}};
    for (const auto& c : cases) {
        auto record = guarded_record(c.words);
        ASSERT_EQ(zorv_initparam(c.kind, &record[1]), 0) << "kind " << c.kind;
        EXPECT_EQ(record.front(), guard) << "kind " << c.kind;
        EXPECT_EQ(record.back(), guard) << "kind " << c.kind;
        for (int w = 1; w <= c.words; ++w) {
            EXPECT_EQ(record[static_cast<size_t>(w)], 0) << "kind " << c.kind << " word " << w - 1;
        }
    }
}

TEST(InitParam, RecordWordsArePointerSized) {
    // Records carry pointers in their words, so a word of another size must stop the build.
    static_assert(sizeof(zorv_word) == sizeof(void*));
    auto record = guarded_record(VIDEOENC_WORDS);
    ASSERT_EQ(zorv_initparam(ZORV_RECORD_VIDEOENC, &record[1]), 0);
    void* queue = &record;  // a pointer survives a round trip through a record word
    record[1 + VIDEOENC_SYNQUEUE] = reinterpret_cast<zorv_word>(queue);
    EXPECT_EQ(reinterpret_cast<void*>(record[1 + VIDEOENC_SYNQUEUE]), queue);
}

TEST(InitParam, NullRecordIsCheckedBeforeTheKind) {
    EXPECT_EQ(zorv_initparam(3, nullptr), -2);
    EXPECT_EQ(zorv_initparam(9, nullptr), -2);
}

TEST(InitParam, UnknownKindLeavesTheRecordUntouched) {
    for (int kind : {0, 6, -1, 1000}) {
        // 16 words is the longest record in the table above, so clearing any known size by mistake
        // would hit guarded words.
        auto record = guarded_record(16);
        EXPECT_EQ(zorv_initparam(kind, &record[1]), -1) << "kind " << kind;
        for (zorv_word w : record) {
            EXPECT_EQ(w, guard) << "kind " << kind;
        }
    }
}

TEST(Library, VersionIsTheVersionTextTimesHundred) {
    EXPECT_EQ(zorv_getversion(), 306);
    EXPECT_EQ(version_number("2.50"), 250);  // 2.5 + 0.005 keeps binary rounding from giving 249
    EXPECT_EQ(version_number("3.29"), 329);
}

TEST(Library, LoadTimeSetUpSilencesFfmpegAndClearsDecoderFlags) {
    EXPECT_EQ(decoder_option_flags.load(), 0);
    EXPECT_EQ(ffmpeg_log_level.load(), -1);
}

TEST(Library, SetTraceRaisesTheLevelAndNeverLowersItToZero) {
    // The level is shared by the whole process and is put back at the end for the tests that
    // follow.
    const int saved = trace::level();
    zorv_settrace(1);
    EXPECT_TRUE(trace::console_opened());
    EXPECT_EQ(trace::level(), 1);
    zorv_settrace(3);
    EXPECT_EQ(trace::level(), 3);
    zorv_settrace(0);
    zorv_settrace(-4);
    EXPECT_EQ(trace::level(), 3);
    EXPECT_TRUE(trace::console_opened());
    trace::set_level(saved);
}

}  // namespace
}  // namespace zorv
