// What a capture handle delivered to its callback: the blocks, their info words and when they came.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/support/audio_signal.h"
#include "zorv.h"

namespace zorv::testing {

struct audio_block {
    int type = 0;
    std::vector<int16_t> pcm;
    size_t bytes = 0;
    std::array<zorv_word, AUDIO_FRAME_INFO_WORDS> info{};
    std::chrono::steady_clock::time_point came;
};

class audio_block_log {
public:
    // Runs on the capture's thread after each block was kept, with its index.
    std::function<void(size_t)> after_block;

    static int keep(int type, void* user, int length, void* data, void* info) {
        auto* log = static_cast<audio_block_log*>(user);
        audio_block b;
        b.type = type;
        b.bytes = static_cast<size_t>(length);
        b.pcm.resize(b.bytes / 2);
        std::memcpy(b.pcm.data(), data, b.pcm.size() * 2);
        std::memcpy(b.info.data(), info, sizeof(zorv_word) * AUDIO_FRAME_INFO_WORDS);
        b.came = std::chrono::steady_clock::now();
        size_t index = 0;
        {
            std::lock_guard<std::mutex> hold(log->lock_);
            log->blocks_.push_back(std::move(b));
            index = log->blocks_.size() - 1;
        }
        log->changed_.notify_all();
        if (log->after_block) {
            log->after_block(index);
        }
        return 0;
    }

    // True once n blocks came within timeout_ms.
    bool wait_for(size_t n, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return blocks_.size() >= n; });
    }

    std::vector<audio_block> blocks() {
        std::lock_guard<std::mutex> hold(lock_);
        return blocks_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<audio_block> blocks_;
};

// Blocks [first, first + count) as one stretch of PCM.
inline std::vector<int16_t> joined(const std::vector<audio_block>& blocks, size_t first, size_t count) {
    std::vector<int16_t> pcm;
    for (size_t i = first; i < first + count && i < blocks.size(); ++i) {
        pcm.insert(pcm.end(), blocks[i].pcm.begin(), blocks[i].pcm.end());
    }
    return pcm;
}

// The level of a tone of hz in channel c of the PCM, in dB against `amplitude` of full scale.
inline double tone_level_db(const std::vector<int16_t>& pcm, unsigned channels, unsigned c, double hz, unsigned rate,
                            double amplitude) {
    const auto x = channel_of(pcm, channels, c, 0, pcm.size() / channels);
    return decibels(tone_amplitude(x, hz, rate) / (amplitude * 32767.0));
}

// Rising zero crossings per second of channel c.
inline double crossings_per_second(const std::vector<int16_t>& pcm, unsigned channels, unsigned c, unsigned rate) {
    const auto x = channel_of(pcm, channels, c, 0, pcm.size() / channels);
    return rising_zero_crossings(x) * static_cast<double>(rate) / static_cast<double>(x.size());
}

}  // namespace zorv::testing
