// any_encoder: the library's encoder object, with a video part and an audio part of which each
// encoder uses its own, and the accessors through which packers and writers read what it knows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zandrelle/base/byte_buffer.h"
#include "zandrelle/base/pcm_buffer.h"
#include "zandrelle/codec/sample_transfer.h"
#include "zandrelle/codec/stamp_regularisers.h"
#include "zorv.h"

namespace zorv {

struct codec_module;

// The video part; the codec module works on it. Values as constructed.
struct video_part {
    int stream_type = -1;
    int width = 0;
    int height = 0;
    int bitrate = 0;  // bits per second
    int frame_rate = 0;
    int key_interval = 3;
    int rate_control_hundredths = 0;
    int aspect_kind = -1;  // display-aspect inputs of the sample-aspect search; no export sets them
    int aspect_width = -1;
    int aspect_height = -1;
    uint16_t rtp_payload_type = 96;
    uint16_t rtp_port = 0;
    bool sps_wanted = true;  // the next IDR picture's parameter sets are captured
    bool pps_wanted = true;
    byte_buffer header_block;  // SPS and PPS with their start codes, in the order captured
    byte_buffer sps;           // without start code
    byte_buffer pps;           // without start code
    std::string sdp;           // the m=video section
    codec_module* module = nullptr;
    void* codec = nullptr;        // the module's state; non-null while open
    zorv_word* settings = nullptr;  // h264enc_param block owned by the encoder (malloc)
    int lookahead_count = 0;        // pictures taken before the first output, up to 1000
    int64_t bframe_delay = -1;      // 90 kHz ticks by which the codec shifts its stamps
    uint8_t* output_buffer = nullptr;  // the codec writes each frame at output_buffer + headroom
    int output_size = 0;
    int headroom = 32;
    uint32_t stamp_base = 0;  // capture stamps (ms) seen by the encode path
    uint32_t last_stamp = 0;
    uint8_t* packed_picture = nullptr;  // I420 copy of a packed 4:2:2 picture (malloc)

    video_part() = default;
    video_part(const video_part&) = delete;
    video_part& operator=(const video_part&) = delete;
};

// The audio part: the description of its stream, read by the audio SDP, the AAC configuration and
// the header items, and the audio encoder's state (codec, rings, resampler, regulariser), which the
// audio encoder opens, sizes at its first block and closes (close_audio).
struct audio_part {
    int stream_type = -1;
    int sample_rate = 0;
    int channels = 0;
    int bitrate = 0;  // bits per second; AAC clamped at open
    uint16_t rtp_payload_type = 97;
    uint16_t rtp_port = 0;
    std::string sdp;          // the m=audio section
    byte_buffer aac_config;   // AudioSpecificConfig, 2 bytes once built

    int init_state = -1;       // -1 until the first block sized the buffers
    int frame_count = 0;       // codec frames encoded, also those that gave no output
    int max_output_bytes = 0;  // largest frame the codec can produce
    int headroom = 32;         // kept free in front of every encoded frame
    int first_input_rate = 0;
    int first_input_channels = 0;
    int max_input_length = 0;  // largest block in bytes so far
    void* codec = nullptr;     // aac_wrapper or the AMR-NB encoder state; null when none
    pcm_cacu* regulariser = nullptr;              // owned; created at the first block
    std::unique_ptr<sample_transfer> resampler;  // when the first block's rate is not the encoder's
    std::vector<uint8_t> output_buffer;           // headroom + max_output_bytes
    std::vector<uint8_t> pcm_unit;                // pcm_size bytes
    unsigned pcm_size = 0;
    int sample_unit = 0;     // 16-bit values per codec frame, all channels together
    int resampler_unit = 0;  // 16-bit values per resampler step; 0 without a resampler
    uint32_t stamp_base = 0;        // capture stamps, for the trace only
    uint32_t last_input_stamp = 0;
    uint32_t frame_stamp = 0;  // regulariser stamp of the codec frame being encoded
    int mpeg_version = 0;      // 0 MPEG-4
    int aac_bandwidth = -1;    // Hz; the bandwidth class set at open, -1 for the table
    int amr_mode = -1;         // 0 to 7 from the bitrate
    pcm_buffer resampler_input;  // ring in front of the resampler
    pcm_buffer frame_ring;       // ring that codec frames are cut from

    // The codec's output lags its input: the frame that comes out of codec call n decodes to the
    // sound that begins codec_delay_samples before frame n's first sample. Regulariser stamps of the
    // latest frames, by frame count.
    static constexpr int stamp_history = 4;
    int codec_delay_samples = 0;
    int frame_samples = 0;  // sample frames per codec frame
    uint32_t frame_stamps[stamp_history] = {};

