/*
 * Tests a queue that holds encoded audio and video until enough is buffered, then hands the frames
 * out merged by time. The first half drives the bare queue on one thread, where a push may earn
 * one release and a pop uses it. The second half opens a handle whose worker thread makes the
 * callbacks, so results go through a mutex-guarded recorder and the tests wait, flush or stop
 * before reading them. Frames belong to the queue from the push on, even when it refuses them, and
 * to the test again once popped.
 */
#include "zandrelle/codec/synqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/codec/av_syncqueue.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr int audio_type = 1;
constexpr int video_type = 2;
constexpr int headroom = 32;

// A frame as the encoders make it: malloc'd record and payload, the frame's id in its 4 bytes behind
// the headroom and in its sequence word.
media_frame* new_frame(int media_type, uint32_t timescale, int64_t pts, int64_t dts, int id) {
    // calloc leaves the fields not set here at zero, among them the extra pointer and the audio
    // details that a later test expects as 0. The payload holds the headroom plus the four id
    // bytes; offset and size tell the queue where the data begins and how long it is.
    auto* f = static_cast<media_frame*>(std::calloc(1, sizeof(media_frame)));
    f->media_type = media_type;
    f->stream_type = media_type == audio_type ? STREAM_TYPE_AAC : STREAM_TYPE_H264;
    f->timescale = timescale;
    f->pts = pts;
    f->dts = dts;
    f->sequence = id;
    f->offset = headroom;
    f->size = sizeof id;
    f->payload = static_cast<uint8_t*>(std::malloc(headroom + sizeof id));
    std::memcpy(f->payload + headroom, &id, sizeof id);
    return f;
}

// Audio: millisecond stamps, no DTS.
media_frame* audio_at(int64_t ms, int id = 0) { return new_frame(audio_type, 1, ms, 0, id); }

// Video: 90 kHz stamps; the DTS is what the queue orders video by.
media_frame* video_at(int64_t dts_ms, int id = 0, int64_t pts_ms = -1) {
    // Without a PTS, or with a negative one, the PTS equals the DTS. A negative DTS is passed on
    // as it is, which the B-frame test needs.
    return new_frame(video_type, 90, (pts_ms < 0 ? dts_ms : pts_ms) * 90, dts_ms * 90, id);
}

// The stamp the queue orders a held frame by.
uint32_t oldest_stamp(const av_syncqueue& q, int index) {
    // New frames enter at the front, so the back is the oldest. The stream must hold at least one
    // frame. Video falls back to its PTS once the stream has left DTS mode.
    const media_frame* f = q.stream(index).frames->back();
    return stamp_ms(index == av_syncqueue::video && q.stream(index).dts_mode ? f->dts : f->pts, f->timescale);
}

media_frame* frame_of(int media_type, int ms, int id) {
    return media_type == audio_type ? audio_at(ms, id) : video_at(ms, id);
}

// The division drops the remainder, so 989 ticks at 90 per millisecond are 10 ms. Negative ticks
// give 0 and not a huge unsigned number, which would look like a jump in time to the queue.
TEST(AvSyncQueue, StampsAreLow32BitsOfTicksOverTimescaleNegativeCountsAsZero) {
    struct Case {
        int64_t ticks;
        uint32_t timescale;
        uint32_t stamp;
    };
    const Case cases[] = {
        {900, 90, 10},
        {989, 90, 10},
        {-900, 90, 0},  // an encoder's first DTS ahead of its PTS
        {-1, 1, 0},
        {(int64_t{1} << 32) + 7, 1, 7},         // the low 32 bits
        {((int64_t{1} << 32) + 2) * 90, 90, 2},  // divided first, then cut
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stamp_ms(c.ticks, c.timescale), c.stamp) << c.ticks << "/" << c.timescale;
    }
}

// Audio gets 2000 ms more than the requested threshold, so that video normally decides when
// releasing begins. The cap stays at 2560 frames up to a threshold of 12000 and is 0 above it,
// decided per stream: a request of 11000 gives audio 13000 and cap 0, while video keeps 2560. The
// largest A/V difference grows in steps of 10000, so 10000 and 11000 both give 45767.
TEST(AvSyncQueue, OpenSetsThresholdsCapsAndMaxDifference) {
    struct Case {
        unsigned threshold;
        uint32_t audio_threshold, video_threshold, audio_cap, video_cap, max_difference;
    };
    const Case cases[] = {
        {3000, 5000, 3000, 2560, 2560, 35767},
        {0, 2000, 0, 2560, 2560, 35767},
        {10000, 12000, 10000, 2560, 2560, 45767},  // 12000 keeps its cap
        {11000, 13000, 11000, 0, 2560, 45767},
        {20000, 22000, 20000, 0, 0, 55767},
    };
    for (const auto& c : cases) {
        av_syncqueue q;
        prepare_for_open(q, c.threshold);
        const sync_stream& a = q.stream(av_syncqueue::audio);
        const sync_stream& v = q.stream(av_syncqueue::video);
        EXPECT_EQ(a.threshold, c.audio_threshold) << c.threshold;
        EXPECT_EQ(v.threshold, c.video_threshold) << c.threshold;
        EXPECT_EQ(a.cap, c.audio_cap) << c.threshold;
        EXPECT_EQ(v.cap, c.video_cap) << c.threshold;
        EXPECT_EQ(q.max_av_difference(), c.max_difference) << c.threshold;
        EXPECT_FALSE(a.dts_mode);
        EXPECT_TRUE(v.dts_mode);
        EXPECT_EQ(a.base_time, no_stamp);
        EXPECT_EQ(v.base_time, no_stamp);
        EXPECT_FALSE(q.started());
        EXPECT_EQ(q.threshold_time(), no_stamp);
    }
}

