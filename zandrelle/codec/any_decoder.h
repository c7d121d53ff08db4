// any_decoder: the library's decoder object, one video stream (the "h264_decoder" module over
// libavcodec) and one audio stream (AAC over FAAD2), behind the decoder exports of zorv.h.
#pragma once

#include <cstdint>
#include <string>

#include "zandrelle/base/byte_buffer.h"
#include "zandrelle/codec/stamp_regularisers.h"
#include "zorv.h"

struct SwsContext;

namespace zorv {

struct decoder_module;
struct h264_dec_context;
struct aac_decoder;
class track_config_source;

// The video side; the decoder module works on it. Values as constructed.
struct video_decode_state {
    int stream_type = -1;
    int width = 0;  // of the last picture
    int height = 0;
    int aspect_numerator = 0;  // sample aspect of the last picture, when both terms are at least 1
    int aspect_denominator = 0;
    int display_width = 0;  // the size corrected by the sample aspect
    int display_height = 0;
    int first_picture = -1;  // 1 once a picture came out
    bool deinterlace = false;
    int picture_count = 0;
    int frame_rate = 0;      // pictures per second, 0 while not known
    int frame_interval = 0;  // ms, 0 while not known
    uint32_t last_stamp = 0;
    const char* codec_name = "";
    decoder_module* module = nullptr;
    h264_dec_context* codec = nullptr;  // null while closed
    bool draining = false;              // the codec was told that no more data comes
    // Pictures that are not 8-bit 4:2:0 are converted to I420 into the context's work buffer.
    SwsContext* converter = nullptr;
    int work_buffer_size = 0;
    av_picture* work_picture = nullptr;  // de-interlacing target, made at first use

    video_decode_state() = default;
    video_decode_state(const video_decode_state&) = delete;
    video_decode_state& operator=(const video_decode_state&) = delete;
};

// The audio side. Values as constructed.
struct audio_decode_state {
    int stream_type = -1;
    bool failed = false;  // three failures before the first decoded frame: every frame is refused
    int error_count = 0;
    int channels = 0;     // of the last decoded frame
    int sample_rate = 0;
    int pcm_unit = 0;     // bytes of the first decoded frame
    int frame_count = 0;
    uint32_t last_stamp = 0;
    aac_decoder* codec = nullptr;
    pcm_cacu* regulariser = nullptr;  // owned; made at the first decoded frame
    std::string codec_name;
    byte_buffer config;  // AudioSpecificConfig given by the initialisation

    audio_decode_state() = default;
    audio_decode_state(const audio_decode_state&) = delete;
    audio_decode_state& operator=(const audio_decode_state&) = delete;
};

// Results of the initialisations besides the configuration's length.
enum decoder_init_result : int {
    decoder_init_refused = -1,    // no handle, mode other than 1, no reader or no such track
    decoder_init_malformed = -2,  // an avcC record that does not hold its SPS and PPS
};

class any_decoder {
public:
    any_decoder() = default;
    virtual ~any_decoder();
    any_decoder(const any_decoder&) = delete;
    any_decoder& operator=(const any_decoder&) = delete;

    // 1 opened, 0 already open, -1 no decoder module for the type or the codec did not open.
    int open_video(int stream_type);
    // Decodes a configuration (an avcC record or start-code units) once: its length, 0 for an
    // empty one, decoder_init_malformed for an avcC record that does not hold its SPS and PPS.
    int configure_video(const uint8_t* data, int size);
    // 1 a picture, -1 none; a null frame hands out one picture the codec still holds.
    int decode_video(const media_frame* frame, av_picture* picture);

    // 1, or -1 for a type the decoder does not know (nothing is stored).
    int open_audio(int stream_type);
    void configure_audio(const uint8_t* data, int length);
    // Bytes of 16-bit PCM at *pcm, 0 none, -1 refused or not ADTS, -2 FAAD2 cannot start, -3 a
    // FAAD2 error. channels and rate (when not null) receive the decoded frame's.
    int decode_audio(const uint8_t* data, int length, int16_t** pcm, uint32_t stamp, int* channels, int* rate);

    const video_decode_state& video() const { return video_; }
    const audio_decode_state& audio() const { return audio_; }

private:
    void close_video();
    void close_audio();
    void deinterlace_picture(av_picture* picture);
    int count_audio_failure(int result, int error);
    int deliver_pcm(int bytes, uint32_t stamp, int channels, int rate);

    video_decode_state video_;
    audio_decode_state audio_;
    int id_ = 0;  // in regulariser names
};

// The configuration bytes that the initialisation exports read from a reader handle: the first
// track of the codec ("avc1" or "mp4a") of the kind-1 reader's object (word 7). Null reader or
// object: decoder_init_refused; a reader of kind 2: 0; other kinds: decoder_init_refused. On 1 the
// bytes are in *data and *length.
int reader_track_config(const zorv_word* reader, const char* codec, const uint8_t** data, int* length);

inline any_decoder* to_decoder(zorv_decoder* handle) { return reinterpret_cast<any_decoder*>(handle); }
inline zorv_decoder* to_handle(any_decoder* decoder) { return reinterpret_cast<zorv_decoder*>(decoder); }

}  // namespace zorv
