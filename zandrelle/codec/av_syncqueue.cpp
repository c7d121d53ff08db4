/*
 * Buffers audio and video frames until one stream has built up its pre-roll, then hands them out
 * interleaved by millisecond stamp. Each stream has a deque with the newest frame at the front and
 * the oldest at the back. push takes ownership of a frame whatever it returns, and pop or pop_held
 * passes ownership to the caller. Once releasing has begun, cursor_ counts the frames pop may hand
 * out, so the pre-roll stays queued as a steady delay. Thresholds belong before the first push,
 * since they decide when releasing starts.
 */
#include "zandrelle/codec/av_syncqueue.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "zandrelle/base/trace.h"

namespace zorv {

namespace {

constexpr int queue_number = 0;               // every trace line names queue 0
constexpr int zero_dts_limit = 16;            // more frames than this with DTS 0: stamps from the PTS
constexpr uint32_t max_clock_jump = 8000;     // a larger jump before releasing is a restarted clock
constexpr uint32_t wrap_guard = 8388607;      // stamps this far past a start are taken as wrapped
constexpr uint32_t no_cap_threshold = 12000;  // streams with a longer pre-roll have no cap

uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

// The timescale is in ticks per millisecond and must not be 0, which push checks: 180000 ticks at
// 90 give 2000. Negative ticks give 0, and larger results keep their low 32 bits.
uint32_t stamp_ms(int64_t ticks, uint32_t timescale) {
    if (ticks < 0) {
        return 0;
    }
    return static_cast<uint32_t>(ticks / static_cast<int64_t>(timescale));
}

void free_queued_frame(media_frame* frame) {
    if (frame == nullptr) {
        return;
    }
    std::free(frame->extra);
    std::free(frame->payload);
    std::free(frame);
}

av_syncqueue::av_syncqueue() {
    streams_[audio].frames = &audio_frames_;
    streams_[video].frames = &video_frames_;
    enter_preroll();
}

av_syncqueue::~av_syncqueue() { clear(); }

// Restarts timing but keeps thresholds, caps and the A/V difference. Video starts in DTS mode and
// audio uses the PTS.
void av_syncqueue::enter_preroll() {
    started_ = false;
    threshold_time_ = no_stamp;
    for (int index : {audio, video}) {
        sync_stream& s = streams_[index];
        s.dts_mode = index == video;
        s.zero_dts_count = 0;
        s.previous_stamp = 0;
        s.base_time = no_stamp;
    }
}

// Forgets the queued pointers without freeing the frames, unlike clear(), so their memory must be
// owned elsewhere.
void av_syncqueue::reset() {
    audio_frames_.clear();
    video_frames_.clear();
    enter_preroll();
}

void av_syncqueue::clear() {
    for (auto* frames : {&audio_frames_, &video_frames_}) {
        for (media_frame* frame : *frames) {
            free_queued_frame(frame);
        }
        frames->clear();
    }
    enter_preroll();
}

void av_syncqueue::set_thresholds(uint32_t audio_threshold, uint32_t video_threshold) {
    streams_[audio].threshold = audio_threshold;
    streams_[video].threshold = video_threshold;
    for (sync_stream& s : streams_) {
        // A cap could discard the oldest frames while a long pre-roll is still filling. A later,
        // shorter threshold does not bring the cap back.
        if (s.threshold > no_cap_threshold) {
            s.cap = 0;
        }
    }
    const uint32_t larger = std::max(audio_threshold, video_threshold);
    // Adding 6000 rounds the division to the nearest 12000: a larger threshold of 5000 adds 3000,
    // and one of 6000 adds 13000.
    max_av_difference_ += ((larger + 6000) / 12000) * 10000 + 3000;
}

uint32_t av_syncqueue::stamp_of(int index, const media_frame& frame) const {
    return stamp_ms(streams_[index].dts_mode ? frame.dts : frame.pts, frame.timescale);
}

// A stream in DTS mode switches to the PTS for good when its first frames all carry DTS 0.
void av_syncqueue::decide_mode(sync_stream& s, const media_frame& frame, int trace_level) {
    // A count of -1 means the mode is settled. One nonzero DTS settles it on DTS, while the 17th
    // zero in a row from the start switches to the PTS.
    if (!s.dts_mode || s.zero_dts_count < 0) {
        return;
    }
    if (frame.dts != 0) {
        s.zero_dts_count = -1;
        return;
    }
    if (++s.zero_dts_count > zero_dts_limit) {
        s.dts_mode = false;
        s.zero_dts_count = -1;
        trace::line(trace_level, "av_syncqueue[%d]::change to PTS mode", queue_number);
    }
}

// Returns 1 once releasing has begun, 0 while frames are held or the frame was dropped, and a
// negative value for a refused frame. The caller must not touch the frame afterwards.
int av_syncqueue::push(media_frame* frame, int trace_level) {
    if (frame == nullptr) {
        return -1;
    }
    if (frame->timescale == 0) {
        free_queued_frame(frame);
        return -1;
    }
    int index;
    if (frame->media_type == 1) {
        index = audio;
    } else if (frame->media_type == 2) {
        index = video;
    } else {
        free_queued_frame(frame);
        return -2;
    }
    sync_stream& s = streams_[index];
    // The mode is decided before stamping, so the frame that triggers the switch already gets its
    // PTS.
    decide_mode(s, *frame, trace_level);
    const uint32_t stamp = stamp_of(index, *frame);
    if (s.base_time == no_stamp) {
        s.base_time = stamp;
        trace::line(trace_level, "av_syncqueue[%d][%d]::basetime=%u, by %s", queue_number, frame->media_type,
                    s.base_time, s.dts_mode ? "DTS" : "PTS");
    }
    // A failed push_front leaves the deque unchanged, so the frame is not queued and can be freed
    // here.
    try {
        s.frames->push_front(frame);
    } catch (const std::bad_alloc&) {
        free_queued_frame(frame);  // dropped, as by a timer reset
        return 0;
    }

    bool dropped = false;
    // With a nonzero cap at least two frames are queued here, so the one freed is not the one just
    // pushed.
    if (s.cap != 0 && s.frames->size() > s.cap) {
        free_queued_frame(take_oldest(index));
        dropped = true;
    }
    if (started_) {
        // One frame in allows one frame out. When the cap removed a frame the queue did not grow,
        // so the allowance stays as it is.
        if (!dropped) {
            ++cursor_;
        }
        return 1;
    }

    // Going from 1000 to 9500 is a jump of 8500 and restarts the pre-roll, discarding both streams
    // and this frame. Zero stamps are exempt, so leaving a run of zero DTS values for the PTS does
    // not count as a jump.
    if (stamp != 0 && s.previous_stamp != 0 && distance(stamp, s.previous_stamp) > max_clock_jump) {
        trace::line(trace_level, "av_syncqueue[%d]::timer reset, timer=%u/%u", queue_number, stamp,
                    s.previous_stamp);
        clear();
        return 0;
    }
    s.previous_stamp = stamp;
    const uint32_t release_at = s.base_time + s.threshold;
    // With a base of 1000 and a threshold of 3000, stamp 3999 is held and 4000 starts releasing.
    // Either stream can trigger this.
    if (stamp < release_at || stamp > release_at + wrap_guard) {
        return 0;
    }
    begin_releasing(trace_level);
    return 1;
}

void av_syncqueue::begin_releasing(int trace_level) {
    // Frames queued so far earn no allowance, so pop returns null until another push follows.
    cursor_ = 0;
    started_ = true;
    const uint32_t audio_base = streams_[audio].base_time;
    const uint32_t video_base = streams_[video].base_time;
    if (audio_base == no_stamp || video_base == no_stamp) {
        trace::line(trace_level, "av_syncqueue[%d]::sync fail", queue_number);
        return;
    }
    // With audio starting at 1000 and video at 1500, the threshold time is 1500 and audio before
    // it is dropped. When audio starts last, the earlier video is kept.
    threshold_time_ = std::max(audio_base, video_base);
    trace::line(trace_level, "av_syncqueue[%d]::pop frame begin, thresholdtime=%u, maxavdiff=%us", queue_number,
                threshold_time_, max_av_difference_ / 1000);
    if (threshold_time_ == video_base) {
        drop_early_audio();
    }
    trace::line(trace_level, "av_syncqueue[%d]::size=%zu/%zu", queue_number, audio_frames_.size(),
                video_frames_.size());
}

// Video began last (or together with audio): audio from before the threshold time goes.
void av_syncqueue::drop_early_audio() {
    while (!audio_frames_.empty()) {
        const media_frame* oldest = audio_frames_.back();
        const uint32_t a = stamp_ms(oldest->pts, oldest->timescale);
        // Frames are examined from the oldest, so the first one inside the window ends the
        // trimming.
        if (threshold_time_ <= a && a < threshold_time_ + wrap_guard) {
            return;
        }
        trace::line(trace::detail, "av_syncqueue[%d]::abort frame[%d] @ %u", queue_number, oldest->media_type, a);
        free_queued_frame(take_oldest(audio));
    }
}

// Audio goes first only when its head is older than the video head and less than the max A/V
// difference behind it; equal stamps release video first.
int av_syncqueue::next_stream() const {
    if (audio_frames_.empty()) {
        return video_frames_.empty() ? -1 : video;
    }
    if (video_frames_.empty()) {
        return audio;
    }
    const media_frame* a = audio_frames_.back();
    const uint32_t sa = stamp_ms(a->pts, a->timescale);
    const uint32_t sv = stamp_of(video, *video_frames_.back());
    // With a difference of 3000 and audio at 100, video at 140 lets audio go first, but video at
    // 5000 is released ahead of it.
    return sa < sv && sv < sa + max_av_difference_ ? audio : video;
}

// The stream must not be empty. cursor_ is left to the callers.
media_frame* av_syncqueue::take_oldest(int index) {
    std::deque<media_frame*>& frames = *streams_[index].frames;
    media_frame* frame = frames.back();
    frames.pop_back();
    return frame;
}

media_frame* av_syncqueue::pop() {
    if (!started_ || cursor_ < 1) {
        return nullptr;
    }
    const int index = next_stream();
    if (index < 0) {
        return nullptr;
    }
    --cursor_;
    return take_oldest(index);
}

// Drains frames regardless of the pre-roll and the allowance, including those pop holds back once
// pushing stops. The allowance is lowered only while positive, so it cannot go below 0.
media_frame* av_syncqueue::pop_held() {
    const int index = next_stream();
    if (index < 0) {
        return nullptr;
    }
    if (cursor_ > 0) {
        --cursor_;
    }
    return take_oldest(index);
}

void prepare_for_open(av_syncqueue& queue, unsigned threshold_ms) {
    // Audio waits 2000 ms longer than video. A threshold of 10001 gives audio 12001, which removes
    // the audio cap but leaves the video cap alone.
    queue.set_thresholds(threshold_ms + 2000, threshold_ms);
}

}  // namespace zorv
