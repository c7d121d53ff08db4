// The encoder calls over libavcodec's native AAC encoder: s16 interleaved in, fltp to the codec, one
// packet per codec frame out, behind an ADTS header when asked.
#include "platform/faac/faac.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "platform/faac/adts.h"

namespace {

// Sizes the input limit, the reused frame and the pts step. open_codec refuses a codec whose
// frame_size differs.
constexpr unsigned frame_samples = 1024;         // per channel, AAC-LC
constexpr unsigned max_bytes_per_channel = 768;  // 6144 bits per channel and frame (ISO/IEC 14496-3 4.5.3)

faacEncConfiguration default_configuration() {
    faacEncConfiguration c{};
    c.mpegVersion = FAAC_MPEG4;
    c.aacObjectType = FAAC_OBJECT_LOW;
    c.allowMidside = 1;
    c.useLfe = 0;
    c.useTns = 0;
    c.bitRate = 0;
    c.bandWidth = 0;
    c.outputFormat = FAAC_OUTPUT_ADTS;
    c.inputFormat = FAAC_INPUT_16BIT;
    return c;
}

// Checks the four fields that have a fixed set of values. The remaining fields pass with any
// value; open_codec clamps the bandwidth and reads the two switches as zero or nonzero.
bool acceptable(const faacEncConfiguration& c) {
    return (c.mpegVersion == FAAC_MPEG4 || c.mpegVersion == FAAC_MPEG2) && c.aacObjectType == FAAC_OBJECT_LOW &&
           (c.outputFormat == FAAC_OUTPUT_RAW || c.outputFormat == FAAC_OUTPUT_ADTS) &&
           c.inputFormat == FAAC_INPUT_16BIT;
}

}  // namespace

// Holds one codec context plus a frame and a packet that are reused for every call. Configuration
// may be replaced until started is set; after that the encoder moves only forward, from encoding
// to draining.
struct faac_encoder {
    unsigned long sample_rate = 0;
    unsigned channels = 0;
    int rate_index = -1;
    faacEncConfiguration applied{};  // what the open codec runs with
    // A copy, so edits the caller makes through the pointer do not touch applied until apply
    // accepts them.
    faacEncConfiguration exposed{};  // handed out by faacEncGetCurrentConfiguration
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool started = false;  // a frame went to the codec: the configuration is fixed
    bool draining = false;  // the codec was told the input ended: it only gives what it holds
    // Counts samples per channel, not interleaved values.
    int64_t next_pts = 0;

    faac_encoder() = default;
    // The destructor frees raw pointers, so a copy would free them twice.
    faac_encoder(const faac_encoder&) = delete;
    faac_encoder& operator=(const faac_encoder&) = delete;
    // The three free calls accept null pointers, so an encoder whose setup stopped halfway can be
    // deleted too.
    ~faac_encoder() {
        avcodec_free_context(&codec);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    // A codec context opened with c, or null.
    AVCodecContext* open_codec(const faacEncConfiguration& c) const {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (aac == nullptr) {
            return nullptr;
        }
        AVCodecContext* ctx = avcodec_alloc_context3(aac);
        if (ctx == nullptr) {
            return nullptr;
        }
        ctx->sample_rate = static_cast<int>(sample_rate);
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&ctx->ch_layout, static_cast<int>(channels));
        ctx->profile = FF_PROFILE_AAC_LOW;
        ctx->thread_count = 1;
        if (c.bitRate > 0) {
            // The configured rate is per channel and the codec's is for the whole stream: 64000
            // with two channels asks for 128000. Zero leaves the codec's default in place.
            ctx->bit_rate = static_cast<int64_t>(c.bitRate) * channels;
        }
        if (c.bandWidth > 0) {
            // Caps the cutoff at half the sample rate: 30000 at 44100 Hz becomes 22050.
            ctx->cutoff = static_cast<int>(c.bandWidth < sample_rate / 2 ? c.bandWidth : sample_rate / 2);
        }
        // For aac_ms, -1 lets the codec decide per band and 0 turns mid/side off, so a nonzero
        // allowMidside permits it without forcing it.
        const bool options_set = av_opt_set_int(ctx->priv_data, "aac_ms", c.allowMidside != 0 ? -1 : 0, 0) >= 0 &&
                                 av_opt_set_int(ctx->priv_data, "aac_tns", c.useTns != 0 ? 1 : 0, 0) >= 0;
        // frame_size is set by avcodec_open2, so it can be compared only after the open succeeds.
        if (!options_set || avcodec_open2(ctx, aac, nullptr) < 0 ||
            ctx->frame_size != static_cast<int>(frame_samples)) {
            avcodec_free_context(&ctx);
            return nullptr;
        }
        return ctx;
    }