// A push returns 0 while frames are held and 1 once releasing has begun. The push that begins
// releasing earns no pop itself; each later one here earns exactly one. The queue thus keeps its
// depth of about 3 s, and frame 0 comes out only after the push at 3040.
TEST(AvSyncQueue, PreRollHoldsUntilVideoSpansItsThresholdThenOneFramePerPush) {
    testing::trace_capture trace(3);
    av_syncqueue q;
    prepare_for_open(q, 3000);
    int id = 0;
    for (int ms = 0; ms < 3000; ms += 40) {
        ASSERT_EQ(q.push(video_at(ms, id++), 3), 0) << ms;
        ASSERT_EQ(q.pop(), nullptr);
    }
    EXPECT_FALSE(q.started());
    EXPECT_EQ(q.push(video_at(3000, id++), 3), 1);  // base 0 + 3000
    EXPECT_TRUE(q.started());
    EXPECT_EQ(q.pop(), nullptr);  // releasing keeps the pre-roll depth

    for (int next = 0; next < 3; ++next) {
        EXPECT_EQ(q.push(video_at(3040 + 40 * next, id++), 3), 1);
        media_frame* f = q.pop();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->sequence, next);  // oldest first
        free_queued_frame(f);
        EXPECT_EQ(q.pop(), nullptr);
    }
    const std::string text = trace.text();
    EXPECT_NE(text.find("av_syncqueue[0][2]::basetime=0, by DTS\n"), std::string::npos) << text;
    EXPECT_NE(text.find("av_syncqueue[0]::sync fail\n"), std::string::npos) << text;  // no audio yet
}

// The threshold time is the later of the two streams' first stamps, and audio older than it is
// dropped when releasing begins. With audio from 0 and video from 1000, video spans 3000 at 4000;
// audio 1000 to 4000 remains, which is 151 frames. Early video is kept: in the audio-last case all
// 76 frames from 0 to 3000 are still held.
TEST(AvSyncQueue, EarlyAudioIsDroppedWhenVideoBeginsLast) {
    struct Case {
        const char* name;
        int audio_start, video_start;
        int trigger;                  // the time whose push begins releasing
        uint32_t threshold_time;
        size_t audio_held, video_held;
        uint32_t oldest_audio;
    };
    // Audio every 20 ms, video every 40 ms, audio pushed first at equal times.
    const Case cases[] = {
        {"video last, video triggers", 0, 1000, 4000, 1000, 151, 76, 1000},  // audio 0..980 dropped
        {"video last, audio triggers", 0, 4000, 5000, 4000, 51, 25, 4000},   // audio 0..3980 dropped
        {"audio last", 1000, 0, 3000, 1000, 101, 76, 1000},
        {"together", 0, 0, 3000, 0, 151, 76, 0},
    };
    for (const auto& c : cases) {
        testing::trace_capture trace(3);
        av_syncqueue q;
        prepare_for_open(q, 3000);
        int t = 0;
        for (; t <= 10000 && !q.started(); t += 20) {
            if (t >= c.audio_start) {
                const int result = q.push(audio_at(t), 3);
                EXPECT_EQ(result, q.started() ? 1 : 0) << c.name << " audio " << t;
            }
            // Audio may have begun the release just above. Skipping video then keeps the counts
            // exact: with audio as trigger at 5000, video holds 4000 to 4960, which is 25 frames.
            if (!q.started() && t >= c.video_start && (t - c.video_start) % 40 == 0) {
                const int result = q.push(video_at(t), 3);
                EXPECT_EQ(result, q.started() ? 1 : 0) << c.name << " video " << t;
            }
        }
        // The loop adds 20 once more after the push that began releasing, so that push was at t -
        // 20.
        EXPECT_EQ(t - 20, c.trigger) << c.name;
        EXPECT_EQ(q.threshold_time(), c.threshold_time) << c.name;
        EXPECT_EQ(q.held(av_syncqueue::audio), c.audio_held) << c.name;
        EXPECT_EQ(q.held(av_syncqueue::video), c.video_held) << c.name;
        ASSERT_GT(q.held(av_syncqueue::audio), 0u);
        EXPECT_EQ(oldest_stamp(q, av_syncqueue::audio), c.oldest_audio) << c.name;
        const std::string text = trace.text();
        const bool dropped = c.oldest_audio > static_cast<uint32_t>(c.audio_start);
        EXPECT_EQ(text.find("av_syncqueue[0]::abort frame[1] @ 0\n") != std::string::npos, dropped) << c.name;
        EXPECT_NE(text.find("av_syncqueue[0]::pop frame begin, thresholdtime=" + std::to_string(c.threshold_time) +
                            ", maxavdiff=35s\n"),
                  std::string::npos)
            << c.name << "\n"
            << text;
    }
}

