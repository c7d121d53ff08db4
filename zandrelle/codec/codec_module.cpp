#include "zandrelle/codec/codec_module.h"

#include "zandrelle/codec/h264_encoder_module.h"

namespace zorv {

codec_module* decoder_modules = nullptr;
codec_module* video_encoder_modules = nullptr;
codec_module* audio_encoder_modules = nullptr;

void register_codec_module(codec_module** list, codec_module* module) {
    if (list == nullptr || module == nullptr) {
        return;
    }
    module->next = nullptr;
    codec_module** tail = list;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = module;
}

codec_module* find_codec_module(codec_module* list, int stream_type) {
    for (codec_module* m = list; m != nullptr; m = m->next) {
        if (m->stream_type == stream_type) {
            return m;
        }
    }
    return nullptr;
}

codec_module* find_video_encoder_module(int stream_type) {
    return find_codec_module(video_encoder_modules, stream_type);
}

codec_module* find_decoder_module(int stream_type) { return find_codec_module(decoder_modules, stream_type); }

codec_module* find_audio_encoder_module(int stream_type) {
    return find_codec_module(audio_encoder_modules, stream_type);
}

void register_library_codec_modules() {
    register_codec_module(&video_encoder_modules, &h264_encoder_module);
    // Decoders go into decoder_modules here; the audio-encoder list stays empty.
}

namespace {

// Runs when the library is loaded, and in every program that links the codec layer's objects. The
// lists and module descriptors are constant-initialised, so they are ready here.
__attribute__((constructor)) void register_modules_at_load() { register_library_codec_modules(); }

}  // namespace

}  // namespace zorv
