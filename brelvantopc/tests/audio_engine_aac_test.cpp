// CAudioEngine through the live engine's AAC encoder, on a PulseAudio daemon of the test's own: a
// 440 Hz microphone (a tone played into a 44.1 kHz null sink whose monitor, remapped, is the
// microphone) and a 1 kHz loopback (a tone played into the 48 kHz null sink) at chosen gains; the
// gains change, the microphone is muted, the mix is driven past full scale, then the microphone,
// the sink and the daemon go away. The encoded AAC frames are written to an ADTS file that ffprobe
// reads and ffmpeg decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "brelvantopc/core/audio_engine.h"
#include "brelvantopc/tests/endpoint_names.h"
#include "brelvantopc/core/live_engine.h"
#include "brelvantopc/tests/live_engine_feeder.h"
#include "platform/text/wide_text.h"
#include "tests/support/audio_signal.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"
#include "tests/support/pulse_server.h"

using namespace zorv::testing;

// libpulse is not built for ThreadSanitizer, which cannot see its own synchronisation and reports
// races inside it.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libpulsecommon-16.1.so\nrace:libpulse.so.0\n";
}

namespace {

constexpr unsigned kRate = 44100;     // the microphone's rate, the lower one: the output's
constexpr size_t kGroupFrames = 1764;  // four 10 ms packets
constexpr int64_t kGroupMs = 40;
// 50 ms: a whole number of periods of both tones, so each one's level reads exactly.
constexpr size_t kLevelWindow = 2205;

struct registered {
    explicit registered(CLiveEngine& e) { g_pLiveEngine.store(&e); }
    ~registered() { g_pLiveEngine.store(nullptr); }
};

// Hands every block to the live engine and keeps a copy of what it handed.
class TeeEncoder final : public IAudioBlockSink {
public:
    explicit TeeEncoder(CLiveEngine* live) : live_(live) {}
    int EncodeAudioBlock(const void* pcm, int bytes, uint32_t stampMs) override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            const auto* samples = static_cast<const int16_t*>(pcm);
            pcm_.insert(pcm_.end(), samples, samples + bytes / 2);
            stamps_.push_back(stampMs);
        }
        const int result = live_.EncodeAudioBlock(pcm, bytes, stampMs);
        if (result < 0) refused_.fetch_add(1);
        return result;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock_);
        return stamps_.size();
    }
    std::vector<int16_t> Pcm() {
        std::lock_guard<std::mutex> hold(lock_);
        return pcm_;
    }
    std::vector<uint32_t> Stamps() {
        std::lock_guard<std::mutex> hold(lock_);
        return stamps_;
    }
    int Refused() const { return refused_.load(); }

private:
    LiveEngineAudioSink live_;
    std::mutex lock_;
    std::vector<int16_t> pcm_;
    std::vector<uint32_t> stamps_;
    std::atomic<int> refused_{0};
};

// The encoded AAC frames as the recording gets them: ADTS frames end to end, and their stamps.
struct AacCapture {
    std::mutex lock;
    std::vector<uint8_t> adts;
    std::vector<int64_t> stamps;
};

