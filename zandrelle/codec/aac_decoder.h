// The AAC decoder record over FAAD2 (Debian's libfaad): ADTS frames, or raw frames after an
// AudioSpecificConfig.
#pragma once

#include <cstdint>
#include <vector>

namespace zorv {

// FAAD2's code for an unexpected channel configuration change.
inline constexpr int faad_error_channel_change = 21;

struct aac_decoder {
    void* handle = nullptr;      // NeAACDecHandle
    bool initialised = false;    // FAAD2 knows the stream (from the configuration or an ADTS header)
    bool init_tried = false;     // the handle has had its one initialisation, good or not
    int frames = 0;              // decode calls since the handle was made
    unsigned long sample_rate = 0;  // from FAAD2's initialisation
    unsigned char channels = 0;
    std::vector<uint8_t> config;  // the AudioSpecificConfig FAAD2 accepted, kept for a renewed handle
};

// Results of aac_decoder_decode besides the PCM bytes and 0 (a frame without PCM).
enum aac_decode_result : int {
    aac_decode_refused = -1,     // no record, no handle or no data
    aac_decode_no_start = -2,    // FAAD2 cannot start on the stream
    aac_decode_faad_error = -3,  // FAAD2 reported an error
};

// A record with an open FAAD2 handle (16-bit output), or null.
aac_decoder* aac_decoder_open();
// Closes the handle and frees the record; null is ignored.
void aac_decoder_close(aac_decoder* record);
// Initialises FAAD2 from an AudioSpecificConfig (on a new handle when this one was initialised
// before): 0, or -1 when FAAD2 refuses it.
int aac_decoder_init(aac_decoder* record, const uint8_t* config, int length);
// Decodes one frame (ADTS with its header, or raw after aac_decoder_init); an uninitialised handle
// first starts from the ADTS header in front. Error 21 renews the handle and initialises it again
// from the kept configuration, else from the next ADTS header. PCM bytes (16-bit interleaved, in
// FAAD2's block until the next call) for a frame of 1 to 6 or 8 channels at the initialised rate,
// 0 for a frame without PCM, or an aac_decode_result. rate, channels: the frame's; error: FAAD2's
// code (0 none). Any out pointer may be null.
int aac_decoder_decode(aac_decoder* record, const uint8_t* data, int length, int16_t** pcm, int* rate, int* channels,
                       int* error);

}  // namespace zorv