    // Opens the new context before freeing the old one, so a refusal at any step leaves codec and
    // applied as they were.
    bool apply(const faacEncConfiguration& c) {
        if (started || !acceptable(c)) {
            return false;
        }
        AVCodecContext* ctx = open_codec(c);
        if (ctx == nullptr) {
            return false;
        }
        avcodec_free_context(&codec);
        codec = ctx;
        applied = c;
        return true;
    }

    // Needs sample_rate and channels set. On failure whatever was allocated stays in the members
    // for the destructor to free.
    bool allocate_frame() {
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (frame == nullptr || packet == nullptr) {
            return false;
        }
        frame->nb_samples = static_cast<int>(frame_samples);
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = static_cast<int>(sample_rate);
        av_channel_layout_default(&frame->ch_layout, static_cast<int>(channels));
        if (frame->ch_layout.nb_channels != static_cast<int>(channels)) {
            return false;
        }
        // The sample count, format and layout must be set first, because the buffer size is
        // computed from them.
        return av_frame_get_buffer(frame, 0) >= 0;
    }

    // Spreads `values` interleaved samples over the planes, silence after them.
    bool fill_frame(const int16_t* input, unsigned values) {
        // The codec may still hold a reference to the buffer of the previous frame; this gives the
        // frame a buffer of its own before it is overwritten.
        if (av_frame_make_writable(frame) < 0) {
            return false;
        }
        // 600 stereo values are 300 samples per channel, followed by 724 zeros in each plane.
        const unsigned per_channel = values / channels;
        for (unsigned ch = 0; ch < channels; ++ch) {
            float* plane = reinterpret_cast<float*>(frame->extended_data[ch]);
            for (unsigned i = 0; i < per_channel; ++i) {
                // Maps -32768 to -1.0 and 32767 to just under 1.0.
                plane[i] = static_cast<float>(input[i * channels + ch]) * (1.0f / 32768.0f);
            }
            // The frame is reused, so without this a short input would be followed by samples of
            // an earlier frame.
            std::memset(plane + per_channel, 0, (frame_samples - per_channel) * sizeof(float));
        }
        frame->pts = next_pts;
        // Advances by a full frame even after a short input, since the padding is encoded as well.
        next_pts += frame_samples;
        return true;
    }

    // Copies the packet behind its header: the bytes written, or -1 when they do not fit.
    int write_packet(unsigned char* out, unsigned size) const {
        const bool adts = applied.outputFormat == FAAC_OUTPUT_ADTS;
        const int header = adts ? platform::adts_header_bytes : 0;
        const int total = header + packet->size;
        // The size is tested for being positive first, so the cast of total to unsigned cannot
        // wrap. Nothing is written to out unless header and payload both fit.
        if (packet->size <= 0 || static_cast<unsigned>(total) > size ||
            (adts && total > platform::adts_max_frame_bytes)) {
            return -1;
        }
        if (adts) {
            platform::write_adts_header(out, static_cast<int>(applied.mpegVersion), FAAC_OBJECT_LOW, rate_index,
                                        static_cast<int>(channels), total);
        }
        std::memcpy(out + header, packet->data, static_cast<size_t>(packet->size));
        return total;
    }
};

