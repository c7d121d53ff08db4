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

// FAAD2 allocates its filter bank at every initialisation, also at one it then refuses, and frees it
// only when the handle closes: every initialisation after the first gets a new handle. False when
// no handle could be made.
bool fresh_handle(aac_decoder* r) {
    if (r->init_tried) {
        NeAACDecClose(static_cast<NeAACDecHandle>(r->handle));
        r->handle = open_handle();
        r->initialised = false;
        r->init_tried = false;
        r->frames = 0;
    }
    return r->handle != nullptr;
}

int init_from_config(aac_decoder* r, const uint8_t* config, int length) {
    if (!fresh_handle(r)) {
        return -1;
    }
    r->init_tried = true;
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

// Starts FAAD2 from the ADTS header in front of the data: false when it cannot.
bool init_from_stream(aac_decoder* r, const uint8_t* data, int length) {
    if (!begins_with_adts_sync(data, length) || !fresh_handle(r)) {
        return false;
    }
    r->init_tried = true;
    unsigned long rate = 0;
    unsigned char channels = 0;
    if (NeAACDecInit(static_cast<NeAACDecHandle>(r->handle), faad_bytes(data), static_cast<unsigned long>(length),
                     &rate, &channels) != 0) {
        return false;
    }
    r->sample_rate = rate;
    r->channels = channels;
    r->initialised = true;
    return true;
}

// A new handle in place of one FAAD2 can no longer use, initialised again from the kept
// configuration when there is one, else left for the next ADTS header.
void renew_handle(aac_decoder* r) {
    r->init_tried = true;
    if (fresh_handle(r) && !r->config.empty()) {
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
    if (r == nullptr || config == nullptr || length <= 0) {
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
    if (!r->initialised && !init_from_stream(r, data, length)) {
        return aac_decode_no_start;
    }
    ++r->frames;
    NeAACDecFrameInfo info{};
    void* samples = NeAACDecDecode(static_cast<NeAACDecHandle>(r->handle), &info, faad_bytes(data),
                                   static_cast<unsigned long>(length));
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