// The scene thread's stand-in: a picture every 40 ms stamped in ms since the start (the queue hands
// sound on only beside pictures).
class PictureFeeder {
public:
    PictureFeeder(CLiveEngine& live, platform::audio::audio_clock& clock, uint64_t startMs)
        : thread_([this, &live, &clock, startMs] {
              av_picture* picture = create_av_picture(320, 240, ZORV_FOURCC('Y', 'U', 'Y', '2'));
              for (int i = 0; !stop_.load(); ++i) {
                  while (clock.now_100ns() / 10'000 < startMs + static_cast<uint64_t>(i) * 40 && !stop_.load()) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  }
                  brelvantopc::testing::fill_yuy2(picture, i, false);
                  live.EncodeVideoFrame(picture, int64_t{i} * 40);
              }
              release_av_picture(picture);
              std::free(picture);
          }) {}
    ~PictureFeeder() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A gain setting, or a device taken away, at a time in ms since the start.
struct Change {
    const char* what;
    int64_t atMs;
    double mic;   // the microphone tone's expected level from here on (gain × level); < 0: not checked
    double loop;  // the loopback tone's
};

double LevelAt(const std::vector<int16_t>& stereo, size_t frame, double hz) {
    return tone_amplitude(channel_of(stereo, 2, 0, frame, kLevelWindow), hz, kRate) / 32767.0;
}

// The lag (frames) of `decoded` behind `sent` that matches them best (least mean square difference)
// around frame `at` of `sent`.
long BestLag(const std::vector<int16_t>& sent, const std::vector<int16_t>& decoded, size_t at) {
    const size_t half = kRate / 2;
    long best = 0;
    double bestError = 1e300;
    for (long lag = -2048; lag <= 8192; ++lag) {
        double error = 0;
        size_t count = 0;
        for (size_t f = at > half ? at - half : 0; f < at + half && f * 2 < sent.size(); f += 2) {
            const long d = static_cast<long>(f) + lag;
            if (d < 0 || static_cast<size_t>(d) * 2 >= decoded.size()) continue;
            const double difference = static_cast<double>(sent[f * 2]) - decoded[static_cast<size_t>(d) * 2];
            error += difference * difference;
            ++count;
        }
        if (count > half / 2 && error / static_cast<double>(count) < bestError) {
            bestError = error / static_cast<double>(count);
            best = lag;
        }
    }
    return best;
}

size_t LargestStep(const std::vector<int16_t>& stereo, size_t firstFrame, size_t frames) {
    int largest = 0;
    for (size_t f = firstFrame + 1; f < firstFrame + frames && (f + 1) * 2 <= stereo.size(); ++f) {
        for (size_t c = 0; c < 2; ++c) {
            largest = std::max(largest, std::abs(int{stereo[f * 2 + c]} - int{stereo[(f - 1) * 2 + c]}));
        }
    }
    return static_cast<size_t>(largest);
}

}  // namespace

TEST(AudioEngineAac, TonesAtGainTimesLevelThroughTheEncoderAndOnWhenDevicesAndTheServerVanish) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    auto server = std::make_unique<pulse_server>();
    ASSERT_TRUE(server->ready()) << server->log();
    const std::string micSinkModule =
        pulse_load_module({"module-null-sink", "sink_name=zorv_mic_sink", "rate=44100", "channels=1"});
    ASSERT_FALSE(micSinkModule.empty());
    const std::string micModule =
        pulse_load_module({"module-remap-source", "source_name=zorv_mic", "master=zorv_mic_sink.monitor"});
    ASSERT_FALSE(micModule.empty());
    // Players with room to spare, so that a loaded machine does not starve them.
    auto micPlayer = std::make_unique<tone_player>("zorv_mic_sink", 440.0, 0.5, 60.0, 200);
    ASSERT_TRUE(micPlayer->started());
    tone_player player(pulse_server::null_sink, 1000.0, 0.5, 60.0, 200);
    ASSERT_TRUE(player.started());

    auto system = platform::audio::make_pulse_endpoint_system();
    ASSERT_NE(system, nullptr);
    CAudioEngine engine(system);
    engine.ListEndpoints();
    engine.micGain = 0.8f;
    engine.spkGain = 0.5f;
    ASSERT_TRUE(engine.SelectDevices(NameOf(engine.micTable, L"zorv_mic"), NameOf(engine.spkTable, L"zorv_null")));
    const auto* format = engine.PrepareFormats();
    ASSERT_NE(format, nullptr);
    ASSERT_EQ(format->samples_per_sec, kRate);

    AacCapture aac;
    LiveEngineSeams seams;
    seams.writeWriter = [&aac](zorv_word* w) -> zorv_word {
        if (w[ZORV_WRITER_MEDIA] == 1) {
            std::lock_guard<std::mutex> hold(aac.lock);
            const auto* data = reinterpret_cast<const uint8_t*>(w[ZORV_WRITER_DATA]);
            aac.adts.insert(aac.adts.end(), data, data + w[ZORV_WRITER_LENGTH]);
            aac.stamps.push_back(static_cast<int64_t>(w[ZORV_WRITER_PTS_MS]));
        }
        return zorv_write_writer(w);
    };
    platform::window::target window;
    CLiveEngine live(window.id(), seams);
    registered reg(live);
    live.m_bRecord = 1;
    live.m_nWidth = 320;
    live.m_nHeight = 240;
    live.m_nVideoBitRate = 300000;
    live.m_nAudioBitRate = 128000;
    live.m_nAudioChannels = format->channels;
    live.m_nAudioSampleRate = static_cast<int32_t>(format->samples_per_sec);
    live.m_strSaveFolder = platform::widen(dir.path());
    ASSERT_EQ(live.Open(), 1) << platform::narrow(live.m_strLastError);
    ASSERT_EQ(live.GoLive(), 1);