namespace {

// One frame the codec still holds once the input ended: its bytes, 0 when none is left, -1 on a
// codec failure or a frame larger than size.
int drain_one(faac_encoder* e, unsigned char* out, unsigned size) {
    // The null frame that announces the end is sent once; the codec answers a second one with an
    // error, so draining remembers it across calls.
    if (!e->draining) {
        if (avcodec_send_frame(e->codec, nullptr) < 0) {
            return -1;
        }
        e->draining = true;
    }
    const int received = avcodec_receive_packet(e->codec, e->packet);
    if (received == AVERROR_EOF || received == AVERROR(EAGAIN)) {
        return 0;
    }
    if (received < 0) {
        return -1;
    }
    const int written = e->write_packet(out, size);
    // Released even when write_packet gave -1, so that frame is gone and the next call goes on
    // with the following one.
    av_packet_unref(e->packet);
    return written;
}

}  // namespace

extern "C" {

faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long* inputSamples,
                          unsigned long* maxOutputBytes) {
    if (inputSamples == nullptr || maxOutputBytes == nullptr || numChannels < 1 || numChannels > 2) {
        return nullptr;
    }
    const int rate_index = platform::adts_rate_index(sampleRate);
    if (rate_index < 0) {
        return nullptr;
    }
    faac_encoder* e = new (std::nothrow) faac_encoder;
    if (e == nullptr) {
        return nullptr;
    }
    e->sample_rate = sampleRate;
    e->channels = numChannels;
    e->rate_index = rate_index;
    // Both calls read the rate and channel count stored just above. Deleting the encoder also
    // frees what the first one allocated if the second fails.
    if (!e->allocate_frame() || !e->apply(default_configuration())) {
        delete e;
        return nullptr;
    }
    e->exposed = e->applied;
    *inputSamples = frame_samples * numChannels;
    *maxOutputBytes = max_bytes_per_channel * numChannels;
    return e;
}

faacEncConfigurationPtr faacEncGetCurrentConfiguration(faacEncHandle encoder) {
    if (encoder == nullptr) {
        return nullptr;
    }
    // Refreshing on each call discards edits that were never applied, and the returned address
    // stays the same for the encoder's lifetime.
    encoder->exposed = encoder->applied;
    return &encoder->exposed;
}

int faacEncSetConfiguration(faacEncHandle encoder, faacEncConfigurationPtr config) {
    if (encoder == nullptr || config == nullptr) {
        return 0;
    }
    // config usually points at exposed, which is overwritten below whether or not the
    // configuration was accepted.
    const faacEncConfiguration wanted = *config;
    const bool ok = encoder->apply(wanted);
    encoder->exposed = encoder->applied;
    return ok ? 1 : 0;
}

int faacEncEncode(faacEncHandle encoder, const int16_t* inputBuffer, unsigned int samplesInput,
                  unsigned char* outputBuffer, unsigned int bufferSize) {
    if (encoder == nullptr || outputBuffer == nullptr) {
        return -1;
    }
    if (samplesInput == 0) {
        // Zero samples before any input return 0 without telling the codec that the input ended,
        // so encoding can still start and the configuration can still change.
        return encoder->started ? drain_one(encoder, outputBuffer, bufferSize) : 0;
    }
    if (encoder->draining) {
        return -1;
    }
    // A stereo call takes at most 2048 values, and an odd count would split a sample frame.
    if (inputBuffer == nullptr || samplesInput > frame_samples * encoder->channels ||
        samplesInput % encoder->channels != 0) {
        return -1;
    }
    if (!encoder->fill_frame(inputBuffer, samplesInput)) {
        return -1;
    }
    // Set before the send, so the configuration stays fixed even if the codec rejects this first
    // frame.
    encoder->started = true;
    if (avcodec_send_frame(encoder->codec, encoder->frame) < 0) {
        return -1;
    }
    const int received = avcodec_receive_packet(encoder->codec, encoder->packet);
    // The codec took the frame but needs more input before it can give a packet; this is its
    // delay, not a failure.
    if (received == AVERROR(EAGAIN)) {
        return 0;
    }
    if (received < 0) {
        return -1;
    }
    const int written = encoder->write_packet(outputBuffer, bufferSize);
    av_packet_unref(encoder->packet);
    return written;
}

int faacEncClose(faacEncHandle encoder) {
    if (encoder == nullptr) {
        return -1;
    }
    delete encoder;
    return 0;
}

}  // extern "C"
