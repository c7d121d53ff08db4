/*
 * Opens, feeds and closes a FAAC encoder behind one heap record that owns the library handle.
 * aac_encoder_open works out the per-channel bitrate, takes the bandwidth from the caller or the
 * table, and hands the settings to the codec. The two sizes FAAC reports at that point are kept so
 * that callers can size their buffers. A failure on the way closes the encoder again, so a null
 * result leaves nothing to free.
 */
#include "zandrelle/codec/aac_wrapper.h"

#include <new>

namespace zorv {
namespace {

struct bandwidth_row {
    uint64_t rate;  // per-channel bitrate scaled to 44100 Hz
    uint64_t bandwidth;
};
// Rows must stay in ascending order of rate, since the first one that reaches the scaled bitrate
// is taken.
constexpr bandwidth_row bandwidth_table[] = {
    {10000, 1500}, {14500, 2000}, {17460, 3000}, {25960, 3800}, {40000, 6000}, {68000, 16000}, {76000, 20000},
};
constexpr uint64_t table_rate = 44100;

}  // namespace

// 24000 already falls in the 7441 class, while 32000, 64000 and 128000 still belong to the class
// that ends there.
int aac_bandwidth_class(int bitrate) {
    if (bitrate < 24000) {
        return 4961;
    }
    if (bitrate <= 32000) {
        return 7441;
    }
    if (bitrate <= 64000) {
        return 9922;
    }
    if (bitrate <= 128000) {
        return 14883;
    }
    return -1;
}

unsigned aac_table_bandwidth(unsigned long per_channel_bitrate, unsigned long sample_rate) {
    if (sample_rate == 0) {
        return 0;
    }
    // In 64 bits: a per-channel bitrate above 97391 b/s times 44100 no longer fits 32.
    const uint64_t f = static_cast<uint64_t>(per_channel_bitrate) * table_rate / sample_rate;
    for (const bandwidth_row& row : bandwidth_table) {
        if (row.rate >= f) {
            // 64000 b/s at 48000 Hz scales to 58800, picks the 68000 row and gives 16000 * 48000 /
            // 44100 = 17414 Hz.
            return static_cast<unsigned>(row.bandwidth * sample_rate / table_rate);
        }
    }
    return 0;
}

aac_wrapper* aac_encoder_open(int channels, int sample_rate, int bitrate, int mpeg_version, int bandwidth) {
    if (channels < 1 || channels > 2 || sample_rate < 8000 || bitrate < 0) {
        return nullptr;
    }
    unsigned long input_samples = 0;
    unsigned long max_output = 0;
    faacEncHandle encoder = faacEncOpen(static_cast<unsigned long>(sample_rate), static_cast<unsigned>(channels),
                                        &input_samples, &max_output);
    if (encoder == nullptr) {
        return nullptr;
    }
    faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(encoder);
    if (c == nullptr) {
        faacEncClose(encoder);
        return nullptr;
    }
    // The shift divides by the channel count because that is 1 or 2 here: 128000 b/s in stereo
    // leaves 64000 for each.
    const unsigned long per_channel = static_cast<unsigned long>(bitrate) >> (channels - 1);
    c->mpegVersion = static_cast<unsigned>(mpeg_version);
    c->aacObjectType = FAAC_OBJECT_LOW;
    c->allowMidside = 1;
    c->useLfe = 1;
    c->useTns = 0;
    c->bitRate = per_channel;
    c->bandWidth = bandwidth >= 1 ? static_cast<unsigned>(bandwidth)
                                  : aac_table_bandwidth(per_channel, static_cast<unsigned long>(sample_rate));
    c->inputFormat = FAAC_INPUT_16BIT;
    // The output format stays the default, ADTS.
    if (faacEncSetConfiguration(encoder, c) != 1) {
        faacEncClose(encoder);
        return nullptr;
    }
    auto* w = new (std::nothrow) aac_wrapper{encoder, input_samples, max_output};
    if (w == nullptr) {
        faacEncClose(encoder);
    }
    return w;
}

int aac_encoder_input_samples(const aac_wrapper* w) { return w != nullptr ? static_cast<int>(w->input_samples) : 0; }

int aac_encoder_max_output(const aac_wrapper* w) { return w != nullptr ? static_cast<int>(w->max_output) : 0; }

int aac_encoder_encode(aac_wrapper* w, const int16_t* samples, int count, uint8_t* output, int output_size) {
    // Signs are checked before the casts to unsigned below, which would turn -1 into a huge size.
    if (w == nullptr || count < 0 || output_size < 0) {
        return -1;
    }
    return faacEncEncode(w->encoder, samples, static_cast<unsigned>(count), output, static_cast<unsigned>(output_size));
}

void aac_encoder_close(aac_wrapper* w) {
    if (w == nullptr) {
        return;
    }
    faacEncClose(w->encoder);
    delete w;
}

}  // namespace zorv