    audio_part() = default;
    audio_part(const audio_part&) = delete;
    audio_part& operator=(const audio_part&) = delete;
};

// The ordered, owned item list of a recording's header.
using header_item_list = std::vector<std::unique_ptr<byte_buffer>>;

class any_encoder {
public:
    any_encoder();
    virtual ~any_encoder();
    any_encoder(const any_encoder&) = delete;
    any_encoder& operator=(const any_encoder&) = delete;

    // Called with the picture about to be encoded; may replace it, or clear the pointer to refuse
    // it. The context word is null.
    virtual void on_picture(av_picture** picture, void* context);
    // Called with each codec frame's PCM (a pcm_frame record) before it is encoded.
    virtual void on_pcm(zorv_word* pcm_frame, zorv_word* param);
    // Delivers one encoded audio frame.
    virtual void on_encoded_frame(media_frame* frame, zorv_word* param);

    // Takes words 0 to 8 of a videoenc_param record and opens the codec; false when it cannot.
    bool open_video(const zorv_word* param);
    // Opens the codec for the video part's settings; true when it is open.
    bool create_video_encoder();

    // Encodes one picture (pts in: its stamp; out with dts and key: the frame's), or drains one
    // frame the codec holds: the bytes at output_buffer + headroom, 0, or a negative error.
    int encode_picture(av_picture* picture, int64_t* pts, int64_t* dts, int* key, bool track);
    int drain(int64_t* pts, int64_t* dts, int* key);
    // Follows the capture stamps for the trace; the picture is returned unchanged.
    av_picture* track_stamps(av_picture* picture);

    // Takes words 0 and 3 to 5 of an audioenc_param record and opens the audio codec; false when the
    // record is refused or the codec cannot be opened.
    bool open_audio(const zorv_word* param);
    // Consumes the PCM block of words 10 to 12 and delivers the frames it completes through
    // on_encoded_frame: 0 or a zorv_audioenc_result.
    int encode_audio(zorv_word* param);
    // The end of the input: encodes the part of a codec frame the ring still holds, padded with
    // silence, and every frame the codec holds back, each delivered as encode_audio delivers.
    // 0 or a zorv_audioenc_result.
    int drain_audio(zorv_word* param);

    // Accessors; each does nothing for a null encoder.
    // Copies the SPS and the PPS (without start codes); a buffer stays as it was while its source
    // is empty.
    static void get_sps_pps(const any_encoder* encoder, byte_buffer* sps, byte_buffer* pps);
    static void get_aac_config(const any_encoder* encoder, byte_buffer* config);
    // Kind 1 the audio section, kind 2 the video section; other kinds do nothing.
    static void get_sdp(int kind, const any_encoder* encoder, std::string* out);
    static void get_video_size(const any_encoder* encoder, int* width, int* height);
    // Appends the header items of a recording: kind 2 video (tags 32 to 36), kind 1 audio (16 to 19).
    static void add_header_items(int kind, const any_encoder* encoder, header_item_list* items);

    video_part video;
    audio_part audio;

protected:
    // Closes the codec, frees the buffers and the settings block, and resets the video part.
    void close_video();
    // Closes the audio codec, frees the buffers, the resampler and the regulariser, and resets the
    // audio part.
    void close_audio();
    // Encodes every whole codec frame the frame ring holds, after a block stamped s (0: none) whose
    // last sound written to the ring was captured written_frames sample frames after s at
    // input_rate; `waiting`: some of the block still waits in front of the resampler. 0 or a
    // zorv_audioenc_result.
    int cut_frames(zorv_word* param, uint32_t s, int64_t written_frames, int input_rate, bool waiting);
    // Delivers the n bytes the codec wrote for frame `count`.
    void deliver_frame(zorv_word* param, int count, int n);
};

// The video encoder of zorv_open_videoencoder.
class zorv_videoenc : public any_encoder {
public:
    ~zorv_videoenc() override = default;
};

// The audio encoder of zorv_open_audioencoder: delivers its frames into the record's synchronising
// queue or to its callback.
class zorv_audioenc : public any_encoder {
public:
    ~zorv_audioenc() override = default;
    // Copies the frame into the queue of word 7, or else calls the callback of word 8 as type 17; the
    // frame stays the encoder's.
    void on_encoded_frame(media_frame* frame, zorv_word* param) override;
};

// The library's own H.264 settings for a frame rate and thread count, in a new malloc block of
// H264ENC_WORDS words; null when it cannot be allocated.
zorv_word* library_h264_settings(int threads, int frame_rate);

// Copies a non-empty source into a buffer: the block is replaced (old content dropped) when it is
// missing or not larger than the source.
void copy_into_buffer(byte_buffer* to, const byte_buffer& from);

inline any_encoder* to_encoder(zorv_encoder* handle) { return reinterpret_cast<any_encoder*>(handle); }
inline zorv_encoder* to_handle(any_encoder* encoder) { return reinterpret_cast<zorv_encoder*>(encoder); }

}  // namespace zorv
