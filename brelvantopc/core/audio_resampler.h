// CAudioResampler: one capture format (16-bit PCM or 32-bit float, any rate and channel mask) to the
// audio engine's 16-bit stereo output format, one packet per call, over libswresample at its best
// filter quality. Output that does not fit the caller's buffer stays inside and comes with the next
// call, so nothing is lost or repeated across packets.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/audio/mix_format.h"

struct SwrContext;

using AudioResult = int32_t;
constexpr AudioResult AUDIO_OK = 0;
constexpr AudioResult AUDIO_E_FAIL = static_cast<AudioResult>(0x80004005);
constexpr AudioResult AUDIO_E_INVALIDARG = static_cast<AudioResult>(0x80070057);
constexpr AudioResult AUDIO_E_OUTOFMEMORY = static_cast<AudioResult>(0x8007000E);
constexpr AudioResult AUDIO_E_NOT_STARTED = static_cast<AudioResult>(0x8000FFFF);

// The sound left in the filter at the end of a run, in the output format.
struct AudioDrainedBlock {
    std::vector<uint8_t> bytes;
};

class CAudioResampler {
public:
    CAudioResampler() = default;
    ~CAudioResampler();
    CAudioResampler(const CAudioResampler&) = delete;
    CAudioResampler& operator=(const CAudioResampler&) = delete;

    // Borrows both formats until Close. Makes the converter anew for this run.
    AudioResult Start(const platform::audio::wave_format_extensible* inFormat,
                      const platform::audio::wave_format_extensible* outFormat);
    // Converts n bytes (whole input frames). outLen holds the capacity of `out` in bytes and returns
    // the bytes written there: every frame the filter has ready, up to the capacity.
    AudioResult Process(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen);
    // Everything the filter still holds, appended to `block`; lastLen (the last packet's input
    // length) sizes the output buffer.
    AudioResult Drain(uint32_t lastLen, AudioDrainedBlock* block);
    // Frees the drained block and the converter.
    void Close(AudioDrainedBlock* block);

    bool Started() const { return context_ != nullptr; }
    uint64_t DrainedFrames() const { return drainedFrames_; }
    // Output frames the filter holds back (input taken, output not yet given).
    uint64_t DelayFrames() const;

private:
    AudioResult Convert(const uint8_t* in, uint32_t inFrames, uint8_t* out, uint32_t outCapacity, uint32_t* outLen);

    SwrContext* context_ = nullptr;
    const platform::audio::wave_format_extensible* inFormat_ = nullptr;
    const platform::audio::wave_format_extensible* outFormat_ = nullptr;
    uint64_t drainedFrames_ = 0;
};
