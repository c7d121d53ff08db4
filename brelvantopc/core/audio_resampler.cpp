/*
 * Turns captured audio packets into 16-bit stereo at the output rate through one libswresample
 * context. Start checks both formats and builds the context, Process and Drain both go through
 * Convert, and Close or a new Start frees it. A null context_ means not started; Process, Drain
 * and DelayFrames test for it. The two format structs are borrowed, so they must outlive the run.
 */
#include "brelvantopc/core/audio_resampler.h"

#include <algorithm>
#include <cstdio>
#include <new>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

using platform::audio::sample_subformat;
using platform::audio::wave_format_extensible;

namespace {

// Half filter length 60: 120 taps per phase, 1024 phases, linear interpolation between them.
constexpr int filter_taps = 120;
constexpr int filter_phase_shift = 10;

// NONE marks a combination without a match here, such as 24-bit PCM; usable then fails and Start
// refuses the format.
AVSampleFormat sample_format_of(const wave_format_extensible& format) {
    if (format.subformat == sample_subformat::ieee_float && format.bits_per_sample == 32) return AV_SAMPLE_FMT_FLT;
    if (format.subformat == sample_subformat::pcm && format.bits_per_sample == 16) return AV_SAMPLE_FMT_S16;
    if (format.subformat == sample_subformat::pcm && format.bits_per_sample == 32) return AV_SAMPLE_FMT_S32;
    return AV_SAMPLE_FMT_NONE;
}

// The mask counts only when its number of speakers equals the channel count. Six channels with a
// two-speaker mask get the default six-channel layout instead.
bool layout_of(const wave_format_extensible& format, AVChannelLayout* layout) {
    if (format.channels == 0) return false;
    if (format.channel_mask != 0 &&
        av_channel_layout_from_mask(layout, format.channel_mask) == 0 && layout->nb_channels == format.channels) {
        return true;
    }
    av_channel_layout_default(layout, format.channels);
    return true;
}

// The non-zero checks matter later: Process, Convert and Drain divide by block_align, and Drain
// also by the input rate.
bool usable(const wave_format_extensible* format) {
    return format != nullptr && format->samples_per_sec > 0 && format->channels > 0 && format->block_align > 0 &&
           sample_format_of(*format) != AV_SAMPLE_FMT_NONE;
}

}  // namespace

CAudioResampler::~CAudioResampler() { swr_free(&context_); }