    auto& clock = *system->clock();
    const uint64_t startMs = clock.now_100ns() / 10'000;
    const auto sinceStart = [&] { return static_cast<int64_t>(clock.now_100ns() / 10'000 - startMs); };
    TeeEncoder tee(&live);
    ASSERT_TRUE(engine.SetLiveEngine(&tee, startMs));
    std::vector<Change> changes;
    {
        PictureFeeder pictures(live, clock, startMs);
        ASSERT_TRUE(engine.Start());
        const auto after = [&](size_t blocks) {
            const size_t from = tee.Count();
            return eventually([&] { return tee.Count() >= from + blocks; }, 20000);
        };
        ASSERT_TRUE(after(1));
        changes.push_back({"a second after the first block", static_cast<int64_t>(tee.Stamps().front()) + 1000, 0.4, 0.25});
        ASSERT_TRUE(after(120));
        engine.micGain = 0.3f;
        changes.push_back({"microphone gain 0.3", sinceStart(), 0.15, 0.25});
        ASSERT_TRUE(after(50));
        engine.micGain = 0.0f;
        changes.push_back({"microphone muted", sinceStart(), 0.0, 0.25});
        ASSERT_TRUE(after(50));
        engine.micGain = 1.6f;
        engine.spkGain = 1.5f;
        changes.push_back({"past full scale", sinceStart(), -1, -1});  // 0.8 + 0.75
        ASSERT_TRUE(after(50));
        engine.micGain = 0.8f;
        engine.spkGain = 0.5f;
        changes.push_back({"gains back", sinceStart(), 0.4, 0.25});
        ASSERT_TRUE(after(50));
        ASSERT_TRUE(pulse_unload_module(micModule));
        changes.push_back({"microphone gone", sinceStart(), 0.0, 0.25});
        micPlayer.reset();
        // Its sink goes too, or the daemon would move the loopback onto it once the other sink went.
        ASSERT_TRUE(pulse_unload_module(micSinkModule));
        ASSERT_TRUE(after(40)) << "without the microphone";
        ASSERT_TRUE(pulse_unload_module(pulse_module_index("sink_name=zorv_null ")));
        changes.push_back({"sink gone", sinceStart(), 0.0, 0.0});
        ASSERT_TRUE(after(40)) << "without the sink";
        server.reset();
        changes.push_back({"server gone", sinceStart(), 0.0, 0.0});
        ASSERT_TRUE(after(40)) << "without the server";
        EXPECT_TRUE(engine.Stop());
    }
    ASSERT_EQ(live.Stop(), 1);
    ASSERT_TRUE(eventually([&] { return live.State() == LiveIdle; }, 60000));
    EXPECT_EQ(tee.Refused(), 0);

    const std::string path = dir.file("engine.aac");
    {
        std::lock_guard<std::mutex> hold(aac.lock);
        ASSERT_TRUE(write_file(path, aac.adts));
    }
    const Json::Value probe = ffprobe_json({"-show_entries", "stream=codec_name,channels,sample_rate"}, path);
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(probe["streams"][0]["codec_name"].asString(), "aac");
    EXPECT_EQ(probe["streams"][0]["channels"].asInt(), 2);
    EXPECT_EQ(probe["streams"][0]["sample_rate"].asString(), "44100");
    EXPECT_EQ(ffmpeg_decode_errors(path), "");
    std::string decodedBytes;
    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "s16le", "-ac", "2", "-"}, &decodedBytes), 0);
    std::vector<int16_t> decoded(decodedBytes.size() / 2);
    std::memcpy(decoded.data(), decodedBytes.data(), decoded.size() * 2);

    SCOPED_TRACE("microphone packets mixed " + std::to_string(engine.MicPacketsMixed()) + ", dropped " +
                 std::to_string(engine.MicPacketsDropped()));
    const auto sent = tee.Pcm();
    const auto stamps = tee.Stamps();
    ASSERT_GT(stamps.size(), 400u);
    // Steady stamps all along, the vanished devices included; the sound handed on is as long as the
    // time its stamps span, and the AAC as long as the sound handed on, each within a group.
    for (size_t i = 1; i < stamps.size(); ++i) {
        ASSERT_NEAR(static_cast<double>(stamps[i]) - stamps[i - 1], 40.0, 25.0) << "block " << i;
    }
    EXPECT_NEAR(static_cast<double>(stamps.back() - stamps.front()), kGroupMs * static_cast<double>(stamps.size() - 1),
                static_cast<double>(kGroupMs));
    const double decodedFrames = static_cast<double>(decoded.size() / 2);
    EXPECT_NEAR(decodedFrames, static_cast<double>(sent.size() / 2) + 1024, static_cast<double>(kGroupFrames))
        << "decoded frames against those handed over (and the encoder's priming frame)";
    {
        std::lock_guard<std::mutex> hold(aac.lock);
        // The encoder keeps its frames' stamps on the blocks' stamps by steps of at most 10 ms.
        const double frameMs = 1024.0 * 1000 / kRate;
        for (size_t i = 1; i < aac.stamps.size(); ++i) {
            ASSERT_NEAR(static_cast<double>(aac.stamps[i] - aac.stamps[i - 1]), frameMs, 10.5) << "AAC frame " << i << " at " << aac.stamps[i];
        }
        EXPECT_NEAR(static_cast<double>(aac.stamps.back() - aac.stamps.front()), frameMs * static_cast<double>(aac.stamps.size() - 1),
                    static_cast<double>(kGroupMs));
    }

    // The decoded sound lines up with the sound handed over (the lag found at the first gain change
    // holds to the last change).
    const auto groupOfTime = [&](int64_t ms) {
        size_t g = 0;
        while (g < stamps.size() && static_cast<int64_t>(stamps[g]) < ms) ++g;
        return g;
    };
    const long lag = BestLag(sent, decoded, groupOfTime(changes[1].atMs) * kGroupFrames);
    const long lateLag = BestLag(sent, decoded, groupOfTime(changes[5].atMs) * kGroupFrames);
    EXPECT_NEAR(static_cast<double>(lateLag), static_cast<double>(lag), static_cast<double>(kGroupFrames));

    // From one group after a change on, the groups show it, until 300 ms before the next change (the
    // sound mixed at a change was captured a little earlier). Silence holds in every group; a level
    // in the median and in three groups of four (a loaded machine starves the daemon's players now
    // and then), and no group keeps the level from before the change.
    for (size_t k = 0; k < changes.size(); ++k) {
        const Change& c = changes[k];
        SCOPED_TRACE(c.what);
        const int64_t until = k + 1 < changes.size() ? changes[k + 1].atMs - 300 : INT64_MAX;
        std::vector<double> micLevels, loopLevels;
        for (size_t g = groupOfTime(c.atMs + kGroupMs); g < stamps.size(); ++g) {
            if (static_cast<int64_t>(stamps[g]) + 50 > until) break;
            const long signedAt = static_cast<long>(g * kGroupFrames) + lag;
            if (signedAt < 0 || (static_cast<size_t>(signedAt) + kLevelWindow) * 2 > decoded.size()) continue;
            const auto at = static_cast<size_t>(signedAt);
            micLevels.push_back(LevelAt(decoded, at, 440.0));
            loopLevels.push_back(LevelAt(decoded, at, 1000.0));
            if (c.mic < 0) {
                // A wrapped sum jumps by nearly 65536; no two neighbours of a saturated one are that far apart.
                EXPECT_LE(LargestStep(sent, g * kGroupFrames, kGroupFrames), 40000u) << "saturated, not wrapped; group " << g;
                EXPECT_LE(LargestStep(decoded, at, kGroupFrames), 40000u) << "saturated, not wrapped; group " << g;
            }
        }
        ASSERT_GE(micLevels.size(), 10u);
        const Change* before = k > 0 && changes[k - 1].mic >= 0 ? &changes[k - 1] : nullptr;
        for (const auto& [hz, levels, level, previous] :
             {std::tuple{440.0, &micLevels, c.mic, before != nullptr ? before->mic : -1.0},
              std::tuple{1000.0, &loopLevels, c.loop, before != nullptr ? before->loop : -1.0}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(hz)) + " Hz");
            if (level < 0) continue;
            const auto near = [](double got, double want) {
                return want == 0.0 ? got < 0.005 : std::abs(decibels(got / want)) <= 1.0;
            };
            const auto held = static_cast<size_t>(std::count_if(levels->begin(), levels->end(), [&](double v) { return near(v, level); }));
            if (level == 0.0) {
                EXPECT_EQ(held, levels->size()) << "silent in every group";
            } else {
                EXPECT_GE(4 * held, 3 * levels->size()) << "groups at " << level;
                std::vector<double> sorted = *levels;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_NEAR(decibels(sorted[sorted.size() / 2] / level), 0.0, 1.0) << "the median, against " << level;
            }
            const bool changed = previous == 0.0 || level == 0.0 ? previous != level : std::abs(decibels(level / previous)) > 3;
            if (previous >= 0 && changed) {
                EXPECT_EQ(std::count_if(levels->begin(), levels->end(), [&](double v) { return near(v, previous); }), 0)
                    << "a group still at " << previous;
            }
        }
    }
    const size_t clipped = static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [](int16_t s) { return std::abs(int{s}) == 32767; }));
    EXPECT_GT(clipped, 1000u) << "the loud part reached full scale";
    EXPECT_EQ(std::count(sent.begin(), sent.end(), int16_t{-32768}), 0);
}
