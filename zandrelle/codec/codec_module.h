// The codec registry: descriptors of the codecs the library can open, in three lists.
#pragma once

#include <cstdint>

#include "zorv.h"

namespace zorv {

struct video_part;
struct video_decode_state;

// One codec. The functions receive the owner's codec state (for the video encoders the encoder's
// video_part); open sets the state's codec handle when it succeeds and close clears it.
struct codec_module {
    // Encodes the picture, or with a null picture drains a frame the codec holds. pts: in the
    // picture's stamp, out the frame's (90 kHz ticks); dts and key: out. The bytes now in the
    // state's output buffer after its headroom, 0 when nothing came out, or a negative error.
    using video_process_fn = int (*)(const av_picture* picture, int64_t* pts, int64_t* dts, int* key,
                                     video_part* state);

    const char* name;
    int media_type;  // 2 video
    int stream_type;
    void (*open)(video_part* state);
    void (*close)(video_part* state);
    video_process_fn process;
    codec_module* next;  // list link
};

// One decoder. open sets the state's codec when it succeeds and close clears it.
struct decoder_module {
    // Decodes the frame, or with a null frame hands out one picture the codec still holds, into the
    // picture; interlaced out: 1 when the picture is interlaced. 1 a picture, -1 none.
    using process_fn = int (*)(const media_frame* frame, av_picture* picture, video_decode_state* state,
                               int* interlaced);

    const char* name;
    int media_type;  // 2 video
    int stream_type;
    void (*open)(video_decode_state* state);
    void (*close)(video_decode_state* state);
    process_fn process;
    decoder_module* next;  // list link
};

// The three lists, each a head pointer (null when empty); built while the library loads, read
// afterwards.
extern decoder_module* decoder_modules;
extern codec_module* video_encoder_modules;
extern codec_module* audio_encoder_modules;

// Appends the module at the tail of the list and ends the list there.
void register_codec_module(codec_module** list, codec_module* module);
void register_decoder_module(decoder_module** list, decoder_module* module);

// The first module of the list with the stream type, or null.
codec_module* find_codec_module(codec_module* list, int stream_type);
codec_module* find_video_encoder_module(int stream_type);
decoder_module* find_decoder_module(int stream_type);
codec_module* find_audio_encoder_module(int stream_type);

// Registers the library's modules; called once while the library loads (by codec_module.cpp).
void register_library_codec_modules();

}  // namespace zorv