// Video goes first when its stamp is not later than the audio's, and also when it is ahead by the
// maximum difference or more. With audio at 1000, video at 36766 is 35766 ahead and audio goes
// first; at 36767 the difference reaches 35767 and video does.
TEST(AvSyncQueue, PopChoosesBetweenTheHeads) {
    struct Case {
        const char* name;
        int audio_ms;      // -1: no audio
        int video_dts_ms;  // -1: no video
        int video_pts_ms;
        int first;         // media type popped first
    };
    const Case cases[] = {
        {"equal stamps: video", 1000, 1000, 1000, video_type},
        {"audio older: audio", 999, 1000, 1000, audio_type},
        {"audio newer: video", 1001, 1000, 1000, video_type},
        {"video 39000 ahead: video", 1000, 40000, 40000, video_type},
        {"video 35766 ahead: audio", 1000, 36766, 36766, audio_type},
        {"video exactly max difference ahead: video", 1000, 36767, 36767, video_type},
        {"video by its DTS, not its PTS", 2000, 1000, 3000, video_type},
        {"only video", -1, 1000, 1000, video_type},
        {"only audio", 1000, -1, 0, audio_type},
    };
    for (const auto& c : cases) {
        av_syncqueue q;
        q.set_thresholds(0, 0);  // the first frame begins releasing, a second one gives one credit
        if (c.audio_ms < 0) {
            ASSERT_EQ(q.push(video_at(c.video_dts_ms, 1, c.video_pts_ms), 3), 1);
            ASSERT_EQ(q.push(video_at(c.video_dts_ms + 40, 2), 3), 1);
        } else if (c.video_dts_ms < 0) {
            ASSERT_EQ(q.push(audio_at(c.audio_ms, 1), 3), 1);
            ASSERT_EQ(q.push(audio_at(c.audio_ms + 20, 2), 3), 1);
        } else {
            ASSERT_EQ(q.push(video_at(c.video_dts_ms, 1, c.video_pts_ms), 3), 1);
            ASSERT_EQ(q.push(audio_at(c.audio_ms, 2), 3), 1);
        }
        ASSERT_EQ(q.max_av_difference(), 35767u);
        media_frame* f = q.pop();
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->media_type, c.first) << c.name;
        // In the cases with both streams video has id 1 and audio id 2; with a single stream its
        // older frame has id 1. The sum gives 2 only for audio that was pushed after a video
        // frame.
        EXPECT_EQ(f->sequence, 1 + (c.first == audio_type && c.video_dts_ms >= 0)) << c.name;
        free_queued_frame(f);
        EXPECT_EQ(q.pop(), nullptr) << c.name;  // one credit only
    }
}

// Before releasing, a step of more than 8000 ms in either direction empties the queue: 1000 to
// 9001 resets, 1000 to 9000 does not. A previous stamp of 0 does not count as a point to jump
// from, so 0 to 8500 is accepted.
TEST(AvSyncQueue, TimerResetBeforeReleasing) {
    struct Case {
        int media_type;
        int previous_ms, next_ms;
        bool reset;
    };
    const Case cases[] = {
        {video_type, 1000, 9001, true},  {video_type, 1000, 9000, false}, {video_type, 9001, 1000, true},
        {video_type, 9000, 1000, false}, {video_type, 5000, 0, false},    {video_type, 0, 8500, false},
        {audio_type, 1000, 9001, true},  {audio_type, 1000, 9000, false},
    };
    for (const auto& c : cases) {
        testing::trace_capture trace(3);
        av_syncqueue q;
        prepare_for_open(q, 12000);  // no stream begins releasing within these stamps
        const int other = c.media_type == audio_type ? video_type : audio_type;
        // One frame of the other type goes in first, to show that a jump in one stream clears
        // both. The jumping push still returns 0, the same as an ordinary held frame.
        ASSERT_EQ(q.push(frame_of(other, 2000, 0), 3), 0);
        ASSERT_EQ(q.push(frame_of(c.media_type, c.previous_ms, 1), 3), 0);
        EXPECT_EQ(q.push(frame_of(c.media_type, c.next_ms, 2), 3), 0);
        const std::string label = std::to_string(c.media_type) + ": " + std::to_string(c.previous_ms) + " -> " +
                                  std::to_string(c.next_ms);
        if (c.reset) {
            EXPECT_EQ(q.held(), 0u) << label;  // both queues, the new frame included
            EXPECT_EQ(q.stream(av_syncqueue::audio).base_time, no_stamp) << label;
            EXPECT_EQ(q.stream(av_syncqueue::video).base_time, no_stamp) << label;
            EXPECT_NE(trace.text().find("av_syncqueue[0]::timer reset, timer=" + std::to_string(c.next_ms) + "/" +
                                        std::to_string(c.previous_ms) + "\n"),
                      std::string::npos)
                << label;
        } else {
            EXPECT_EQ(q.held(), 3u) << label;
            EXPECT_EQ(trace.text().find("timer reset"), std::string::npos) << label;
        }
    }
}

