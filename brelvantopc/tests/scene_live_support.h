// What the tests that publish a scene through the live engine share: the engine registered as the
// process's one engine for a test's scope, and its settings for a broadcast to a test's nginx.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/live_engine.h"
#include "platform/clock/clock.h"
#include "platform/text/wide_text.h"
#include "tests/support/nginx_rtmp.h"

namespace scene_live_support {

inline uint64_t qpc_ms() { return platform::GetQpcTime100ns() / 10000u; }

struct registered {
    explicit registered(CLiveEngine& e) { g_pLiveEngine.store(&e); }
    ~registered() { g_pLiveEngine.store(nullptr); }
    registered(const registered&) = delete;
    registered& operator=(const registered&) = delete;
};

// A broadcast of width x height to `stream` on the server, without a recording, a key picture a
// second.
inline void SetRtmpBroadcast(CLiveEngine& engine, zorv::testing::nginx_rtmp_server& server, const std::string& stream,
                             int width, int height, int videoBitRate, const std::string& saveFolder) {
    engine.m_bRecord = 0;
    engine.m_nWidth = width;
    engine.m_nHeight = height;
    engine.m_nVideoBitRate = videoBitRate;
    engine.m_nAudioBitRate = 128000;
    engine.m_nKeyInterval = 1;
    engine.m_strSaveFolder = platform::widen(saveFolder);
    engine.m_nTarget = LiveTargetRtmp;
    engine.m_strHost = L"127.0.0.1";
    engine.m_nPort = server.port();
    engine.m_nTube = 21;
    engine.m_strRtmpAddress = platform::widen(server.url(stream));
}

// The audio engine's stand-in: `blocks` blocks of 40 ms of silence, each handed to the engine when
// the clock reaches its stamp, from 50 ms after `start` on.
inline void FeedSilence(CLiveEngine& engine, uint64_t start, int blocks) {
    std::vector<int16_t> pcm(48000 / 25 * 2, 0);
    for (int k = 0; k < blocks; ++k) {
        const uint64_t stamp = 50 + static_cast<uint64_t>(k) * 40;
        while (qpc_ms() < start + stamp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        engine.EncodeAudioBlock(pcm.data(), static_cast<int>(pcm.size() * 2), static_cast<uint32_t>(stamp));
    }
}

}  // namespace scene_live_support
