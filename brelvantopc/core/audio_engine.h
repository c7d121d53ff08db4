// CAudioEngine: captures the microphone and the speaker's loopback, converts both to one 16-bit
// stereo format, mixes the microphone into the loopback stream by capture stamp with separate gains
// and hands groups of four packets, stamped in ms since the broadcast's start, to the live engine.
// The loopback stream is the time base; one audio thread runs from Start to Stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/audio_resampler.h"
#include "platform/audio/audio_endpoints.h"

// Where the groups of four packets go: the live engine's audio encode entry point.
class IAudioBlockSink {
public:
    virtual ~IAudioBlockSink() = default;
    // 16-bit PCM of the engine's output format, `bytes` long, captured at stampMs (ms since the start).
    virtual int EncodeAudioBlock(const void* pcm, int bytes, uint32_t stampMs) = 0;
};

class CLiveEngine;

// The live engine's audio encode entry point (it encodes only in its broadcasting states).
class LiveEngineAudioSink final : public IAudioBlockSink {
public:
    explicit LiveEngineAudioSink(CLiveEngine* engine) : engine_(engine) {}
    int EncodeAudioBlock(const void* pcm, int bytes, uint32_t stampMs) override;

private:
    CLiveEngine* engine_;
};

// Endpoint table slots: the friendly name at byte 0 and the id at byte 1024, UTF-16, zero-ended.
inline constexpr size_t kEndpointSlotBytes = 2048;
inline constexpr size_t kEndpointIdOffset = 1024;
inline constexpr size_t kEndpointTextChars = 511;
// The microphones whose own stamps are never trusted.
inline constexpr const wchar_t* kForceCounterStampsMarker = L"XI102XE";

struct AudioEndpointTable {
    std::unique_ptr<uint8_t[]> bytes;
    int slots = 0;
    std::wstring Name(int slot) const;
    std::wstring Id(int slot) const;
};

// The engine's passes over 16-bit samples, both saturating to ±32767: a loopback packet scaled by
// its gain into its ring slot, and microphone samples scaled and added onto the ring from the byte
// `cursor` on, wrapping at `ringBytes`; MixSamplesIntoRing returns the cursor after the last sample.
void ScaleSamples(const int16_t* in, int16_t* out, uint32_t count, float gain);
uint32_t MixSamplesIntoRing(const int16_t* samples, uint32_t count, float gain, uint8_t* ring, uint32_t ringBytes,
                            uint32_t cursor);

// 0 with a new table; 1 (the table left alone) when the flow has no active endpoint.
int ListAudioEndpoints(platform::audio::audio_endpoint_system& system, platform::audio::endpoint_flow flow,
                       AudioEndpointTable* table);

class CAudioEngine {
public:
    static constexpr int kRingPackets = 100;
    static constexpr int kGroupPackets = 4;
    static constexpr int kGroups = kRingPackets / kGroupPackets;
    static constexpr int kEncodeFrom = 60;
    static constexpr int kReadPauseAt = 80;

    explicit CAudioEngine(std::shared_ptr<platform::audio::audio_endpoint_system> system);
    ~CAudioEngine();
    CAudioEngine(const CAudioEngine&) = delete;
    CAudioEngine& operator=(const CAudioEngine&) = delete;

    // Both endpoint tables from the endpoint system (the main window's initialisation).
    void ListEndpoints();
    // The microphone and speaker by friendly name (the default endpoint when no slot has it),
    // opened by the slot's id. False when either cannot be opened.
    bool SelectDevices(const std::wstring& mic, const std::wstring& spk);
    // Opens both streams and fixes the formats and packet sizes; null on failure.
    const platform::audio::wave_format_extensible* PrepareFormats();
    // Refused (false) while the audio thread runs.
    bool SetLiveEngine(IAudioBlockSink* engine, uint64_t startTimeMs);
    // The program's live engine (null: none).
    bool SetLiveEngine(CLiveEngine* engine, uint64_t startTimeMs);
    // False when the converters, the streams or the audio thread cannot start.
    bool Start();
    bool Stop();

    bool Running() const { return running_.load(); }

    // Written by the user interface at any time (mute is 0); read once per packet.
    std::atomic<float> micGain{0.5f};
    std::atomic<float> spkGain{0.2f};

    AudioEndpointTable micTable;
    AudioEndpointTable spkTable;