// Once releasing has begun, the 46000 ms step from 4000 to 50000 clears nothing. The cursor is 1
// because one push has followed the one that began releasing, and nothing has been popped.
TEST(AvSyncQueue, JumpsWhileReleasingAreAccepted) {
    av_syncqueue q;
    prepare_for_open(q, 3000);
    ASSERT_EQ(q.push(video_at(1000), 3), 0);
    ASSERT_EQ(q.push(video_at(4000), 3), 1);
    EXPECT_EQ(q.push(video_at(50000), 3), 1);
    EXPECT_EQ(q.held(), 3u);
    EXPECT_EQ(q.cursor(), 1);
}

// The first DTS counts as stamp 0. Taken as unsigned it would be close to 2^32, and the next one,
// 30, would look like a jump back far beyond 8000 ms and empty the queue. The held count is
// compared after each video push so that a loss shows at the DTS where it happened.
TEST(AvSyncQueue, NegativeFirstDtsDoesNotResetThePreRoll) {
    // B-frames: the first DTS lies 10 ms before zero, the PTS 80 ms after the DTS.
    av_syncqueue q;
    prepare_for_open(q, 3000);
    int id = 0;
    size_t pushed = 0;
    int dts = -10;
    int audio_ms = 0;
    for (; !q.started(); dts += 40) {
        for (; audio_ms <= dts; audio_ms += 23) {
            EXPECT_EQ(q.push(audio_at(audio_ms, id++), 3), 0);
            ++pushed;
        }
        const int result = q.push(video_at(dts, id++, dts + 80), 3);
        ++pushed;
        EXPECT_EQ(result, q.started() ? 1 : 0) << dts;
        ASSERT_EQ(q.held(), pushed) << "frames lost at DTS " << dts;
    }
    EXPECT_EQ(dts - 40, 3030);  // the first DTS at or beyond base 0 + 3000
    EXPECT_EQ(q.stream(av_syncqueue::video).base_time, 0u);
    EXPECT_TRUE(q.stream(av_syncqueue::video).dts_mode);
    EXPECT_EQ(q.threshold_time(), 0u);
    media_frame* first_video = nullptr;
    // pop_held hands out frames without needing an earned release, so the loop empties the queue.
    // The first video frame is kept aside by the continue and freed at the end; the others are
    // freed here.
    while (media_frame* f = q.pop_held()) {
        if (f->media_type == video_type && first_video == nullptr) {
            first_video = f;
            continue;
        }
        free_queued_frame(f);
    }
    ASSERT_NE(first_video, nullptr);
    // Only the ordering stamp is raised to 0. The frame itself keeps its signed DTS of -900 ticks
    // for whoever receives it.
    EXPECT_EQ(first_video->dts, -10 * 90);
    free_queued_frame(first_video);
}

// A stream whose frames carry no DTS has to be ordered by PTS instead. Sixteen zeros leave the
// question open, the seventeenth switches the mode, and one nonzero DTS up to that point settles
// it for DTS; later zeros then change nothing.
TEST(AvSyncQueue, ZeroDtsDecidesTheVideoMode) {
    struct Case {
        const char* name;
        int nonzero_at;  // index of the one frame with a DTS, -1: none
        int frames;
        bool dts_mode_after;
    };
    const Case cases[] = {
        {"16 zero DTS keep DTS mode", -1, 16, true},
        {"17 zero DTS switch to PTS", -1, 17, false},
        {"a DTS first keeps DTS mode", 0, 30, true},
        {"a DTS fifth keeps DTS mode", 4, 30, true},
        {"a DTS seventeenth keeps DTS mode", 16, 30, true},
    };
    for (const auto& c : cases) {
        testing::trace_capture trace(3);
        av_syncqueue q;
        prepare_for_open(q, 3000);
        for (int i = 0; i < c.frames; ++i) {
            // The added 1 keeps the DTS nonzero when the chosen frame is the first, at index 0.
            // The last PTS is 29 * 40 = 1160 ms, below the 3000 ms threshold, so each push is
            // expected to return 0.
            const int dts_ms = i == c.nonzero_at ? 40 * i + 1 : 0;
            media_frame* f = new_frame(video_type, 90, int64_t{40} * i * 90, int64_t{dts_ms} * 90, i);
            ASSERT_EQ(q.push(f, 3), 0) << c.name;
        }
        EXPECT_EQ(q.stream(av_syncqueue::video).dts_mode, c.dts_mode_after) << c.name;
        // The counter holds the number of zeros seen while the mode is undecided and becomes -1
        // once it is settled either way.
        EXPECT_EQ(q.stream(av_syncqueue::video).zero_dts_count, c.nonzero_at < 0 && c.frames < 17 ? c.frames : -1)
            << c.name;
        EXPECT_EQ(trace.text().find("av_syncqueue[0]::change to PTS mode\n") != std::string::npos, !c.dts_mode_after)
            << c.name;
    }
}

