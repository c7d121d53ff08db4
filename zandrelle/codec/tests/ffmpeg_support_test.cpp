/*
 * Exercises the process-wide parts of the ffmpeg glue, which are one-time initialisation, the
 * codec lock and the H.264 decoder record. Initialisation and the lock are state shared by the
 * whole process, so each lock test ends with the lock released, and the log setting is put back
 * after use. The decoder test combines them all: it initialises, opens a context under the lock,
 * fills a record and hands it to free.
 */
#include "zandrelle/codec/ffmpeg_support.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/sanitizers.h"
#include "zandrelle/base/library.h"

namespace zorv {
namespace {

TEST(FfmpegInitOnce, SetsTheLibraryLogLevelOnce) {
    ASSERT_EQ(ffmpeg_log_level.load(), -1);  // the load-time setting
    // The level must differ from -1 beforehand, or the check after the joins would prove nothing.
    ASSERT_NE(av_log_get_level(), -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(ffmpeg_init_once);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(av_log_get_level(), -1);

    // Changing the setting before calling again shows that it is read on the first call only.
    ffmpeg_log_level = AV_LOG_DEBUG;
    ffmpeg_init_once();
    EXPECT_EQ(av_log_get_level(), -1);  // later calls do nothing
    ffmpeg_log_level = -1;
}

TEST(CodecLock, SecondLockByTheOwnerFails) {
    ASSERT_EQ(codec_lock_acquire(), 0);
    EXPECT_EQ(codec_lock_acquire(), EDEADLK);  // instead of hanging
    EXPECT_EQ(codec_lock_release(), 0);
}

TEST(CodecLock, OnlyTheOwnerReleases) {
    if (testing::thread_sanitizer) {
        GTEST_SKIP() << "ThreadSanitizer reports an unlock by a thread that does not own the lock as an error";
    }
    ASSERT_EQ(codec_lock_acquire(), 0);
    // Starts as 0, the success value, so the EPERM below has to come from the other thread.
    int other_thread_release = 0;
    std::thread([&] { other_thread_release = codec_lock_release(); }).join();
    EXPECT_EQ(other_thread_release, EPERM);
    EXPECT_EQ(codec_lock_release(), 0);
    EXPECT_EQ(codec_lock_release(), EPERM);
}

TEST(CodecLock, SerialisesItsHolders) {
    long counter = 0;  // unguarded but for the lock: ThreadSanitizer reports a race if it fails
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < 10000; ++i) {
                ASSERT_EQ(codec_lock_acquire(), 0);
                ++counter;
                ASSERT_EQ(codec_lock_release(), 0);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40000);
}

TEST(H264DecContext, ClearZeroesTheFiveWords) {
    h264_dec_context record;
    // Non-zero filling means that each zero checked below was written by clear.
    std::memset(&record, 0xA5, sizeof record);
    h264_dec_context::clear(&record);
    EXPECT_EQ(record.context, nullptr);
    EXPECT_EQ(record.codec, nullptr);
    EXPECT_EQ(record.picture, nullptr);
    EXPECT_EQ(record.work_buffer, nullptr);
    EXPECT_EQ(record.flags, 0u);
    h264_dec_context::clear(nullptr);
}

// What free releases is checked by LeakSanitizer (and double frees by AddressSanitizer) in the
// sanitizer builds: an opened decoder, an unopened one, and an empty record.
TEST(H264DecContext, FreeReleasesWhatTheRecordHolds) {
    ffmpeg_init_once();
    for (const bool open : {true, false}) {
        // Nothing here deletes the record, so free has to dispose of the struct as well as its
        // contents.
        auto* record = new h264_dec_context;
        h264_dec_context::clear(record);
        record->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ASSERT_NE(record->codec, nullptr);
        record->context = avcodec_alloc_context3(record->codec);
        ASSERT_NE(record->context, nullptr);
        if (open) {
            ASSERT_EQ(codec_lock_acquire(), 0);
            // The result is kept until the lock is released; asserting on it at once could leave
            // the test with the lock still held.
            const int opened = avcodec_open2(record->context, record->codec, nullptr);
            ASSERT_EQ(codec_lock_release(), 0);
            ASSERT_EQ(opened, 0);
            record->flags |= h264_dec_context::flag_opened;
        }
        record->picture = av_frame_alloc();
        ASSERT_NE(record->picture, nullptr);
        record->work_buffer = std::malloc(4096);
        ASSERT_NE(record->work_buffer, nullptr);
        h264_dec_context::free(record);
    }
    auto* empty = new h264_dec_context;
    h264_dec_context::clear(empty);
    h264_dec_context::free(empty);
    h264_dec_context::free(nullptr);
}

}  // namespace
}  // namespace zorv
