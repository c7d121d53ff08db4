// The ordering state of the synchronising queue: one double-ended queue of encoded frames per
// stream (newest at the front, oldest at the back), a pre-roll that holds frames back until a stream
// spans its threshold, and a pop rule that releases one frame per accepted push, choosing between the
// oldest audio and the oldest video frame by their stamps. Not locked: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "zorv.h"

namespace zorv {

// Stamps are unsigned 32-bit milliseconds, compared unsigned; all ones means "none yet".
inline constexpr uint32_t no_stamp = 0xFFFFFFFFu;

// ticks / timescale as a signed 64-bit division, of which the low 32 bits count. A negative tick
// count (an encoder's first DTS ahead of its first PTS) counts as 0, so that it cannot read as a
// stamp near 2^32. The timescale must not be 0.
uint32_t stamp_ms(int64_t ticks, uint32_t timescale);

// Frees a frame the queue owns: its extra block, its payload block and the record. Null is ignored.
void free_queued_frame(media_frame* frame);

// One stream's ordering state.
struct sync_stream {
    bool dts_mode = false;        // stamps from the DTS (true) or the PTS (false)
    int zero_dts_count = 0;       // frames seen with DTS 0 while the mode is undecided; -1 once decided
    uint32_t threshold = 3000;    // pre-roll span: releasing begins at base_time + threshold
    uint32_t cap = 2560;          // most frames held; 0: no cap
    uint32_t previous_stamp = 0;  // stamp of the last frame before releasing began
    uint32_t base_time = no_stamp;  // stamp of the stream's first frame
    std::deque<media_frame*>* frames = nullptr;  // the stream's queue, owned by the av_syncqueue
};

class av_syncqueue {
public:
    enum stream_index : int { audio = 0, video = 1 };

    // Both queues empty, no credit, max A/V difference 32767 ms, the pre-roll state; every stream's
    // threshold 3000 ms and cap 2560 frames.
    av_syncqueue();
    ~av_syncqueue();  // frees every frame still held
    av_syncqueue(const av_syncqueue&) = delete;
    av_syncqueue& operator=(const av_syncqueue&) = delete;

    // Queues a frame; the queue owns it from the call on, whatever the result. 1 accepted while
    // releasing, 0 held (pre-roll) or dropped (timer reset), -1 null frame or timescale 0, -2 media
    // type neither 1 nor 2; refused frames are freed at once. Trace lines at trace_level.
    int push(media_frame* frame, int trace_level);

    // The next frame by the pop rule when releasing has begun and a credit is left, else null. The
    // caller owns the frame.
    media_frame* pop();

    // The next frame by the pop rule whatever the credit, also during the pre-roll; null when
    // nothing is held. Takes a credit when one is left. The caller owns the frame.
    media_frame* pop_held();

    // The pre-roll state with both queues emptied; reset does not free the frames (use it on empty
    // queues only), clear frees them.
    void reset();
    void clear();

    // New pre-roll thresholds; a stream whose threshold exceeds 12000 ms loses its cap, and the max
    // A/V difference grows with the larger threshold.
    void set_thresholds(uint32_t audio_threshold, uint32_t video_threshold);

    const sync_stream& stream(int index) const { return streams_[index]; }
    size_t held(int index) const { return streams_[index].frames->size(); }
    size_t held() const { return audio_frames_.size() + video_frames_.size(); }
    int cursor() const { return cursor_; }
    bool started() const { return started_; }
    uint32_t threshold_time() const { return threshold_time_; }
    uint32_t max_av_difference() const { return max_av_difference_; }

private:
    void enter_preroll();
    uint32_t stamp_of(int index, const media_frame& frame) const;
    void decide_mode(sync_stream& s, const media_frame& frame, int trace_level);
    void begin_releasing(int trace_level);
    void drop_early_audio();
    int next_stream() const;  // the stream the pop rule chooses, -1 when both are empty
    media_frame* take_oldest(int index);

    std::deque<media_frame*> audio_frames_;
    std::deque<media_frame*> video_frames_;
    sync_stream streams_[2];
    int cursor_ = 0;  // release credit
    bool started_ = false;
    uint32_t threshold_time_ = no_stamp;
    uint32_t max_av_difference_ = 32767;
};

// Sets a new queue up as zorv_open_synqueue does for a threshold: audio pre-roll threshold + 2000 ms,
// video threshold ms, video stamps from the DTS.
void prepare_for_open(av_syncqueue& queue, unsigned threshold_ms);

}  // namespace zorv