// The negative result tells the producer why a frame was refused, but the frame has been freed
// already, so it must not be used or freed after the call. One queue serves all the cases, and the
// checks after the loop show that none of them set a base or counted a zero DTS.
TEST(AvSyncQueue, RefusedFramesAreFreedAndChangeNothing) {
    struct Case {
        const char* name;
        int media_type;
        uint32_t timescale;
        int result;
    };
    const Case cases[] = {
        {"timescale 0", video_type, 0, -1},
        {"media type 3", 3, 90, -2},
        {"media type 0", 0, 90, -2},
    };
    av_syncqueue q;
    prepare_for_open(q, 3000);
    EXPECT_EQ(q.push(nullptr, 3), -1);
    for (const auto& c : cases) {
        media_frame* f = new_frame(c.media_type, c.timescale, 90000, 90000, 0);
        f->extra = std::malloc(16);  // freed with the frame (the leak checker watches)
        EXPECT_EQ(q.push(f, 3), c.result) << c.name;
    }
    EXPECT_EQ(q.held(), 0u);
    EXPECT_EQ(q.stream(av_syncqueue::video).base_time, no_stamp);
    EXPECT_EQ(q.stream(av_syncqueue::video).zero_dts_count, 0);
}

// 3001 frames a millisecond apart meet a cap of 2560, so 441 of the oldest go and stamp 441
// becomes the head. The push at 3001 drops that one as well and earns no release, since one frame
// has already left. The audio push then earns one, and video 442 comes out.
TEST(AvSyncQueue, CapOverflowDropsTheOldestAndAddsNoCredit) {
    av_syncqueue q;
    prepare_for_open(q, 3000);
    int id = 0;
    for (int ms = 0; ms < 3000; ++ms) {
        ASSERT_EQ(q.push(video_at(ms, id++), 3), 0);
    }
    ASSERT_EQ(q.push(video_at(3000, id++), 3), 1);
    EXPECT_EQ(q.held(av_syncqueue::video), 2560u);
    EXPECT_EQ(oldest_stamp(q, av_syncqueue::video), 3000u - 2559u);

    EXPECT_EQ(q.push(video_at(3001, id++), 3), 1);
    EXPECT_EQ(q.held(av_syncqueue::video), 2560u);
    EXPECT_EQ(q.pop(), nullptr);  // the overflowing push released nothing

    EXPECT_EQ(q.push(audio_at(3001, id++), 3), 1);  // audio is below its cap: one credit
    media_frame* f = q.pop();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->media_type, video_type);
    EXPECT_EQ(stamp_ms(f->dts, f->timescale), 3000u - 2558u);
    free_queued_frame(f);
    EXPECT_EQ(q.pop(), nullptr);
}

// After a clear the queue is in its pre-roll again, so the push at 100 returns 0 although
// releasing had begun before. The thresholds survive both calls, so the queue can be used again
// without preparing it anew.
TEST(AvSyncQueue, ResetAndClearReturnToThePreRollKeepingThresholds) {
    av_syncqueue q;
    prepare_for_open(q, 3000);
    ASSERT_EQ(q.push(video_at(0), 3), 0);
    ASSERT_EQ(q.push(video_at(3000), 3), 1);
    ASSERT_EQ(q.push(audio_at(3000), 3), 1);
    q.clear();  // frees the three frames
    EXPECT_FALSE(q.started());
    EXPECT_EQ(q.held(), 0u);
    EXPECT_EQ(q.stream(av_syncqueue::video).base_time, no_stamp);
    EXPECT_EQ(q.stream(av_syncqueue::audio).threshold, 5000u);

    ASSERT_EQ(q.push(video_at(100), 3), 0);
    // Emptying the queue first leaves only the stream's state for reset to deal with. The nonzero
    // DTS at 100 had settled the DTS question, so the zero count checked below shows that it is
    // open again.
    media_frame* f = q.pop_held();
    free_queued_frame(f);
    q.reset();
    EXPECT_EQ(q.stream(av_syncqueue::video).base_time, no_stamp);
    EXPECT_EQ(q.stream(av_syncqueue::video).threshold, 3000u);
    EXPECT_TRUE(q.stream(av_syncqueue::video).dts_mode);
    EXPECT_EQ(q.stream(av_syncqueue::video).zero_dts_count, 0);
    EXPECT_EQ(q.stream(av_syncqueue::video).previous_stamp, 0u);
}

// ------------------------------------------------------------------------------------------------
// The handle, driven through the exports and the producers' push.

struct delivery {
    // A flat copy made during the callback, so the checks made later do not touch the frame. The
    // info words are filled for audio only and data_null is set for video only; otherwise they
    // stay zero and false.
    int type;
    int length;
    int id;
    uint32_t stamp;  // the ordering stamp: audio PTS, video DTS
    zorv_word info[AUDIO_FRAME_INFO_WORDS];
    bool data_null;
};

