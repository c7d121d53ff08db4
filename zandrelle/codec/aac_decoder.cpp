#include "zandrelle/codec/aac_decoder.h"

#include <neaacdec.h>

#include <new>

namespace zorv {

namespace {

// ADTS sync as FAAD2's own stream check sees it: 0xFF, then a byte of at least 0xF0.
bool begins_with_adts_sync(const uint8_t* data, int length) { return length >= 2 && data[0] == 0xFF && data[1] >= 0xF0; }

NeAACDecHandle open_handle() {
    NeAACDecHandle h = NeAACDecOpen();
    if (h == nullptr) {
        return nullptr;
    }
    NeAACDecConfigurationPtr configuration = NeAACDecGetCurrentConfiguration(h);
    configuration->outputFormat = FAAD_FMT_16BIT;
    NeAACDecSetConfiguration(h, configuration);
    return h;
}

// FAAD2 reads but never writes the bytes it is given.
unsigned char* faad_bytes(const uint8_t* data) { return const_cast<unsigned char*>(data); }

int init_from_config(aac_decoder* r, const uint8_t* config, int length) {
    unsigned long rate = 0;
    unsigned char channels = 0;
    if (NeAACDecInit2(static_cast<NeAACDecHandle>(r->handle), faad_bytes(config), static_cast<unsigned long>(length),
                      &rate, &channels) != 0) {
        return -1;
    }
    r->sample_rate = rate;
    r->channels = channels;
    r->initialised = true;
    return 0;
}

// A new handle in place of one FAAD2 can no longer use, initialised again from the kept
// configuration when there is one, else left for the next ADTS header.
void renew_handle(aac_decoder* r) {
    NeAACDecClose(static_cast<NeAACDecHandle>(r->handle));
    r->handle = open_handle();
    r->initialised = false;
    r->frames = 0;
    if (r->handle != nullptr && !r->config.empty()) {
        init_from_config(r, r->config.data(), static_cast<int>(r->config.size()));
    }
}

bool is_pcm_layout(const NeAACDecFrameInfo& info, const aac_decoder* r) {
    const bool channels_ok = (info.channels >= 1 && info.channels <= 6) || info.channels == 8;
    return channels_ok && info.samples > 0 && info.samplerate == r->sample_rate;
}

}  // namespace

aac_decoder* aac_decoder_open() {
    auto* r = new (std::nothrow) aac_decoder;
    if (r == nullptr) {
        return nullptr;
    }
    r->handle = open_handle();
    if (r->handle == nullptr) {
        delete r;
        return nullptr;
    }
    return r;
}

void aac_decoder_close(aac_decoder* r) {
    if (r == nullptr) {
        return;
    }
    if (r->handle != nullptr) {
        NeAACDecClose(static_cast<NeAACDecHandle>(r->handle));
    }
    delete r;
}

int aac_decoder_init(aac_decoder* r, const uint8_t* config, int length) {
    if (r == nullptr || r->handle == nullptr || config == nullptr || length <= 0) {
        return -1;
    }
    if (init_from_config(r, config, length) != 0) {
        return -1;
    }
    r->config.assign(config, config + length);
    return 0;
}

int aac_decoder_decode(aac_decoder* r, const uint8_t* data, int length, int16_t** pcm, int* rate, int* channels,
                       int* error) {
    if (error != nullptr) {
        *error = 0;
    }
    if (r == nullptr || r->handle == nullptr || data == nullptr || length <= 0) {
        return aac_decode_refused;
    }
    auto* h = static_cast<NeAACDecHandle>(r->handle);
    if (!r->initialised) {
        unsigned long found_rate = 0;
        unsigned char found_channels = 0;
        if (!begins_with_adts_sync(data, length) ||
            NeAACDecInit(h, faad_bytes(data), static_cast<unsigned long>(length), &found_rate, &found_channels) != 0) {
            return aac_decode_no_start;
        }
        r->sample_rate = found_rate;
        r->channels = found_channels;
        r->initialised = true;
    }
    ++r->frames;
    NeAACDecFrameInfo info{};
    void* samples = NeAACDecDecode(h, &info, faad_bytes(data), static_cast<unsigned long>(length));
    if (info.error != 0) {
        if (error != nullptr) {
            *error = info.error;
        }
        if (info.error == faad_error_channel_change) {
            renew_handle(r);
        }
        return aac_decode_faad_error;
    }
    if (rate != nullptr) {
        *rate = static_cast<int>(info.samplerate);
    }
    if (channels != nullptr) {
        *channels = info.channels;
    }
    if (samples == nullptr || !is_pcm_layout(info, r)) {
        return 0;
    }
    if (pcm != nullptr) {
        *pcm = static_cast<int16_t*>(samples);
    }
    return static_cast<int>(info.samples * 2);
}

}  // namespace zorv
