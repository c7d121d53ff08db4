// The audio encoder: PCM blocks of any length in, channel adaptation, resampling when the caller's
// rate is not the encoder's, codec frames cut from a byte ring, regular stamps, and every encoded
// frame handed to the caller's synchronising queue or callback.
#include <opencore-amrnb/interf_enc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/clock/clock.h"
#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/aac_wrapper.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/av_syncqueue.h"
#include "zandrelle/codec/ffmpeg_support.h"
#include "zandrelle/codec/media_frame.h"
#include "zandrelle/codec/pcm_frame.h"
#include "zandrelle/codec/pcm_ring.h"
#include "zandrelle/codec/sdp.h"
#include "zandrelle/codec/synqueue.h"

namespace zorv {
namespace {

constexpr int min_sample_rate = 8000;
constexpr int min_bitrate = 1000;
constexpr int aac_high_rate = 12000;  // from this rate on the bitrate cap is aac_high_cap
constexpr int aac_high_cap = 256000;
constexpr int aac_low_cap = 32000;
constexpr int amr_rate = 8000;
constexpr int amr_frame_samples = 160;
constexpr int amr_max_output = 32;           // mode 12.2: one header byte and 244 bits
constexpr int amr_codec_delay_samples = 40;  // the encoder's 5 ms look-ahead
constexpr uint32_t stamp_jump_ms = 3000;
constexpr unsigned regulariser_match_distance = 0;
constexpr unsigned regulariser_check_interval = 32;
constexpr int resampler_unit_limit = 8192;

// The AMR-NB mode of a bitrate: the fastest of the eight rates (4.75 to 12.2 kbit/s) not above it,
// mode 0 below them all.
int amr_mode_for(int bitrate) {
    static constexpr int mode_rates[] = {5150, 5900, 6700, 7400, 7950, 10200, 12200};
    int mode = 0;
    while (mode < 7 && bitrate >= mode_rates[mode]) {
        ++mode;
    }
    return mode;
}

// The 16-bit values per resampler step for a first block at rate r into an encoder at rate e, from
// `values`: the block's values (a stereo block for a mono encoder counted after adaptation).
int resampler_unit_for(int values, int e, int r) {
    int u = values;
    if (e < r) {
        const int k = r / e;
        if (u > resampler_unit_limit) {
            u = 2048 * k;
        } else {
            // A unit of whole k-sample groups, unless that grows beyond the limit.
            int v = u;
            for (int m = 2; v % k != 0 && v < resampler_unit_limit; ++m) {
                v = m * u;
            }
            if (v != u && trace::enabled(trace::lifecycle)) {
                trace::line(trace::lifecycle, "change sampleunit to %d", v);
            }
            u = v;
        }
    }
    if (std::max(e, r) % std::min(e, r) != 0 && r % 8000 == 0) {
        int forced = u;
        if (e == 44100) {
            const int s = r / 100;  // 10 ms of input: 441 output values at 44100
            forced = 9 * s;
            for (int m = 2; m <= 9; ++m) {
                if (m * s > u) {
                    forced = m * s;
                    break;
                }
            }
        } else if (e < r) {
            for (int n = u; n >= 1; --n) {
                const float x = static_cast<float>(n) * static_cast<float>(e) / static_cast<float>(r);
                if (static_cast<float>(static_cast<int>(x + 0.5f)) < x) {
                    forced = n;
                    break;
                }
            }
        }
        if (forced != u && trace::enabled(trace::lifecycle)) {
            trace::line(trace::lifecycle, "!force bufunit %d", forced);
        }
        u = forced;
    }
    return u;
}

// Copies the left sample of every stereo pair; `frames` sample frames.
void keep_left(const uint8_t* in, size_t frames, uint8_t* out) {
    for (size_t i = 0; i < frames; ++i) {
        std::memcpy(out + 2 * i, in + 4 * i, 2);
    }
}

// Writes every mono sample into both channels; `frames` samples.
void both_channels(const uint8_t* in, size_t frames, uint8_t* out) {
    for (size_t i = 0; i < frames; ++i) {
        std::memcpy(out + 4 * i, in + 2 * i, 2);
        std::memcpy(out + 4 * i + 2, in + 2 * i, 2);
    }
}

// a / b rounded towards minus infinity (b > 0).
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The stamp of the sound that codec call n's frame carries: the regulariser's stamp of the frame it
// begins in, less its distance from that frame's start, truncated towards earlier times as the
// regulariser truncates. Sound from before the first frame (the codec's priming) is counted back
// from the first frame's stamp.
int64_t packet_stamp(const audio_part& a, int n) {
    const int frames_back = a.codec_delay_samples / a.frame_samples;
    int64_t samples_back = a.codec_delay_samples % a.frame_samples;
    int k = n - frames_back;
    if (k < 0) {
        samples_back += static_cast<int64_t>(-k) * a.frame_samples;
        k = 0;
    }
    return static_cast<int64_t>(a.frame_stamps[static_cast<unsigned>(k) % audio_part::stamp_history]) +
           floor_div(-samples_back * 1000, a.sample_rate);
}

// The block's format: a word of 0 (or no format) is the encoder's own value.
struct block_format {
    int channels;
    int rate;
    uint32_t stamp;
};

bool read_format(const zorv_word* format, const audio_part& a, block_format* out) {
    const zorv_word channels = format != nullptr ? format[PCM_FORMAT_CHANNELS] : 0;
    const zorv_word rate = format != nullptr ? format[PCM_FORMAT_SAMPLE_RATE] : 0;
    if (channels < 0 || channels > 2 || rate < 0 || rate > INT32_MAX) {
        return false;
    }
    out->channels = channels == 0 ? a.channels : static_cast<int>(channels);
    out->rate = rate == 0 ? a.sample_rate : static_cast<int>(rate);
    out->stamp = format != nullptr ? static_cast<uint32_t>(format[PCM_FORMAT_STAMP_MS]) : 0;
    return true;
}

}  // namespace

static_assert(aac_codec_delay_samples / 1024 < audio_part::stamp_history);

// ---- open and close ----------------------------------------------------------------------------

bool any_encoder::open_audio(const zorv_word* param) {
    audio_part& a = audio;
    a.stream_type = static_cast<int>(param[AUDIOENC_STREAM_TYPE]);
    a.sample_rate = static_cast<int>(param[AUDIOENC_SAMPLE_RATE]);
    a.channels = static_cast<int>(param[AUDIOENC_CHANNELS]);
    a.bitrate = static_cast<int>(param[AUDIOENC_BITRATE]);
    if (a.stream_type == STREAM_TYPE_AAC) {
        a.aac_bandwidth = aac_bandwidth_class(a.bitrate);
    }
    trace::line(trace::lifecycle, "\nanyenc::create_audio_encoder::streamtype=%d", a.stream_type);
    trace::line(trace::lifecycle, "anyenc::samplerate=%d, channels=%d, bitrate=%d, batch=%d", a.sample_rate, a.channels,
                a.bitrate, 0);
    if (a.sample_rate < min_sample_rate || a.channels < 1 || a.bitrate < min_bitrate) {
        return false;
    }

    if (a.stream_type == STREAM_TYPE_AAC) {
        a.bitrate = std::min(a.bitrate, a.sample_rate >= aac_high_rate ? aac_high_cap : aac_low_cap);
        ffmpeg_init_once();  // the codec is libavcodec's: its logging follows the library's setting
        aac_wrapper* w = aac_encoder_open(a.channels, a.sample_rate, a.bitrate, a.mpeg_version, a.aac_bandwidth);
        if (w == nullptr) {
            trace::line(trace::lifecycle, "aac_init_encoder() err");
            return false;
        }
        a.codec = w;
        a.sample_unit = aac_encoder_input_samples(w);
        a.max_output_bytes = aac_encoder_max_output(w);
        a.frame_samples = a.sample_unit / a.channels;
        a.codec_delay_samples = aac_codec_delay_samples;
        trace::line(trace::detail, "anyenc::sampleunit=%d, bitsize=%d, framedura=%d", a.sample_unit, a.max_output_bytes,
                    a.frame_samples * 1000 / a.sample_rate);
        build_aac_config(a);
        build_audio_sdp(a);
        trace::line(trace::lifecycle, "!anyenc::open encoder(AAC) success\n");
    } else if (a.stream_type == STREAM_TYPE_AMR) {
        // The codec is narrowband speech: 160 mono samples at 8000 Hz per frame.
        if (a.sample_rate != amr_rate || a.channels != 1) {
            trace::line(trace::lifecycle, "!anyenc::AMR-NB takes 8000 Hz mono only, samplerate=%d, channels=%d",
                        a.sample_rate, a.channels);
            return false;
        }
        a.codec = Encoder_Interface_init(0);
        if (a.codec == nullptr) {
            trace::line(trace::lifecycle, "create AMR_encoder fail");
            return false;
        }
        a.max_output_bytes = amr_max_output;
        a.sample_unit = amr_frame_samples * a.channels;
        a.frame_samples = amr_frame_samples;
        a.codec_delay_samples = amr_codec_delay_samples;
        a.amr_mode = amr_mode_for(a.bitrate);
        trace::line(trace::detail, "amrenc::encmode=%d, sampleunit=%d, bitsize=%d, framedura=%d", a.amr_mode,
                    a.sample_unit, a.max_output_bytes, amr_frame_samples * 1000 / amr_rate);
        build_audio_sdp(a);
        trace::line(trace::lifecycle, "!anyenc::open encoder(AMR) success\n");
    } else if (a.stream_type != STREAM_TYPE_WMA) {
        // The registry's audio list stays empty: no other type has an encoder.
        trace::line(trace::lifecycle, "!anyenc::no encoder found, streamtype=%d", a.stream_type);
    }
    return a.codec != nullptr;
}

void any_encoder::close_audio() {
    audio_part& a = audio;
    if (a.codec != nullptr) {
        trace::block closing(trace::lifecycle, "del audioenc {");
        closing.set_close_text("} AE");
        if (a.stream_type == STREAM_TYPE_AAC) {
            aac_encoder_close(static_cast<aac_wrapper*>(a.codec));
        } else if (a.stream_type == STREAM_TYPE_AMR) {
            Encoder_Interface_exit(a.codec);
        }
        a.codec = nullptr;
    }
    pcm_cacu_destroy(a.regulariser);
    a.regulariser = nullptr;
    a.~audio_part();
    new (&a) audio_part();
}

// ---- the first block ---------------------------------------------------------------------------

namespace {

// Sizes the resampler, the rings and the buffers from the first block (its rate, channels and
// length after the partial sample frame was dropped) and creates the regulariser: 0, or
// ZORV_AUDIOENC_FAILED when memory ran out (the next block tries again) or the resampler cannot be
// built for the rates (every block of that rate then fails).
int size_from_first_block(audio_part& a, const block_format& f, int length);

int try_size_from_first_block(audio_part& a, const block_format& f, int length) {
    try {
        return size_from_first_block(a, f, length);
    } catch (const std::bad_alloc&) {
        a.init_state = -1;
        return ZORV_AUDIOENC_FAILED;
    }
}

int size_from_first_block(audio_part& a, const block_format& f, int length) {
    a.init_state = 1;
    a.first_input_rate = f.rate;
    a.first_input_channels = f.channels;
    trace::block init(trace::lifecycle, "any_encoder::audio::init {");
    if (trace::enabled(trace::lifecycle)) {
        trace::prefixed(trace::lifecycle, "input: samplerate=%d, channels=%d, bytes=%d", f.rate, f.channels, length);
        trace::prefixed(trace::lifecycle, "encoder: samplerate=%d, channels=%d, sampleunit=%d", a.sample_rate,
                        a.channels, a.sample_unit);
    }
    const bool stereo_to_mono = f.channels == 2 && a.channels == 1;

    bool resampler_ready = true;
    int unit = 0;
    if (f.rate != a.sample_rate) {
        unit = resampler_unit_for(stereo_to_mono ? length / 4 : length / 2, a.sample_rate, f.rate);
        a.resampler = std::make_unique<sample_transfer>();
        resampler_ready = a.resampler->init(f.rate, a.sample_rate, unit, a.channels);
        if (!resampler_ready) {
            trace::prefixed(trace::lifecycle, "!enc::audio::sample_transfer::init fail, rate=%d->%d, unit=%d", f.rate,
                            a.sample_rate, unit);
        }
    }
    a.resampler_unit = unit;

    // One codec frame, one resampler unit or what one resampler step can write, whichever is the
    // largest; at least the longest block; then room for the adapted channels and four of them.
    const int step_output = resampler_ready && a.resampler ? a.resampler->max_output() : 0;
    uint64_t size = static_cast<uint64_t>(std::max({a.sample_unit, unit, step_output})) * 2;
    size = std::max<uint64_t>(size, static_cast<uint64_t>(a.max_input_length));
    if (f.channels < a.channels) {
        size *= 2;
    } else if (f.channels > a.channels) {
        size /= 2;
    }
    size *= 4;
    a.pcm_size = static_cast<unsigned>(size);
    a.resampler_input.reset(2 * a.pcm_size);
    a.frame_ring.reset(2 * a.pcm_size);
    a.pcm_unit.assign(a.pcm_size, 0);
    a.output_buffer.assign(static_cast<size_t>(a.headroom + a.max_output_bytes), 0);
    pcm_cacu_destroy(a.regulariser);
    char name[32];
    std::snprintf(name, sizeof name, "aenc.%u", 0u);
    a.regulariser = pcm_cacu_create(static_cast<unsigned>(a.sample_rate), static_cast<unsigned>(a.channels),
                                    regulariser_match_distance, regulariser_check_interval, name);
    if (a.resampler_input.capacity == 0 || a.frame_ring.capacity == 0 || a.regulariser == nullptr) {
        a.init_state = -1;
        return ZORV_AUDIOENC_FAILED;
    }
    trace::prefixed(trace::lifecycle, "pcmsize=%u", a.pcm_size);
    if (stereo_to_mono) {
        trace::prefixed(trace::lifecycle, "using left channel");
    }
    return resampler_ready ? 0 : ZORV_AUDIOENC_FAILED;
}

}  // namespace

// ---- encoding ----------------------------------------------------------------------------------

namespace {

// Follows the capture stamps for the trace: the first one and restarted clocks.
void track_input_stamps(audio_part& a, uint32_t s) {
    if (s != 0) {
        if (a.stamp_base == 0) {
            a.stamp_base = s;
            trace::line(trace::lifecycle, "enc::audio::stampbase=%u @ %u", s,
                        static_cast<uint32_t>(platform::monotonic_ms()));
        }
        if (a.last_input_stamp != 0 &&
            (s > a.last_input_stamp + stamp_jump_ms || a.last_input_stamp > s + stamp_jump_ms)) {
            trace::line(trace::lifecycle, "!enc::audio::timer Reseted, %u-->%u", a.last_input_stamp, s);
            a.stamp_base = s;
        }
    }
    a.last_input_stamp = s;
}

// Writes n bytes of channel-adapted PCM into the frame ring, straight or unit by unit through the
// resampler: 0, or ZORV_AUDIOENC_FAILED when a resampler step fails.
int feed(audio_part& a, const uint8_t* block, unsigned n, bool resampling) {
    if (!resampling) {
        ring_write(a.frame_ring, block, n);
        return 0;
    }
    if (static_cast<unsigned>(a.resampler_input.fill) + n > a.resampler_input.capacity) {
        ring_clear(a.resampler_input);
        trace::line(trace::detail, "enc::audio::input for ST overflow");
    }
    ring_write(a.resampler_input, block, n);
    const auto unit_bytes = static_cast<unsigned>(a.resampler_unit) * 2;
    while (static_cast<unsigned>(a.resampler_input.fill) >= unit_bytes) {
        if (ring_read(a.resampler_input, a.pcm_unit.data(), unit_bytes) < unit_bytes) {
            trace::line(trace::detail, "enc::audio::sample_transfer::pop fail");
            break;
        }
        int16_t* out = a.resampler->output_samples();
        const int produced =
            a.resampler->transfer(reinterpret_cast<const int16_t*>(a.pcm_unit.data()), a.resampler_unit, out);
        if (produced < 0) {
            trace::line(trace::lifecycle, "enc::audio::sample_transfer::transfer fail");
            return ZORV_AUDIOENC_FAILED;
        }
        ring_write(a.frame_ring, reinterpret_cast<const uint8_t*>(out), static_cast<unsigned>(produced) * 2);
    }
    return 0;
}

}  // namespace

int any_encoder::encode_audio(zorv_word* param) {
    audio_part& a = audio;
    param[AUDIOENC_OUT_DATA] = 0;
    param[AUDIOENC_OUT_LENGTH] = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(param[AUDIOENC_PCM_DATA]);
    const zorv_word given_length = param[AUDIOENC_PCM_LENGTH];
    if (data == nullptr && given_length == 0) {
        return drain_audio(param);
    }
    if (data == nullptr || given_length <= 0 || given_length > ZORV_AUDIOENC_MAX_BLOCK_BYTES) {
        return ZORV_AUDIOENC_REFUSED;
    }
    if (a.codec == nullptr) {
        return ZORV_AUDIOENC_NOT_OPEN;
    }
    block_format f{};
    if (!read_format(reinterpret_cast<const zorv_word*>(param[AUDIOENC_PCM_FORMAT]), a, &f)) {
        return ZORV_AUDIOENC_REFUSED;
    }
    // Whole sample frames only: a stray byte would shift every later sample.
    const int frame_bytes_in = 2 * f.channels;
    const int length = static_cast<int>(given_length) - static_cast<int>(given_length) % frame_bytes_in;
    if (length == 0) {
        return ZORV_AUDIOENC_REFUSED;
    }
    a.max_input_length = std::max(a.max_input_length, length);
    if (a.init_state < 0) {
        const int sized = try_size_from_first_block(a, f, length);
        if (sized < 0) {
            return sized;
        }
    }

    // The resampler converts the first block's rate only.
    const bool resampling = f.rate != a.sample_rate;
    if (resampling && (!a.resampler || f.rate != a.first_input_rate)) {
        return ZORV_AUDIOENC_RATE_CHANGED;
    }

    // Channel adaptation into the PCM unit buffer.
    const uint8_t* block = data;
    auto n = static_cast<unsigned>(length);
    if (f.channels == 2 && a.channels == 1) {
        n = static_cast<unsigned>(length) / 2;
        if (a.pcm_size < n) {
            return ZORV_AUDIOENC_TOO_LONG;
        }
        keep_left(data, static_cast<size_t>(length) / 4, a.pcm_unit.data());
        block = a.pcm_unit.data();
    } else if (f.channels == 1 && a.channels == 2) {
        n = static_cast<unsigned>(length) * 2;
        if (a.pcm_size < n) {
            return ZORV_AUDIOENC_TOO_LONG;
        }
        both_channels(data, static_cast<size_t>(length) / 2, a.pcm_unit.data());
        block = a.pcm_unit.data();
    }

    track_input_stamps(a, f.stamp);
    const int fed = feed(a, block, n, resampling);
    if (fed < 0) {
        return fed;
    }
    // The capture time of the sound written last, as the sample frames since the block's stamp.
    const int channel_bytes = 2 * a.channels;
    const int64_t block_frames = n / static_cast<unsigned>(channel_bytes);
    const int64_t waiting = resampling ? a.resampler_input.fill / channel_bytes : 0;
    return cut_frames(param, f.stamp, block_frames - waiting, f.rate, waiting > 0);
}

int any_encoder::cut_frames(zorv_word* param, uint32_t s, int64_t written_frames, int input_rate, bool waiting) {
    audio_part& a = audio;
    bool cut = false;
    const auto frame_bytes = static_cast<unsigned>(a.sample_unit) * 2;
    const int channel_bytes = 2 * a.channels;
    uint8_t* const output = a.output_buffer.data() + a.headroom;
    while (a.frame_ring.fill > 0) {
        if (static_cast<unsigned>(a.frame_ring.fill) < frame_bytes) {
            return 0;
        }
        // The regulariser gets the capture time of the frame's own first sample, which may lie in an
        // earlier block or wait in the resampler's ring, rounded up to whole ms: it truncates its
        // own stamps, so the two meet (and it takes a new base) only on whole milliseconds.
        uint32_t stamp = 0;
        if (s != 0) {
            const int64_t held = a.frame_ring.fill / channel_bytes;
            const int64_t after = -floor_div(held * 1000 * input_rate - written_frames * 1000 * a.sample_rate,
                                             static_cast<int64_t>(input_rate) * a.sample_rate);
            stamp = static_cast<uint32_t>(std::max<int64_t>(static_cast<int64_t>(s) + after, 1));
        }
        ring_read(a.frame_ring, a.pcm_unit.data(), frame_bytes);
        cut = true;
        a.frame_stamp = pcm_cacu_step(a.regulariser, stamp, frame_bytes, nullptr, 0);
        const int count = a.frame_count;
        a.frame_stamps[static_cast<unsigned>(count) % audio_part::stamp_history] = a.frame_stamp;

        zorv_word pcm[PCM_FRAME_WORDS] = {};
        pcm[PCM_FRAME_LENGTH] = static_cast<zorv_word>(frame_bytes);
        pcm[PCM_FRAME_DATA] = reinterpret_cast<zorv_word>(a.pcm_unit.data());
        on_pcm(pcm, param);

        const auto* samples = reinterpret_cast<const int16_t*>(a.pcm_unit.data());
        int result = -1;
        if (a.stream_type == STREAM_TYPE_AAC) {
            result = aac_encoder_encode(static_cast<aac_wrapper*>(a.codec), samples, a.sample_unit, output,
                                        a.max_output_bytes);
            if (result < 1 && trace::enabled(trace::dump)) {
                trace::line(trace::dump, "accenc::packet[%d]=%d", count, result);
            }
        } else if (a.stream_type == STREAM_TYPE_AMR) {
            result = Encoder_Interface_Encode(a.codec, static_cast<Mode>(a.amr_mode), samples, output, 0);
        }
        ++a.frame_count;
        if (result > 0) {
            deliver_frame(param, count, result);
        } else if (result < 0) {
            return ZORV_AUDIOENC_FAILED;
        }
    }
    // Emptied exactly by the frames of this block, with nothing waiting in front of the resampler:
    // the next frame begins with the next block, whose stamp is the next frame's.
    if (cut && !waiting) {
        pcm_cacu_reanchor(a.regulariser);
    }
    return 0;
}

void any_encoder::deliver_frame(zorv_word* param, int count, int n) {
    audio_part& a = audio;
    media_frame frame;
    reset_media_frame(&frame);
    frame.payload = a.output_buffer.data();
    frame.offset = a.headroom;
    frame.size = static_cast<uint32_t>(n);
    frame.media_type = 1;
    frame.stream_type = a.stream_type;
    frame.timescale = 1;
    frame.sequence = count;
    frame.pts = packet_stamp(a, count);
    on_encoded_frame(&frame, param);
}

int any_encoder::drain_audio(zorv_word* param) {
    audio_part& a = audio;
    if (a.codec == nullptr) {
        return ZORV_AUDIOENC_NOT_OPEN;
    }
    if (a.init_state < 0) {
        return 0;  // no block was given: nothing is held
    }
    uint8_t* const output = a.output_buffer.data() + a.headroom;
    const auto frame_bytes = static_cast<unsigned>(a.sample_unit) * 2;
    const uint32_t frame_ms = static_cast<uint32_t>(static_cast<int64_t>(a.frame_samples) * 1000 / a.sample_rate);
    if (a.frame_ring.fill > 0) {
        const auto held = static_cast<unsigned>(a.frame_ring.fill);
        std::fill(a.pcm_unit.begin(), a.pcm_unit.begin() + frame_bytes, uint8_t{0});
        ring_read(a.frame_ring, a.pcm_unit.data(), held);
        a.frame_stamp = pcm_cacu_step(a.regulariser, 0, frame_bytes, nullptr, 0);
        const int count = a.frame_count;
        a.frame_stamps[static_cast<unsigned>(count) % audio_part::stamp_history] = a.frame_stamp;
        const auto* samples = reinterpret_cast<const int16_t*>(a.pcm_unit.data());
        const int result =
            a.stream_type == STREAM_TYPE_AAC
                ? aac_encoder_encode(static_cast<aac_wrapper*>(a.codec), samples, a.sample_unit, output,
                                     a.max_output_bytes)
                : Encoder_Interface_Encode(a.codec, static_cast<Mode>(a.amr_mode), samples, output, 0);
        ++a.frame_count;
        if (result < 0) {
            return ZORV_AUDIOENC_FAILED;
        }
        if (result > 0) {
            deliver_frame(param, count, result);
        }
    }
    if (a.stream_type != STREAM_TYPE_AAC) {
        return 0;  // AMR-NB holds no frame back
    }
    for (;;) {
        const int count = a.frame_count;
        const uint32_t previous = a.frame_stamps[static_cast<unsigned>(count + audio_part::stamp_history - 1) %
                                                 audio_part::stamp_history];
        a.frame_stamps[static_cast<unsigned>(count) % audio_part::stamp_history] = previous + frame_ms;
        const int result =
            aac_encoder_encode(static_cast<aac_wrapper*>(a.codec), nullptr, 0, output, a.max_output_bytes);
        if (result < 0) {
            return ZORV_AUDIOENC_FAILED;
        }
        if (result == 0) {
            return 0;
        }
        ++a.frame_count;
        deliver_frame(param, count, result);
    }
}

void zorv_audioenc::on_encoded_frame(media_frame* frame, zorv_word* param) {
    if (frame == nullptr || param == nullptr) {
        return;
    }
    if (auto* queue = reinterpret_cast<synqueue*>(param[AUDIOENC_SYNQUEUE])) {
        auto* copy = static_cast<media_frame*>(std::malloc(sizeof(media_frame)));
        if (copy == nullptr) {
            return;
        }
        if (clone_media_frame(copy, frame, 0) != 0) {
            std::free(copy);
            return;
        }
        synqueue_push(queue, copy);
        return;
    }
    if (auto callback = reinterpret_cast<media_callback>(param[AUDIOENC_CALLBACK])) {
        zorv_word info[AUDIO_FRAME_INFO_WORDS] = {};
        info[AUDIO_FRAME_INFO_RESERVED] = 1;
        info[AUDIO_FRAME_INFO_STAMP_MS] = stamp_ms(frame->pts, frame->timescale);
        callback(MEDIA_CALLBACK_ENCODED_AUDIO, reinterpret_cast<void*>(param[AUDIOENC_USER]),
                 static_cast<int>(frame->size), frame->payload + frame->offset, info);
    }
}

}  // namespace zorv

ZORV_API zorv_encoder* zorv_open_audioencoder(zorv_word* param) {
    if (param == nullptr) {
        return nullptr;
    }
    return zorv::guard_export<zorv_encoder*>(__func__, nullptr, [param]() -> zorv_encoder* {
        auto encoder = std::make_unique<zorv::zorv_audioenc>();
        return encoder->open_audio(param) ? zorv::to_handle(encoder.release()) : nullptr;
    });
}

ZORV_API int zorv_encode_audioframe(zorv_encoder* encoder, zorv_word* param) {
    if (encoder == nullptr || param == nullptr) {
        return ZORV_AUDIOENC_REFUSED;
    }
    return zorv::guard_export<int>(__func__, ZORV_AUDIOENC_FAILED,
                                   [&] { return zorv::to_encoder(encoder)->encode_audio(param); });
}

ZORV_API void zorv_stop_audioencoder(zorv_encoder* encoder, zorv_word*) { delete zorv::to_encoder(encoder); }