// Collects what the worker thread delivers. Only the list of deliveries is guarded by the mutex,
// so before_each has to be set before the first frame is pushed and must do its own locking for
// whatever it shares.
class recorder {
public:
    static int callback(int type, void* user, int length, void* data, void* info) {
        auto* self = static_cast<recorder*>(user);
        self->on_frame(type, length, data, info);
        return 12345;  // ignored
    }

    void on_frame(int type, int length, void* data, void* info) {
        // Runs before the lock is taken. A hook that sleeps or waits therefore does not hold up a
        // test thread that is asking for the deliveries.
        if (before_each) {
            before_each();
        }
        delivery d{};
        d.type = type;
        d.length = length;
        // The two kinds arrive in different forms. For video, info is the whole frame and data is
        // null; for audio, data points at the encoded bytes and info at an array of words, one of
        // which is the stamp.
        if (type == MEDIA_CALLBACK_ENCODED_VIDEO) {
            const auto* f = static_cast<const media_frame*>(info);
            d.id = f->sequence;
            d.stamp = stamp_ms(f->dts, f->timescale);
            d.data_null = data == nullptr;
        } else {
            std::memcpy(d.info, info, sizeof d.info);
            std::memcpy(&d.id, data, sizeof d.id);  // the frame's bytes behind its headroom
            d.stamp = static_cast<uint32_t>(d.info[AUDIO_FRAME_INFO_STAMP_MS]);
        }
        std::lock_guard<std::mutex> hold(mutex_);
        got_.push_back(d);
        changed_.notify_all();
    }

    // Waits for n deliveries, with a deadline that only a fault can reach.
    bool wait_for_count(size_t n) {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate is tested before waiting, so deliveries made before the call count too.
        // False means that the 30 s passed first.
        return changed_.wait_for(hold, 30s, [&] { return got_.size() >= n; });
    }

    std::vector<delivery> got() {
        // Returns a copy, so the caller can walk through it without the lock while the worker may
        // still be adding deliveries.
        std::lock_guard<std::mutex> hold(mutex_);
        return got_;
    }

    std::function<void()> before_each;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<delivery> got_;
};

struct pushed_frames {
    // Ids and stamps are parallel lists, one entry per frame in push order, which is the order the
    // deliveries of each stream are compared with.
    std::vector<int> audio_ids, video_ids;
    std::vector<uint32_t> audio_stamps, video_stamps;
    size_t size() const { return audio_ids.size() + video_ids.size(); }
};

// Audio every 23 ms and video every 40 ms over [from, to), in time order.
pushed_frames push_av(synqueue* q, int from, int to, int& id) {
    pushed_frames p;
    // Audio up to a video frame's time is pushed before that frame. At equal stamps audio thus
    // enters first, and a delivery with video first shows that the queue ordered them and did not
    // just pass them on.
    int a = from;
    for (int v = from; v < to; v += 40) {
        for (; a <= v && a < to; a += 23) {
            p.audio_ids.push_back(id);
            p.audio_stamps.push_back(static_cast<uint32_t>(a));
            synqueue_push(q, audio_at(a, id++));
        }
        p.video_ids.push_back(id);
        p.video_stamps.push_back(static_cast<uint32_t>(v));
        synqueue_push(q, video_at(v, id++));
    }
    return p;
}

// Each stream's frames in push order, each exactly once, and the two merged by stamp with video
// first on equal stamps (every stamp here lies within the max A/V difference of the other stream).
void expect_complete_and_in_order(const std::vector<delivery>& got, const pushed_frames& pushed) {
    std::vector<int> audio, video;
    std::vector<uint32_t> audio_stamps, video_stamps;
    // Splits the deliveries by type and checks the merge in the same pass. Stamps may not fall
    // from one delivery to the next, and at equal stamps audio directly before video is an error.
    // The comparisons below then find lost, repeated or swapped frames within a stream.
    for (size_t i = 0; i < got.size(); ++i) {
        const delivery& d = got[i];
        const bool is_audio = d.type == MEDIA_CALLBACK_ENCODED_AUDIO;
        (is_audio ? audio : video).push_back(d.id);
        (is_audio ? audio_stamps : video_stamps).push_back(d.stamp);
        if (i > 0) {
            const delivery& before = got[i - 1];
            EXPECT_LE(before.stamp, d.stamp) << "delivery " << i;
            if (before.stamp == d.stamp) {
                EXPECT_FALSE(before.type == MEDIA_CALLBACK_ENCODED_AUDIO && d.type == MEDIA_CALLBACK_ENCODED_VIDEO)
                    << "audio before video at " << d.stamp;
            }
        }
    }
    EXPECT_EQ(audio, pushed.audio_ids);
    EXPECT_EQ(video, pushed.video_ids);
    EXPECT_EQ(audio_stamps, pushed.audio_stamps);  // the stamp word of each audio_frame_info
    EXPECT_EQ(video_stamps, pushed.video_stamps);
}

