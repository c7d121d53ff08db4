// CAudioEngine on virtual endpoints and a stepped clock, with a recording encoder: the encode
// cadence and stamps, the loopback gap rule, mixing by stamp with saturation, the microphone's stamp
// decision, drift over minutes, and devices that vanish mid-run.
#include "brelvantopc/core/audio_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/virtual_endpoints.h"
#include "tests/support/eventually.h"

using namespace platform::audio;
using zorv::testing::eventually;

namespace {

// Clock and packet stamps count in 100 ns units, so 10 ms is 100'000; dividing by 10'000 turns
// them into the milliseconds the encoder is given.
constexpr uint64_t kPeriod = 100'000;  // 10 ms
// 10 ms at 48 kHz is 480 frames, times two channels of two bytes: 1920.
constexpr uint32_t kPacketBytes = 1920;

// stampMs counts from the start time passed to SetLiveEngine, not from the clock's zero.
struct RecordedBlock {
    std::vector<int16_t> pcm;
    uint32_t stampMs;
};

// Collects the engine's output while its audio thread still runs. The lock covers the whole vector
// of blocks, and readers get copies, so a test can index a snapshot while further blocks arrive.
class RecordingEncoder final : public IAudioBlockSink {
public:
    int EncodeAudioBlock(const void* pcm, int bytes, uint32_t stampMs) override {
        std::lock_guard<std::mutex> hold(lock_);
        // bytes counts bytes while the vector holds 16-bit samples, hence the half: a block of
        // four packets is 7680 bytes and 3840 samples.
        RecordedBlock block{std::vector<int16_t>(static_cast<size_t>(bytes) / 2), stampMs};
        std::memcpy(block.pcm.data(), pcm, static_cast<size_t>(bytes));
        blocks_.push_back(std::move(block));
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock_);
        return blocks_.size();
    }
    // Returns a copy on purpose: a reference would be read outside the lock while push_back may
    // move the blocks.
    std::vector<RecordedBlock> Blocks() {
        std::lock_guard<std::mutex> hold(lock_);
        return blocks_;
    }

private:
    std::mutex lock_;
    std::vector<RecordedBlock> blocks_;
};

// With generate false the endpoint delivers what the test scripts; with true it makes its own
// sound from the tone settings. Rate and period keep the setup's defaults unless the test changes
// them.
virtual_endpoint_setup EndpointSetup(const char* name, const char* id, endpoint_flow flow, bool generate) {
    virtual_endpoint_setup setup;
    setup.identity = {name, id};
    setup.flow = flow;
    setup.subformat = sample_subformat::pcm;
    setup.generate = generate;
    return setup;
}

// Full scale is 32767 in both directions here, matching the scripted values: 0.25 comes back as
// 8192 (8191.75 rounded) and 0.5 as 16384.
double Value(int16_t sample) { return sample / 32767.0; }

// An engine over a scripted microphone "mic" and speaker "spk" (48 kHz 16-bit stereo, 10 ms periods).
struct ScriptedRig {
    // Declared before the system, whose initialiser takes this clock; engine, system and test must
    // share one clock for the stamps to be comparable.
    std::shared_ptr<stepped_audio_clock> clock = std::make_shared<stepped_audio_clock>();
    std::shared_ptr<virtual_endpoint_system> system = std::make_shared<virtual_endpoint_system>(clock);
    RecordingEncoder encoder;
    // Stands after the encoder so that it is destroyed first: the engine holds a plain pointer to
    // the encoder, and several tests end without calling Stop.
    std::unique_ptr<CAudioEngine> engine;
    uint64_t base = 0;  // stamp of loopback packet 0