AudioResult CAudioResampler::Start(const wave_format_extensible* inFormat, const wave_format_extensible* outFormat) {
    // Freed before the checks, so a refused Start leaves the object not started instead of running
    // on with the old formats.
    swr_free(&context_);
    drainedFrames_ = 0;
    if (!usable(inFormat) || !usable(outFormat) || outFormat->channels != 2 ||
        sample_format_of(*outFormat) != AV_SAMPLE_FMT_S16) {
        return AUDIO_E_INVALIDARG;
    }
    inFormat_ = inFormat;
    outFormat_ = outFormat;
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_STEREO;
    layout_of(*inFormat, &inLayout);
    int failed = swr_alloc_set_opts2(&context_, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(outFormat->samples_per_sec),
                                     &inLayout, sample_format_of(*inFormat), static_cast<int>(inFormat->samples_per_sec),
                                     0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (failed < 0 || context_ == nullptr) return AUDIO_E_OUTOFMEMORY;
    // The options and the mono matrix take effect in swr_init, so they have to be set between the
    // allocation and that call.
    av_opt_set_int(context_, "filter_size", filter_taps, 0);
    av_opt_set_int(context_, "phase_shift", filter_phase_shift, 0);
    av_opt_set_int(context_, "linear_interp", 1, 0);
    av_opt_set_int(context_, "exact_rational", 1, 0);
    if (inFormat->channels == 1) {
        // A microphone's single channel is heard at full level on both sides.
        const double toBoth[2] = {1.0, 1.0};
        swr_set_matrix(context_, toBoth, 1);
    }
    if (swr_init(context_) < 0) {
        swr_free(&context_);
        return AUDIO_E_FAIL;
    }
    return AUDIO_OK;
}

AudioResult CAudioResampler::Convert(const uint8_t* in, uint32_t inFrames, uint8_t* out, uint32_t outCapacity,
                                     uint32_t* outLen) {
    // Rounds down to whole frames: 1002 bytes at 4 bytes per frame give room for 250. A null input
    // puts swr_convert in flush mode.
    const int outFrames = static_cast<int>(outCapacity / outFormat_->block_align);
    uint8_t* outPlanes[1] = {out};
    const uint8_t* inPlanes[1] = {in};
    int produced = swr_convert(context_, outPlanes, outFrames, in != nullptr ? inPlanes : nullptr,
                               static_cast<int>(inFrames));
    if (produced < 0) {
        *outLen = 0;
        return AUDIO_E_FAIL;
    }
    *outLen = static_cast<uint32_t>(produced) * outFormat_->block_align;
    return AUDIO_OK;
}

AudioResult CAudioResampler::Process(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) {
    if (outLen == nullptr) return AUDIO_E_INVALIDARG;
    // The capacity is saved before the zero is written, so every later failure reports no output
    // bytes.
    const uint32_t capacity = *outLen;
    *outLen = 0;
    if (context_ == nullptr) return AUDIO_E_NOT_STARTED;
    if (in == nullptr || out == nullptr || n % inFormat_->block_align != 0) return AUDIO_E_INVALIDARG;
    return Convert(in, n / inFormat_->block_align, out, capacity, outLen);
}

AudioResult CAudioResampler::Drain(uint32_t lastLen, AudioDrainedBlock* block) {
    if (block == nullptr) return AUDIO_E_INVALIDARG;
    if (context_ == nullptr) return AUDIO_E_NOT_STARTED;
    const uint32_t frameBytes = outFormat_->block_align;
    // The last packet's length in output frames: 1920 bytes at 4 per frame are 480 frames, which
    // from 48000 to 44100 Hz become 441. The floor of 256 keeps the chunk above zero; with an
    // empty chunk the first pass would produce nothing and end the loop.
    const uint64_t lastOutFrames =
        uint64_t{lastLen} / inFormat_->block_align * outFormat_->samples_per_sec / inFormat_->samples_per_sec;
    const uint32_t chunk = frameBytes * static_cast<uint32_t>(std::max<uint64_t>(lastOutFrames, 256));
    for (;;) {
        // Each pass grows the block by one chunk, lets the flush fill it and trims it to the bytes
        // written, until a flush yields nothing. Bytes already in the block are kept, also on
        // failure.
        const size_t used = block->bytes.size();
        try {
            block->bytes.resize(used + chunk);
        } catch (const std::bad_alloc&) {
            block->bytes.resize(used);
            std::fputs("no memory\n", stdout);
            return AUDIO_E_OUTOFMEMORY;
        }
        uint32_t produced = 0;
        AudioResult result = Convert(nullptr, 0, block->bytes.data() + used, chunk, &produced);
        block->bytes.resize(used + produced);
        if (result != AUDIO_OK) return result;
        drainedFrames_ += produced / frameBytes;
        if (produced == 0) return AUDIO_OK;
    }
}

uint64_t CAudioResampler::DelayFrames() const {
    if (context_ == nullptr) return 0;
    const int64_t delay = swr_get_delay(context_, outFormat_->samples_per_sec);
    return delay > 0 ? static_cast<uint64_t>(delay) : 0;
}

void CAudioResampler::Close(AudioDrainedBlock* block) {
    if (block != nullptr) {
        block->bytes.clear();
        block->bytes.shrink_to_fit();
    }
    swr_free(&context_);
    inFormat_ = nullptr;
    outFormat_ = nullptr;
}