// The 204 frames before 3000 and the video at 3000 earn no release, while the 65 after them earn
// one each. So 65 deliveries come from the pushes alone, and the flush has to account for the
// other 205.
TEST(Synqueue, DeliversOneFramePerPushOnceReleasingAndFlushDeliversTheTail) {
    recorder rec;
    synqueue* q = zorv_open_synqueue(3000, &recorder::callback, &rec);
    ASSERT_NE(q, nullptr);
    int id = 0;
    const pushed_frames preroll = push_av(q, 0, 3000, id);  // video 0..2960, audio 0..2990: all held
    pushed_frames all = preroll;
    ASSERT_EQ(synqueue_push(q, video_at(3000, id)), 1);  // begins releasing
    all.video_ids.push_back(id++);
    all.video_stamps.push_back(3000);
    const pushed_frames after = push_av(q, 3040, 4000, id);
    all.audio_ids.insert(all.audio_ids.end(), after.audio_ids.begin(), after.audio_ids.end());
    all.audio_stamps.insert(all.audio_stamps.end(), after.audio_stamps.begin(), after.audio_stamps.end());
    all.video_ids.insert(all.video_ids.end(), after.video_ids.begin(), after.video_ids.end());
    all.video_stamps.insert(all.video_stamps.end(), after.video_stamps.begin(), after.video_stamps.end());

    // The wait must come before the flush. Frames that were released but not yet delivered could
    // otherwise be counted by the flush, and the number of the tail would change from run to run.
    ASSERT_TRUE(rec.wait_for_count(after.size()));
    const int rest = zorv_flush_synqueue(q);  // the released ones were delivered, the rest is the tail
    EXPECT_EQ(rest, static_cast<int>(all.size() - after.size()));
    const std::vector<delivery> got = rec.got();
    ASSERT_EQ(got.size(), all.size());
    expect_complete_and_in_order(got, all);
    for (const delivery& d : got) {
        if (d.type == MEDIA_CALLBACK_ENCODED_AUDIO) {
            EXPECT_EQ(d.length, 4);
            // The zeros come from the frame, whose audio details new_frame leaves unset.
            EXPECT_EQ(d.info[AUDIO_FRAME_INFO_CHANNELS], 0);
            EXPECT_EQ(d.info[AUDIO_FRAME_INFO_SAMPLE_RATE], 0);
            EXPECT_EQ(d.info[AUDIO_FRAME_INFO_RESERVED], 1);
            EXPECT_EQ(d.info[AUDIO_FRAME_INFO_DURATION_MS], 0);
            EXPECT_EQ(d.info[AUDIO_FRAME_INFO_SPARE], 0);
        } else {
            EXPECT_EQ(d.type, MEDIA_CALLBACK_ENCODED_VIDEO);
            EXPECT_EQ(d.length, 0);
            EXPECT_TRUE(d.data_null);
        }
    }
    EXPECT_EQ(zorv_flush_synqueue(q), 0);
    zorv_stop_synqueue(q);
}

// A flush does not need the threshold to be reached. The stamps stay below 2000, so nothing has
// been released before it, and the count it returns is the full number of frames pushed.
TEST(Synqueue, FlushDuringThePreRollDeliversEveryFrameInOrder) {
    recorder rec;
    synqueue* q = zorv_open_synqueue(3000, &recorder::callback, &rec);
    ASSERT_NE(q, nullptr);
    int id = 0;
    const pushed_frames pushed = push_av(q, 0, 2000, id);
    EXPECT_EQ(zorv_flush_synqueue(q), static_cast<int>(pushed.size()));
    const std::vector<delivery> got = rec.got();  // flush returns after the last callback
    ASSERT_EQ(got.size(), pushed.size());
    expect_complete_and_in_order(got, pushed);
    zorv_stop_synqueue(q);
    EXPECT_EQ(zorv_flush_synqueue(nullptr), -1);
}

// A flush waits for the last callback to return, so one called from inside a callback would wait
// for itself. It is refused with -2, and the outer flush still delivers the single frame and
// returns 1.
TEST(Synqueue, FlushFromTheCallbackIsRefused) {
    struct context {
        recorder rec;
        synqueue* q = nullptr;
        std::atomic<int> result{0};
    } ctx;
    // Set before the handle exists but run only after a push, by which time ctx.q has been
    // assigned. The result is atomic because the hook runs on the worker's thread.
    ctx.rec.before_each = [&ctx] { ctx.result = zorv_flush_synqueue(ctx.q); };
    ctx.q = zorv_open_synqueue(3000, &recorder::callback, &ctx.rec);
    ASSERT_NE(ctx.q, nullptr);
    synqueue_push(ctx.q, video_at(0));
    EXPECT_EQ(zorv_flush_synqueue(ctx.q), 1);
    EXPECT_EQ(ctx.result.load(), -2);
    zorv_stop_synqueue(ctx.q);
}

