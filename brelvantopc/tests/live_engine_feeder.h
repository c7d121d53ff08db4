// Stand-ins of the scene and audio threads for the live engine's tests and benchmark: one thread
// hands moving YUY2 pictures to EncodeVideoFrame every 40 ms, the other a tone in 40 ms PCM blocks
// to EncodeAudioBlock, both stamped by one millisecond clock (the sound starts just after the first
// picture: the queue drops sound from before it). One picture is a white flash and the block of its
// capture time carries a click at that very millisecond. The sound begins 50 ms after the first
// picture, so that even the AAC codec's priming frame (stamped up to 46 ms early) is not older.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "brelvantopc/core/live_engine.h"
#include "platform/clock/clock.h"

namespace brelvantopc::testing {

struct feed_plan {
    int width = 320;
    int height = 240;
    int sample_rate = 48000;
    int channels = 2;
    int pictures = 100;
    bool real_time = true;  // paced by the clock; otherwise as fast as the engine takes them
    int flash_picture = -1;
    bool until_refused = false;  // ends at the first refused picture; `pictures` only bounds the run
};

struct feed_result {
    int pictures = 0;       // handed in and taken (result 0 or more)
    int audio_blocks = 0;   // handed in and taken
    int64_t samples = 0;    // sample frames in the blocks taken
    int refused = 0;        // calls with a negative result
    int64_t first_stamp = 0;
    int64_t flash_stamp = -1;
    std::vector<int64_t> handover_ms;  // monotonic ms at each picture's hand-over
};

inline void fill_yuy2(av_picture* p, int index, bool flash) {
    const int w = p->width;
    const int bar = (index * 8) % w;
    for (int y = 0; y < p->height; ++y) {
        uint8_t* row = p->planes[0] + static_cast<ptrdiff_t>(y) * p->strides[0];
        for (int x = 0; x < w; ++x) {
            const bool lit = flash || (x >= bar && x < bar + 16) || ((y + index * 2) % 64 < 2);
            row[2 * x] = lit ? 235 : static_cast<uint8_t>(40 + (x + y) % 32);
            row[2 * x + 1] = 128;
        }
    }
}

// Runs both threads to the end of the plan and returns what the engine took.
inline feed_result feed(CLiveEngine& engine, const feed_plan& plan) {
    feed_result r;
    const int64_t t0 = static_cast<int64_t>(platform::monotonic_ms());
    r.first_stamp = t0;
    std::atomic<int64_t> video_reached{-1};  // stamp of the last picture handed in
    std::atomic<int> refused{0};
    std::atomic<int> handed{plan.pictures};  // pictures handed in, known once the video thread ends
    const int frame_ms = 40;
    const int sound_delay_ms = 50;
    const auto pace = [&](int64_t stamp) {
        if (plan.real_time) {
            const int64_t wait = stamp - static_cast<int64_t>(platform::monotonic_ms());
            if (wait > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            }
        }
    };
    std::thread video([&] {
        av_picture* p = create_av_picture(plan.width, plan.height, ZORV_FOURCC('Y', 'U', 'Y', '2'));
        for (int i = 0; i < plan.pictures; ++i) {
            const int64_t stamp = t0 + static_cast<int64_t>(i) * frame_ms;
            pace(stamp);
            fill_yuy2(p, i, i == plan.flash_picture);
            if (i == plan.flash_picture) {
                r.flash_stamp = stamp;
            }
            r.handover_ms.push_back(static_cast<int64_t>(platform::monotonic_ms()));
            if (engine.EncodeVideoFrame(p, stamp) >= 0) {
                ++r.pictures;
            } else {
                ++refused;
                if (plan.until_refused) {
                    handed.store(i + 1);
                    break;
                }
            }
            video_reached.store(stamp);
        }
        video_reached.store(INT64_MAX);
        release_av_picture(p);
        std::free(p);
    });
    std::thread audio([&] {
        const int block_frames = plan.sample_rate * frame_ms / 1000;
        std::vector<int16_t> pcm(static_cast<size_t>(block_frames * plan.channels));
        int64_t n = 0;  // sample frames so far
        for (int k = 0; k < plan.pictures; ++k) {
            const int64_t stamp = t0 + sound_delay_ms + static_cast<int64_t>(k) * frame_ms;
            while (video_reached.load() < stamp - sound_delay_ms) {  // never ahead of the pictures
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (k >= handed.load()) {
                break;
            }
            pace(stamp);
            for (int i = 0; i < block_frames; ++i, ++n) {
                const double v = 0.2 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n) / plan.sample_rate);
                for (int c = 0; c < plan.channels; ++c) {
                    pcm[static_cast<size_t>(i * plan.channels + c)] = static_cast<int16_t>(v * 32767);
                }
            }
            if (plan.flash_picture >= 0) {
                const int64_t flash = t0 + static_cast<int64_t>(plan.flash_picture) * frame_ms;
                const int64_t at = (flash - stamp) * plan.sample_rate / 1000;
                for (int64_t i = at; i >= 0 && i < at + 48 && i < block_frames; ++i) {
                    for (int c = 0; c < plan.channels; ++c) {
                        pcm[static_cast<size_t>(i * plan.channels + c)] = 32000;
                    }
                }
            }
            const int bytes = static_cast<int>(pcm.size() * sizeof(int16_t));
            if (engine.EncodeAudioBlock(pcm.data(), bytes, static_cast<uint32_t>(stamp)) < 0) {
                ++refused;
            } else {
                ++r.audio_blocks;
                r.samples += block_frames;
            }
        }
    });
    video.join();
    audio.join();
    r.refused = refused.load();
    return r;
}

}  // namespace brelvantopc::testing
