/*
 * Keeps linked lists of codec modules and finds a module by its stream type, giving null for an
 * unknown one. A constructor that runs at load appends the H.264 encoder and decoder, so look-ups
 * need no setup call.
 */
#include "zandrelle/codec/codec_module.h"

#include "zandrelle/codec/h264_decoder_module.h"
#include "zandrelle/codec/h264_encoder_module.h"

namespace zorv {

decoder_module* decoder_modules = nullptr;
codec_module* video_encoder_modules = nullptr;
codec_module* audio_encoder_modules = nullptr;

namespace {

template <typename Module>
void append_module(Module** list, Module* module) {
    if (list == nullptr || module == nullptr) {
        return;
    }
    // A module already in the list must not be appended again: clearing next cuts off whatever
    // followed it, and the walk below would then link the module to itself, so a search for an
    // absent type would never end.
    module->next = nullptr;
    // Points at the link rather than the module, so an empty list needs no special case.
    Module** tail = list;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = module;
}

template <typename Module>
Module* find_module(Module* list, int stream_type) {
    // The first match wins, so an earlier module hides a later one of the same type.
    for (Module* m = list; m != nullptr; m = m->next) {
        if (m->stream_type == stream_type) {
            return m;
        }
    }
    return nullptr;
}

}  // namespace

void register_codec_module(codec_module** list, codec_module* module) { append_module(list, module); }

void register_decoder_module(decoder_module** list, decoder_module* module) { append_module(list, module); }

codec_module* find_codec_module(codec_module* list, int stream_type) { return find_module(list, stream_type); }

codec_module* find_video_encoder_module(int stream_type) {
    return find_codec_module(video_encoder_modules, stream_type);
}

decoder_module* find_decoder_module(int stream_type) { return find_module(decoder_modules, stream_type); }

codec_module* find_audio_encoder_module(int stream_type) {
    return find_codec_module(audio_encoder_modules, stream_type);
}

void register_library_codec_modules() {
    register_codec_module(&video_encoder_modules, &h264_encoder_module);
    register_decoder_module(&decoder_modules, &h264_decoder_module);
    // The audio-encoder list stays empty.
}

namespace {

// Runs when the library is loaded, and in every program that links the codec layer's objects. The
// lists and module descriptors are constant-initialised, so they are ready here.
__attribute__((constructor)) void register_modules_at_load() { register_library_codec_modules(); }

}  // namespace

}  // namespace zorv