// Stopping differs from flushing: the held frames are discarded without a callback. A producer
// that wants its tail delivered has to flush before it stops.
TEST(Synqueue, StopWithFramesQueuedFreesThemAndDeliversNone) {
    recorder rec;
    synqueue* q = zorv_open_synqueue(3000, &recorder::callback, &rec);
    ASSERT_NE(q, nullptr);
    int id = 0;
    push_av(q, 0, 2000, id);
    zorv_stop_synqueue(q);  // the leak checker sees every frame freed
    EXPECT_TRUE(rec.got().empty());
    zorv_stop_synqueue(nullptr);
}

// With a threshold of 0 the first video frame begins releasing and the second earns the one
// callback. Waiting for entered makes sure that the stop meets a running callback; finished can
// then be true only if the stop waited through the 20 ms sleep.
TEST(Synqueue, StopJoinsACallbackInProgress) {
    std::atomic<bool> entered{false}, finished{false};
    recorder rec;
    rec.before_each = [&] {
        entered = true;
        std::this_thread::sleep_for(20ms);
        finished = true;
    };
    synqueue* q = zorv_open_synqueue(0, &recorder::callback, &rec);  // video releases at once
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(synqueue_push(q, video_at(1000)), 1);
    ASSERT_EQ(synqueue_push(q, video_at(1040)), 1);
    ASSERT_TRUE(eventually([&] { return entered.load(); }, 30000));
    zorv_stop_synqueue(q);
    EXPECT_TRUE(finished);
}

// Shows that a callback which takes long does not block the producers. The first callback waits
// until both of them are done, and both wait at frame 100 until that callback has begun, so the
// overlap is forced and does not depend on timing.
TEST(Synqueue, TwoProducersAndASlowCallback) {
    struct shared_state {
        recorder rec;
        std::mutex m;
        std::condition_variable cv;
        bool callback_entered = false;
        int producers_done = 0;
        int producers_that_saw_the_callback = 0;
        bool producers_finished_during_callback = false;
    } s;
    bool first = true;
    s.rec.before_each = [&] {
        if (first) {  // the worker's thread only
            first = false;
            // The wait below gives up s.m while it sleeps, so the producers can take the same
            // mutex to see callback_entered and to report that they are done.
            std::unique_lock<std::mutex> hold(s.m);
            s.callback_entered = true;
            s.cv.notify_all();
            // Producers that the callback blocked would never get here.
            s.producers_finished_during_callback = s.cv.wait_for(hold, 30s, [&] { return s.producers_done == 2; });
        } else {
            std::this_thread::sleep_for(100us);
        }
    };
    synqueue* q = zorv_open_synqueue(3000, &recorder::callback, &s.rec);
    ASSERT_NE(q, nullptr);

    constexpr int video_frames = 250, audio_frames = 430;  // 10 s each
    auto produce = [&](int media_type, int frames, int step) {
        for (int i = 0; i < frames; ++i) {
            // Video reaches 4000 ms here, well past its 3000 ms threshold, so some releases have
            // been earned. Audio is only at 2300 ms, and if it gets here first it waits for video
            // to bring the first callback about.
            if (i == 100) {  // video has begun releasing by now: wait until a callback runs
                std::unique_lock<std::mutex> hold(s.m);
                s.producers_that_saw_the_callback += s.cv.wait_for(hold, 30s, [&] { return s.callback_entered; });
            }
            // The id carries the media type in its thousands: audio 1000 to 1429, video 2000 to
            // 2249. The check at the end can so follow each stream by itself.
            const int id = media_type * 1000 + i;
            synqueue_push(q, media_type == audio_type ? audio_at(i * step, id) : video_at(i * step, id));
        }
        std::lock_guard<std::mutex> hold(s.m);
        ++s.producers_done;
        s.cv.notify_all();
    };
    std::thread video_producer(produce, video_type, video_frames, 40);
    std::thread audio_producer(produce, audio_type, audio_frames, 23);
    video_producer.join();
    audio_producer.join();
    // Both producers have been joined, so no push can follow the flush and it delivers the
    // complete tail. It has to find something, since the pre-roll depth stays in the queue until
    // then.
    const int flushed = zorv_flush_synqueue(q);
    zorv_stop_synqueue(q);

    EXPECT_EQ(s.producers_that_saw_the_callback, 2);
    EXPECT_TRUE(s.producers_finished_during_callback);
    const std::vector<delivery> got = s.rec.got();
    EXPECT_EQ(got.size(), static_cast<size_t>(video_frames + audio_frames));
    EXPECT_GT(flushed, 0);
    // Indexed by media type, 1 or 2, so element 0 is not used. No order between the two streams is
    // checked, because it depends on how the threads interleave.
    int next_id[3] = {0, 0, 0};
    for (const delivery& d : got) {
        const int media_type = d.type == MEDIA_CALLBACK_ENCODED_AUDIO ? audio_type : video_type;
        EXPECT_EQ(d.id, media_type * 1000 + next_id[media_type]++);  // each stream in push order
    }
}

}  // namespace
}  // namespace zorv