    explicit ScriptedRig(const char* micName = "Scripted Microphone") {
        system->add(EndpointSetup(micName, "mic", endpoint_flow::capture, false));
        system->add(EndpointSetup("Scripted Speaker", "spk", endpoint_flow::render, false));
        engine = std::make_unique<CAudioEngine>(system);
        engine->ListEndpoints();
        // Gains of one let the scripted sample values reach the encoder unchanged, so that tests
        // can compare exact numbers.
        engine->spkGain = 1.0f;
        engine->micGain = 1.0f;
    }
    // The order matters: devices are chosen before their formats are prepared, and the encoder has
    // to be set before Start because SetLiveEngine is refused while the thread runs. A start time
    // of 0 lets the very first group through.
    bool Open() {
        return engine->SelectDevices(L"", L"") && engine->PrepareFormats() != nullptr &&
               engine->SetLiveEngine(&encoder, 0) && engine->Start();
    }
    // Depends on base, which each test sets from the clock before scripting packets; packet 3 is
    // stamped base + 300'000.
    uint64_t LoopStamp(int k) const { return base + static_cast<uint64_t>(k) * kPeriod; }
    // A stamp of 0 stands for "in step with packet k", so a real stamp of 0 cannot be scripted
    // through here.
    void Loop(int k, double value, uint64_t stamp = 0) {
        system->script("spk", {480, false, stamp != 0 ? stamp : LoopStamp(k), value});
    }
    void Mic(uint64_t stamp, double value) { system->script("mic", {480, false, stamp, value}); }
    // The audio thread sleeps (moving the stepped clock) only once it took every scripted packet.
    void Settle() {
        // Waits for the stepped clock to move 50 ms. It would time out while the clock is held, so
        // release it first. A failed ASSERT here leaves this function but not the calling test.
        const uint64_t from = clock->now_100ns();
        ASSERT_TRUE(eventually([&] { return clock->now_100ns() >= from + 50 * 10'000; }));
    }
};

// Finds a sample by loopback packet number, given that the first block begins with packet 0.
// Packet 30, frame 120 is in block 7 as its third packet, at frame 2 * 480 + 120 = 1080, so the
// left sample has index 2160. A packet not yet encoded makes at() throw.
int16_t SampleOfPacket(const std::vector<RecordedBlock>& blocks, int packet, int frame, int channel = 0) {
    const auto& block = blocks.at(static_cast<size_t>(packet / 4));
    return block.pcm.at(static_cast<size_t>((packet % 4) * 480 + frame) * 2 + static_cast<size_t>(channel));
}

}  // namespace

// Checks the cadence: nothing comes out before the 60th loopback packet, then one block at once
// and another for each four packets more. After n packets that makes 1 + (n - 60) / 4 blocks, so
// 68 packets give 3 blocks, which hold packets 0 to 11.
TEST(AudioEngine, EncodesFourPacketsAtATimeFromTheSixtiethStampedSinceTheStart) {
    ScriptedRig rig;
    rig.base = rig.clock->now_100ns();
    ASSERT_TRUE(rig.engine->SelectDevices(L"", L""));
    const auto* format = rig.engine->PrepareFormats();
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->samples_per_sec, 48000u);
    EXPECT_EQ(format->channels, 2);
    EXPECT_EQ(rig.engine->SpkPacketBytes(), kPacketBytes);
    // Puts the start five seconds before packet 0, so the first group is stamped 5000 and the next
    // ones 5040 and 5080.
    const uint64_t startMs = rig.base / 10'000 - 5000;
    ASSERT_TRUE(rig.engine->SetLiveEngine(&rig.encoder, startMs));
    ASSERT_TRUE(rig.engine->Start());
    EXPECT_FALSE(rig.engine->SetLiveEngine(static_cast<IAudioBlockSink*>(nullptr), 0)) << "refused while the thread runs";
    // Each packet carries its own value, 100 for the first and 200 for the second, so that a lost,
    // repeated or swapped packet shows in the samples.
    for (int k = 0; k < 59; ++k) rig.Loop(k, (k + 1) * 100 / 32767.0);
    rig.Settle();
    EXPECT_EQ(rig.encoder.Count(), 0u);
    // 6000 continues the pattern, (59 + 1) * 100; this packet is scripted apart from the rest
    // because it is the one that releases the first block.
    rig.Loop(59, 6000 / 32767.0);
    ASSERT_TRUE(eventually([&] { return rig.encoder.Count() == 1; }));
    for (int k = 60; k < 68; ++k) rig.Loop(k, (k + 1) * 100 / 32767.0);
    ASSERT_TRUE(eventually([&] { return rig.encoder.Count() == 3; }));
    // Gives a surplus block time to turn up before the count is checked again; without the wait
    // the next line could pass too early.
    rig.Settle();
    EXPECT_EQ(rig.encoder.Count(), 3u);
    const auto blocks = rig.encoder.Blocks();
    for (int g = 0; g < 3; ++g) {
        EXPECT_EQ(blocks[static_cast<size_t>(g)].pcm.size(), 4 * kPacketBytes / 2);
        EXPECT_EQ(blocks[static_cast<size_t>(g)].stampMs, 5000u + 40u * static_cast<uint32_t>(g));
        for (int p = 0; p < 4; ++p) EXPECT_EQ(SampleOfPacket(blocks, 4 * g + p, 100), (4 * g + p + 1) * 100);
    }
    EXPECT_EQ(rig.engine->BlockInfo()[0], 2u);
    EXPECT_EQ(rig.engine->BlockInfo()[1], 48000u);
    EXPECT_TRUE(rig.engine->Stop());
    // Once the thread has stopped the encoder can be changed again, and null is accepted to detach
    // it.
    EXPECT_TRUE(rig.engine->SetLiveEngine(static_cast<IAudioBlockSink*>(nullptr), 0));
}

TEST(AudioEngine, GroupsBeforeTheStartTimeAreNotEncoded) {
    ScriptedRig rig;
    rig.base = rig.clock->now_100ns();
    ASSERT_TRUE(rig.engine->SelectDevices(L"", L"") && rig.engine->PrepareFormats() != nullptr);
    // The start lies 80 ms after packet 0. Of the three groups that 68 packets release, at 0, 40
    // and 80 ms, the first two are consumed without being encoded and the third gets stamp 0.
    ASSERT_TRUE(rig.engine->SetLiveEngine(&rig.encoder, rig.base / 10'000 + 80));
    ASSERT_TRUE(rig.engine->Start());
    for (int k = 0; k < 68; ++k) rig.Loop(k, 0.1);
    ASSERT_TRUE(eventually([&] { return rig.encoder.Count() == 1; }));
    rig.Settle();
    const auto blocks = rig.encoder.Blocks();
    ASSERT_EQ(blocks.size(), 1u) << "groups at 0 and 40 ms come before the start";
    EXPECT_EQ(blocks[0].stampMs, 0u);
}

// The rule has a threshold of two periods between neighbouring stamps, and it stores one silent
// packet however long the gap is: a packet five periods late is still preceded by one, not four.
TEST(AudioEngine, ALateLoopbackPacketIsPrecededByOneSilentPacket) {
    const struct {
        double periodsLate;
        uint64_t silent;
    } cases[] = {{1.0, 0}, {1.5, 0}, {2.0, 1}, {5.0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.periodsLate);
        ScriptedRig rig;
        rig.base = rig.clock->now_100ns();
        ASSERT_TRUE(rig.Open());
        uint64_t stamp = rig.base;
        for (int k = 0; k < 68; ++k) {
            // periodsLate is the whole distance from packet 9 to packet 10, of which one period is
            // normal. For 1.5 the stamp moves by a further 50'000, and later packets keep that
            // shift.
            if (k == 10) stamp += static_cast<uint64_t>((c.periodsLate - 1.0) * kPeriod);
            rig.Loop(k, 0.25, stamp);
            stamp += kPeriod;
        }
        ASSERT_TRUE(eventually([&] { return rig.encoder.Count() >= 3; }));
        rig.Settle();
        EXPECT_EQ(rig.engine->SilentPacketsStored(), c.silent);
        const auto blocks = rig.encoder.Blocks();
        EXPECT_EQ(SampleOfPacket(blocks, 9, 0), 8192);
        // Slot 10 holds either the inserted silence or the late packet itself; in the silent case
        // the late packet moves on to slot 11.
        EXPECT_EQ(SampleOfPacket(blocks, 10, 0), c.silent ? 0 : 8192);
        EXPECT_EQ(SampleOfPacket(blocks, 11, 0), 8192);
    }
}

// Microphone packets are placed by stamp against the loopback's, not by arrival. The 92 loopback
// packets release 9 blocks, packets 0 to 35, which covers the last microphone packet at 30 and 31.
TEST(AudioEngine, MixesTheMicrophoneByStampAndSaturates) {
    ScriptedRig rig;
    ASSERT_TRUE(rig.Open());
    rig.base = rig.clock->now_100ns() - 200'000;  // device stamps 20 ms old: trusted
    // The microphone comes first and waits for its loopback.
    for (int k = 0; k < 10; ++k) rig.Mic(rig.LoopStamp(k), 30000 / 32767.0);
    for (int k = 10; k < 20; ++k) rig.Mic(rig.LoopStamp(k), -30000 / 32767.0);
    // 25'000 units are 120 frames at 48 kHz, so this packet covers frames 120 to 479 of packet 30
    // and frames 0 to 119 of packet 31.
    rig.Mic(rig.LoopStamp(30) + 25'000, 2000 / 32767.0);  // 2.5 ms into packet 30
    rig.Settle();
    for (int k = 0; k < 10; ++k) rig.Loop(k, 10000 / 32767.0);
    for (int k = 10; k < 20; ++k) rig.Loop(k, -10000 / 32767.0);
    for (int k = 20; k < 92; ++k) rig.Loop(k, 1000 / 32767.0);
    ASSERT_TRUE(eventually([&] { return rig.encoder.Count() == 9; }));
    rig.Settle();
    // Stops the thread before the counters are read, so they are final: ten positive packets, ten
    // negative and the shifted one make 21.
    rig.engine->Stop();
    EXPECT_EQ(rig.engine->MicPacketsMixed(), 21u);
    EXPECT_EQ(rig.engine->MicPacketsDropped(), 0u);
    auto blocks = rig.encoder.Blocks();
    // 30000 + 10000 does not fit in 16 bits and is held at 32767 instead of wrapping to a negative
    // value; the negative sum below stops at -32767, not -32768.
    for (int p : {0, 3, 9}) EXPECT_EQ(SampleOfPacket(blocks, p, 7, 1), 32767);
    for (int p : {10, 15, 19}) EXPECT_EQ(SampleOfPacket(blocks, p, 7, 0), -32767);
    EXPECT_EQ(SampleOfPacket(blocks, 20, 7), 1000);
    EXPECT_EQ(SampleOfPacket(blocks, 30, 119), 1000);
    // The 1000 of the loopback plus the microphone's 2000, starting exactly at frame 120 and
    // ending at frame 119 of the next packet.
    EXPECT_EQ(SampleOfPacket(blocks, 30, 120), 3000);
    EXPECT_EQ(SampleOfPacket(blocks, 31, 119), 3000);
    EXPECT_EQ(SampleOfPacket(blocks, 31, 120), 1000);
}

TEST(AudioEngine, DropsMicrophonePacketsOlderThanTheGroupAtTheReadPosition) {
    ScriptedRig rig;
    ASSERT_TRUE(rig.Open());
    rig.base = rig.clock->now_100ns() - 200'000;
    rig.Mic(rig.LoopStamp(0), 0.0);  // decides for the device's stamps
    rig.Settle();
    // 64 packets release two blocks, so packets 0 to 7 have left the buffer when the next
    // microphone packets come.
    for (int k = 0; k < 64; ++k) rig.Loop(k, 0.0);
    ASSERT_TRUE(eventually([&] { return rig.encoder.Count() == 2; }));
    rig.Mic(rig.LoopStamp(1), 0.5);  // its group went to the encoder
    // Packet 12 belongs to the fourth group, still unread, so this one is mixed although it
    // arrives together with one that is too late.
    rig.Mic(rig.LoopStamp(12), 0.5);
    rig.Settle();
    for (int k = 64; k < 72; ++k) rig.Loop(k, 0.0);
    ASSERT_TRUE(eventually([&] { return rig.encoder.Count() == 4; }));
    rig.Settle();
    EXPECT_EQ(rig.engine->MicPacketsDropped(), 1u);
    // The silent packet that settled the stamp decision counts as mixed too, together with the one
    // at packet 12.
    EXPECT_EQ(rig.engine->MicPacketsMixed(), 2u);
    const auto blocks = rig.encoder.Blocks();
    EXPECT_EQ(SampleOfPacket(blocks, 12, 10), 16384);
}

// The first microphone packet decides for the run: if its stamp is close to the clock, device
// stamps are used, otherwise a smoothed clock replaces them. The second packet shows which was
// chosen, as it lands at packet 30 by its device stamp or at packet 1 by the smoothed clock.
TEST(AudioEngine, MicrophoneStampsFromTheDeviceOrFromTheSmoothedClock) {
    const struct {
        const char* name;
        int64_t firstStampAge;  // of the first microphone packet, against the clock
        // forced follows from the device's name and counterStamps from the first stamp's age. They
        // are reported separately, so the forced case expects false for counterStamps though it
        // uses the smoothed clock as well.
        bool forced;
        bool counterStamps;
    } cases[] = {
        {"Scripted Microphone", 200'000, false, false},
        {"Scripted Microphone", 30'000'000, false, true},   // 3 s old: device stamps not trusted
        {"Scripted Microphone", -10'000'000, false, true},  // from the future
        {"USB XI102XE Microphone", 200'000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.firstStampAge));
        ScriptedRig rig(c.name);
        rig.clock->hold(true);  // the smoothed clock starts at the start, with packet 0
        const uint64_t now = rig.clock->now_100ns();
        rig.base = now;
        ASSERT_TRUE(rig.engine->SelectDevices(std::wstring(c.name, c.name + std::strlen(c.name)), L""));
        ASSERT_TRUE(rig.engine->PrepareFormats() != nullptr && rig.engine->SetLiveEngine(&rig.encoder, 0));
        ASSERT_TRUE(rig.engine->Start());
        EXPECT_EQ(rig.engine->ForcesCounterStamps(), c.forced);
        // The device says packet 30; the smoothed clock starts at the start (packet 0).
        const uint64_t deviceStamp = rig.LoopStamp(30);
        // A positive age puts the stamp in the past and a negative one in the future: -10'000'000
        // gives now plus one second. The packet is silent so that it leaves no trace in the
        // samples.
        rig.Mic(static_cast<uint64_t>(static_cast<int64_t>(now) - c.firstStampAge), 0.0);
        rig.Mic(deviceStamp, 0.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // both read while the clock stands
        rig.clock->hold(false);
        rig.Settle();
        // 88 loopback packets release 8 blocks, packets 0 to 31, just enough to reach packet 30.
        for (int k = 0; k < 88; ++k) rig.Loop(k, 0.0);
        ASSERT_TRUE(eventually([&] { return rig.encoder.Count() == 8; }));
        rig.Settle();
        EXPECT_EQ(rig.engine->UsedCounterStamps(), c.counterStamps);
        const auto blocks = rig.encoder.Blocks();
        const bool smoothed = c.forced || c.counterStamps;
        // Smoothed: packet 1 (after the first packet's 10 ms) at the clock's pace.
        EXPECT_EQ(SampleOfPacket(blocks, 30, 240) != 0, !smoothed);
        // Frame 240 is the middle of the packet, so a shift of a few milliseconds in the smoothed
        // clock does not change the answer.
        EXPECT_EQ(SampleOfPacket(blocks, 1, 240) != 0, smoothed);
    }
}

TEST(AudioEngine, StartsAndStopsTwice) {
    ScriptedRig rig;
    rig.base = rig.clock->now_100ns();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(rig.Open());
        EXPECT_TRUE(rig.engine->Running());
        // While running, the engine keeps one silent stream playing on the speaker. Still one in
        // the second run, so the first run's stream was closed by Stop.
        EXPECT_EQ(rig.system->running_silent_renders("spk"), 1);
        EXPECT_FALSE(rig.engine->SelectDevices(L"", L""));
        const size_t before = rig.encoder.Count();
        // Stamps start from the present clock, since it has moved on since the previous run and
        // base is out of date by then.
        const uint64_t first = rig.clock->now_100ns();
        for (int k = 0; k < 64; ++k) rig.Loop(k, 0.1, first + static_cast<uint64_t>(k) * kPeriod);
        // Two blocks from 64 packets in the second run as well: it needs its own 60 packets first,
        // so nothing buffered is carried over from the first.
        ASSERT_TRUE(eventually([&] { return rig.encoder.Count() == before + 2; }));
        EXPECT_TRUE(rig.engine->Stop());
        EXPECT_FALSE(rig.engine->Running());
        // Stopping an engine that is already stopped succeeds.
        EXPECT_TRUE(rig.engine->Stop());
    }
}

// A generated microphone (1 kHz left, 0.1 % fast) and loopback (1 kHz right) with markers at the same
// true instants, three minutes of stepped time.
TEST(AudioEngine, MarkersOfBothSourcesStayWithinAPeriodOverMinutes) {
    auto clock = std::make_shared<stepped_audio_clock>();
    auto system = std::make_shared<virtual_endpoint_system>(clock);
    virtual_endpoint_setup mic = EndpointSetup("Generated Microphone", "mic", endpoint_flow::capture, true);
    mic.subformat = sample_subformat::ieee_float;
    // Over 180 seconds 0.1 % adds up to 180 ms, or 7938 frames at 44.1 kHz. Without correction the
    // markers would drift far past the 441 frames allowed below.
    mic.clock_skew = 0.001;
    // Tone at 0.1 on the left only, with a marker at 0.9 each second (10'000'000 units); the
    // speaker uses the right channel, so the two sources can be told apart after mixing.
    mic.tone = {true, 1000.0, {0.1, 0.0}, 10'000'000, 0.9};
    system->add(mic);
    virtual_endpoint_setup spk = EndpointSetup("Generated Speaker", "spk", endpoint_flow::render, true);
    // Differs from the microphone's rate, so the engine has to settle on one. From here on a 10 ms
    // packet is 441 frames and a block 1764.
    spk.rate = 44100;
    spk.period_100ns = 100'000;
    spk.tone = {true, 1000.0, {0.0, 0.1}, 10'000'000, 0.9};
    system->add(spk);
    CAudioEngine engine(system);
    engine.ListEndpoints();
    engine.micGain = 1.0f;
    engine.spkGain = 1.0f;
    RecordingEncoder encoder;
    ASSERT_TRUE(engine.SelectDevices(L"Generated Microphone", L"Generated Speaker"));
    const auto* format = engine.PrepareFormats();
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->samples_per_sec, 44100u) << "the lower rate";
    const uint64_t started = clock->now_100ns();
    ASSERT_TRUE(engine.SetLiveEngine(&encoder, started / 10'000));
    ASSERT_TRUE(engine.Start());
    // The three minutes are stepped time; the 120'000 ms limit is on the real wait.
    ASSERT_TRUE(eventually([&] { return clock->now_100ns() >= started + 180ull * 10'000'000; }, 120'000));
    engine.Stop();
    const auto blocks = encoder.Blocks();
    // 180 seconds hold 4500 blocks of 40 ms; the lower bound leaves room for the 60 packets
    // collected before the first block.
    ASSERT_GT(blocks.size(), 4000u);
    std::vector<int16_t> all;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) {
            ASSERT_EQ(blocks[i].stampMs, blocks[i - 1].stampMs + 40) << "block " << i;
        }
        all.insert(all.end(), blocks[i].pcm.begin(), blocks[i].pcm.end());
    }
    const size_t frames = all.size() / 2;
    EXPECT_NEAR(frames / 44100.0, blocks.size() * 0.04, 0.04) << "encoded duration against the stamps";
    // Marker onsets: the first frame above 0.5 after half a second without one.
    auto onsets = [&](int channel) {
        std::vector<size_t> found;
        size_t last = 0;
        for (size_t f = 0; f < frames; ++f) {
            // The empty check lets a marker in the first half second count; with last still 0 the
            // distance test alone would pass over it.
            if (Value(all[f * 2 + static_cast<size_t>(channel)]) > 0.5 && (found.empty() || f > last + 22050)) {
                found.push_back(f);
                last = f;
            }
        }
        return found;
    };
    const auto micMarks = onsets(0);
    const auto loopMarks = onsets(1);
    ASSERT_GE(loopMarks.size(), 170u);
    ASSERT_GE(micMarks.size(), loopMarks.size() - 1);
    double worst = 0;
    // Skips the first loopback marker, which may have come before the microphone's first and have
    // no partner. Matching by nearest rather than by index works even if one list begins a marker
    // later.
    for (size_t i = 1; i < loopMarks.size(); ++i) {
        double nearest = 1e9;
        for (size_t m : micMarks) nearest = std::min(nearest, std::abs(static_cast<double>(m) - static_cast<double>(loopMarks[i])));
        worst = std::max(worst, nearest);
    }
    EXPECT_LE(worst, 441.0) << "frames between a loopback marker and the microphone's";
}

// Losing a device must not stall the encoder: blocks go on with stamps exactly 40 ms apart, and
// silent packets stand in for the missing loopback.
TEST(AudioEngine, GoesOnWhenTheMicrophoneAndThenTheSpeakerVanish) {
    auto clock = std::make_shared<stepped_audio_clock>();
    auto system = virtual_endpoint_system::make_default(clock);
    CAudioEngine engine(system);
    engine.ListEndpoints();
    RecordingEncoder encoder;
    ASSERT_TRUE(engine.SelectDevices(L"Virtual Microphone", L"Virtual Speaker"));
    ASSERT_NE(engine.PrepareFormats(), nullptr);
    ASSERT_TRUE(engine.SetLiveEngine(&encoder, clock->now_100ns() / 10'000));
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(eventually([&] { return encoder.Count() >= 25; }));
    system->vanish("virtual:capture:0");
    ASSERT_TRUE(eventually([&] { return encoder.Count() >= 50; }));
    system->vanish("virtual:render:0");
    const size_t before = encoder.Count();
    // Fifty blocks use up 200 packets, more than the 56 still waiting behind the read position, so
    // the last block lies beyond the sound stored before the speaker went. It also explains the
    // bound of 150 silent packets below, which leaves some slack.
    ASSERT_TRUE(eventually([&] { return encoder.Count() >= before + 50; }));
    EXPECT_GT(engine.SilentPacketsStored(), 150u);
    EXPECT_TRUE(engine.Stop());
    const auto blocks = encoder.Blocks();
    for (size_t i = 1; i < blocks.size(); ++i) ASSERT_EQ(blocks[i].stampMs, blocks[i - 1].stampMs + 40) << "block " << i;
    EXPECT_EQ(blocks.back().pcm[100], 0) << "silence after the speaker went";
    // The next start chooses anew: the names are gone, the defaults are taken.
    virtual_endpoint_setup spare = EndpointSetup("Spare Speaker", "spare", endpoint_flow::render, true);
    system->add(spare);
    system->set_default(endpoint_flow::render, "spare");
    // The spare speaker alone is not enough: the selection fails when no capture endpoint exists.
    EXPECT_FALSE(engine.SelectDevices(L"Virtual Microphone", L"Virtual Speaker")) << "no microphone at all";
    virtual_endpoint_setup spareMic = EndpointSetup("Spare Microphone", "spare-mic", endpoint_flow::capture, true);
    system->add(spareMic);
    system->set_default(endpoint_flow::capture, "spare-mic");
    // ListEndpoints is not called again after the spares are added, so SelectDevices has to find
    // the new defaults by itself.
    EXPECT_TRUE(engine.SelectDevices(L"Virtual Microphone", L"Virtual Speaker"));
    EXPECT_NE(engine.PrepareFormats(), nullptr);
}

// A speaker with nothing playing yields no loopback packets, and the encode cadence counts those.
// The engine must keep the pace itself, or the microphone would never be heard.
TEST(AudioEngine, WithNothingPlayingTheMicrophoneIsStillEncoded) {
    auto clock = std::make_shared<stepped_audio_clock>();
    auto system = virtual_endpoint_system::make_default(clock);
    system->set_playing("virtual:render:0", false);
    CAudioEngine engine(system);
    engine.ListEndpoints();
    engine.micGain = 1.0f;
    RecordingEncoder encoder;
    ASSERT_TRUE(engine.SelectDevices(L"", L""));
    ASSERT_NE(engine.PrepareFormats(), nullptr);
    ASSERT_TRUE(engine.SetLiveEngine(&encoder, 0));
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(eventually([&] { return encoder.Count() >= 20; }));
    engine.Stop();
    // Copies the block out of the temporary vector, which is gone at the end of this statement.
    const auto last = encoder.Blocks().back();
    double peak = 0;
    for (int16_t s : last.pcm) peak = std::max(peak, std::abs(Value(s)));
    // A block of 40 ms holds 17.6 cycles of 440 Hz, so its largest sample comes close to the true
    // peak.
    EXPECT_NEAR(peak, 0.5, 0.02) << "the 440 Hz microphone at half of full scale";
}

TEST(AudioEngine, EndpointTablesHoldNameAndId) {
    auto system = virtual_endpoint_system::make_default(std::make_shared<stepped_audio_clock>());
    virtual_endpoint_setup longName = EndpointSetup("", "long", endpoint_flow::capture, false);
    // 600 characters overrun the name field. The last character, four bytes in UTF-8, lies beyond
    // the cut and must not show up in the stored name.
    longName.identity.name = std::string(600, 'x') + "\xF0\x9F\x8E\xA4";
    system->add(longName);
    AudioEndpointTable table;
    ASSERT_EQ(ListAudioEndpoints(*system, endpoint_flow::capture, &table), 0);
    ASSERT_EQ(table.slots, 2);
    EXPECT_EQ(table.Name(0), L"Virtual Microphone");
    EXPECT_EQ(table.Id(0), L"virtual:capture:0");
    // The name field holds 512 two-byte units, the last kept for the ending zero, which leaves 511
    // characters.
    EXPECT_EQ(table.Name(1), std::wstring(511, L'x'));
    EXPECT_EQ(table.Id(1), L"long");
    uint16_t unit = 0;
    // Byte 1022 of the second slot is the 512th unit of its name. It is read straight from the
    // bytes because Name() would not show whether the zero is there.
    std::memcpy(&unit, table.bytes.get() + kEndpointSlotBytes + 1022, 2);
    EXPECT_EQ(unit, 0) << "zero-ended";
    auto empty = std::make_shared<virtual_endpoint_system>(std::make_shared<stepped_audio_clock>());
    // Returns 1 when there is no endpoint of that flow and does not touch the table, so the two
    // slots of the earlier listing remain.
    EXPECT_EQ(ListAudioEndpoints(*empty, endpoint_flow::render, &table), 1);
    EXPECT_EQ(table.slots, 2) << "left alone";
}