    // Read by the tests.
    const uint32_t* BlockInfo() const { return blockInfo_; }
    uint32_t MicPacketBytes() const { return micPacketBytes_; }
    uint32_t SpkPacketBytes() const { return spkPacketBytes_; }
    uint64_t SpkPeriod() const { return spkPeriod_; }
    uint64_t MicPeriod() const { return micPeriod_; }
    bool ForcesCounterStamps() const { return forceQpcStamps_; }
    bool UsedCounterStamps() const { return useQpcStamps_.load(); }
    uint64_t SilentPacketsStored() const { return silentStored_.load(); }
    uint64_t MicPacketsMixed() const { return micMixed_.load(); }
    uint64_t MicPacketsDropped() const { return micDropped_.load(); }

private:
    // A converted stream cut into packets of one length, each with the capture time of its first frame.
    struct PacketFifo {
        std::vector<uint8_t> bytes;
        size_t used = 0;
        uint64_t endStamp = 0;  // capture time just after the last frame fed in
    };

    void AudioThreadProc();
    int ReadLoopback();
    int ReadMic();
    void MixAndEncode();
    void FillLostLoopback();

    bool Convert(CAudioResampler& resampler, const platform::audio::capture_packet& packet,
                 const platform::audio::wave_format_extensible& format, PacketFifo& fifo);
    // The capture time of the FIFO's first frame.
    uint64_t FifoStamp(const CAudioResampler& resampler, const PacketFifo& fifo) const;
    void StoreLoopbackPacket(const uint8_t* data, uint64_t s);
    void StoreSilence(uint64_t s);
    void CommitLoopback(uint64_t s);
    void StoreMicPacket(const uint8_t* data, uint64_t s);
    uint64_t MicStamp(const platform::audio::capture_packet& packet);
    void MixMicPacket(const int16_t* samples, uint64_t m, uint64_t groupStamp);
    void Encode();
    void ReleaseStreams();

    std::shared_ptr<platform::audio::audio_endpoint_system> system_;
    std::shared_ptr<platform::audio::audio_clock> clock_;

    std::shared_ptr<platform::audio::audio_endpoint> micDevice_;
    std::shared_ptr<platform::audio::audio_endpoint> spkDevice_;
    std::unique_ptr<platform::audio::capture_stream> micCapture_;
    std::unique_ptr<platform::audio::capture_stream> loopCapture_;
    std::unique_ptr<platform::audio::render_stream> silentRender_;
    bool forceQpcStamps_ = false;

    platform::audio::wave_format_extensible micFormat_{};
    platform::audio::wave_format_extensible spkFormat_{};
    platform::audio::wave_format_extensible outFormat_{};
    uint32_t micPacketFrames_ = 0;
    uint32_t spkPacketFrames_ = 0;
    uint32_t micPacketBytes_ = 0;
    uint32_t spkPacketBytes_ = 0;
    uint64_t micPeriod_ = 0;
    uint64_t spkPeriod_ = 0;
    CAudioResampler loopResampler_;
    CAudioResampler micResampler_;

    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex startedLock_;
    std::condition_variable startedSignal_;
    bool started_ = false;

    IAudioBlockSink* engine_ = nullptr;
    std::unique_ptr<LiveEngineAudioSink> liveSink_;
    uint64_t startTime_ = 0;
    uint32_t blockInfo_[6] = {};

    std::vector<uint8_t> encodeRing_;
    int encodeCount_ = 0;
    int encodeWrite_ = 0;
    int encodeRead_ = 0;
    uint64_t groupStamps_[kGroups] = {};
    int groupIndex_ = 0;
    uint64_t lastLoopStamp_ = 0;
    bool loopGone_ = false;

    std::vector<uint8_t> micRing_;
    uint64_t micStamps_[kRingPackets] = {};
    int micPackets_ = 0;  // packets held in micRing
    int micWrite_ = 0;
    int micRead_ = 0;
    uint64_t lastMicStamp_ = 0;
    bool micGone_ = false;
    uint32_t mixCursor_ = 0;
    double framesPer100ns_ = 0;
    uint32_t bytesPerMs_ = 0;
    uint64_t runningStamp_ = 0;
    std::atomic<bool> useQpcStamps_{false};
    bool stampsDecided_ = false;

    PacketFifo loopFifo_;
    PacketFifo micFifo_;
    std::vector<uint8_t> scratch_;
    uint32_t lastLoopInput_ = 0;
    uint32_t lastMicInput_ = 0;

    std::atomic<uint64_t> silentStored_{0};
    std::atomic<uint64_t> micMixed_{0};
    std::atomic<uint64_t> micDropped_{0};
};
