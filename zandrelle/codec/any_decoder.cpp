/*
 * Puts video and audio decoding behind one handle type: the exported functions at the end check
 * the handle and forward to an any_decoder. Video goes through a decoder_module chosen by stream
 * type, with optional de-interlacing of its pictures; audio goes through the AAC decoder and then
 * a regulariser that may drop a frame. Each half has its own state, which opening fills and
 * closing resets to its initial values. The expected order is open, then an optional configuration
 * from an MP4 reader, then decode calls, then stop, which deletes the object and closes both
 * halves.
 */
#include "zandrelle/codec/any_decoder.h"

#include <cstdlib>
#include <new>
#include <string>

#include "zandrelle/base/library.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/aac_decoder.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/codec_module.h"
#include "zandrelle/codec/deinterlace.h"
#include "zandrelle/codec/h264_bits.h"
#include "zandrelle/codec/media_frame.h"
#include "zandrelle/codec/track_config_source.h"

namespace zorv {

namespace {

// Decoder-flags bit that forbids de-interlacing.
constexpr int flag_no_deinterlace = 0x1000;
constexpr unsigned audio_match_distance = 0;
constexpr unsigned audio_check_interval = 16;
constexpr unsigned audio_log_flags = 0;
// Failed audio decodes tolerated before the first good frame: the third one shuts the audio half
// off, see count_audio_failure.
constexpr int early_failure_limit = 3;
constexpr int reader_kind_mp4 = 1;
constexpr int reader_kind_mpeg = 2;

// Names of the audio stream types the decoder stores without decoding them.
const char* audio_type_name(int stream_type) {
    // A null name makes open_audio refuse the type; a name alone opens no codec, as AAC is the one
    // type given a decoder there.
    switch (stream_type) {
        case STREAM_TYPE_AAC:
            return "AAC";
        case STREAM_TYPE_MPEG1_AUDIO:
            return "MPEG1";
        case STREAM_TYPE_MPEG2_AUDIO:
            return "MPEG2";
        case STREAM_TYPE_AC3:
            return "AC3";
        case STREAM_TYPE_DTS:
            return "DTS";
        case STREAM_TYPE_PCMU:
            return "PCMU";
        case STREAM_TYPE_PCUA:
            return "PCUA";
        case STREAM_TYPE_AMR:
            return "AMR";
        case STREAM_TYPE_WMA:
            return "WMA";
        case STREAM_TYPE_VORBIS:
            return "VORBIS";
        case STREAM_TYPE_COOK:
            return "COOK";
        default:
            return nullptr;
    }
}

// The configuration in start-code form: an avcC record's SPS and PPS, or other bytes unchanged.
// False for an avcC record that does not hold them.
bool configuration_units(const uint8_t* data, int size, byte_buffer& units) {
    // An avcC record starts with its version byte 1, whereas start-code data starts with a zero
    // byte, so the first byte tells the two forms apart.
    if (data[0] != 1) {
        return units.write_at(data, static_cast<unsigned>(size), 0) == size;
    }
    byte_buffer sps;
    byte_buffer pps;
    if (avcc_to_annexb(data, size, sps, pps, true) != avcc_ok) {
        return false;
    }
    trace::line(trace::detail, "sps=%d", sps.length - 4);
    trace::line(trace::detail, "pps=%d", pps.length - 4);
    // The PPS goes directly behind the SPS: lengths of 20 and 8 put it at offset 20, and the
    // second write must then report 28.
    units.write_at(sps.data, static_cast<unsigned>(sps.length), 0);
    return units.write_at(pps.data, static_cast<unsigned>(pps.length), static_cast<unsigned>(sps.length)) ==
           sps.length + pps.length;
}

}  // namespace

any_decoder::~any_decoder() {
    trace::block block(trace::detail, "del any_decoder {", "} DEC");
    close_video();
    close_audio();
}

int any_decoder::open_video(int stream_type) {
    if (video_.codec != nullptr) {
        return 0;
    }
    decoder_module* module = find_decoder_module(stream_type);
    if (module == nullptr) {
        trace::line(trace::lifecycle, "any_decoder::no decoder found, streamtype=%d", stream_type);
        return -1;
    }
    video_.stream_type = stream_type;
    // The module reports success by setting codec, not by a return value. The module pointer is
    // stored after that test, so a non-null video_.module means an open codec to decode_video and
    // close_video.
    module->open(&video_);
    if (video_.codec == nullptr) {
        return -1;
    }
    video_.module = module;
    trace::line(trace::lifecycle, "!anydec::open decoder(%s) success\n", module->name);
    return 1;
}

int any_decoder::configure_video(const uint8_t* data, int size) {
    trace::line(trace::detail, "any_decoder::set avcc, size=%d", size);
    if (data == nullptr || size <= 0) {
        return 0;
    }
    byte_buffer units;
    if (!configuration_units(data, size, units)) {
        return decoder_init_malformed;
    }
    media_frame frame;
    reset_media_frame(&frame);
    // The payload points into units without a copy, so units has to outlive the decode_video call
    // below.
    frame.payload = units.data;
    frame.size = static_cast<uint32_t>(units.length);
    frame.media_type = 2;
    frame.stream_type = STREAM_TYPE_H264;
    frame.key = 8;
    frame.timescale = 90;
    av_picture scratch;
    reset_av_picture(&scratch);
    // The parameter sets reach the decoder as if they were an ordinary frame; the scratch picture
    // is there because decode_video refuses a null one.
    decode_video(&frame, &scratch);
    return size;
}

int any_decoder::decode_video(const media_frame* frame, av_picture* picture) {
    if (video_.module == nullptr || picture == nullptr) {
        return -1;
    }
    int interlaced = 0;
    const int r = video_.module->process(frame, picture, &video_, &interlaced);
    // The option flags are loaded for each frame, so a change applies from the next picture on.
    // De-interlacing does not alter the result, which stays the module's own.
    if (r > 0 && video_.deinterlace && interlaced != 0 && (decoder_option_flags.load() & flag_no_deinterlace) == 0) {
        deinterlace_picture(picture);
    }
    return r;
}

void any_decoder::deinterlace_picture(av_picture* picture) {
    const int r = deinterlace_call(picture, &video_.work_picture, -1, 0);
    // The work picture is passed by address, so the call can set it; it stays in the state for
    // later frames until close_video releases it.
    if (r < 0) {
        // One failure turns de-interlacing off for the following frames too, until close_video
        // rebuilds the state; the current picture is still delivered.
        video_.deinterlace = false;
        trace::line(trace::detail, "any_decoder::decode_video::deinterlace fail, r=%d", r);
    }
}

void any_decoder::close_video() {
    trace::block block(trace::lifecycle, "del videodec {", "} VD");
    if (video_.module != nullptr) {
        // The module closes first, while the state it works on is still whole.
        video_.module->close(&video_);
    }
    if (video_.work_picture != nullptr) {
        release_av_picture(video_.work_picture);
        std::free(video_.work_picture);
    }
    // Destroying and rebuilding in place gives every field its initial value, so the decoder can
    // be opened again. The rebuild is also needed in the destructor, where the member is destroyed
    // once more after this call.
    video_.~video_decode_state();
    new (&video_) video_decode_state;
}

int any_decoder::open_audio(int stream_type) {
    if (audio_.codec != nullptr) {
        return 0;
    }
    const char* name = audio_type_name(stream_type);
    if (name == nullptr) {
        return -1;
    }
    audio_.stream_type = stream_type;
    audio_.codec_name = name;
    if (stream_type == STREAM_TYPE_AAC) {
        audio_.codec = aac_decoder_open();
        if (audio_.codec != nullptr && audio_.config.length > 0) {
            const int r = aac_decoder_init(audio_.codec, audio_.config.data, audio_.config.length);
            trace::line(trace::detail, "anydec::configure decoder(AAC) %s", r == 0 ? "success" : "fail");
        }
        if (audio_.codec != nullptr) {
            trace::line(trace::lifecycle, "!anydec::open decoder(aac_decoder) success\n");
        }
    }
    // With the type set back to -1, configure_audio ignores later configurations, and decode_audio
    // returns -1 because there is no codec.
    if (audio_.codec == nullptr) {
        audio_.stream_type = -1;
        audio_.codec_name.clear();
    }
    return 1;
}

void any_decoder::configure_audio(const uint8_t* data, int length) {
    if (audio_.stream_type != STREAM_TYPE_AAC || data == nullptr || length <= 0) {
        return;
    }
    if (audio_.config.write_at(data, static_cast<unsigned>(length), 0) != length) {
        return;
    }
    // The stored length must match this configuration, because a length above 0 is what makes
    // decode_audio strip the ADTS header.
    audio_.config.length = length;
    if (audio_.codec != nullptr) {
        const int r = aac_decoder_init(audio_.codec, data, length);
        trace::line(trace::detail, "anydec::configure decoder(AAC) %s", r == 0 ? "success" : "fail");
    }
}

int any_decoder::decode_audio(const uint8_t* data, int length, int16_t** pcm, uint32_t stamp, int* channels,
                              int* rate) {
    // More than 7 bytes are required so that at least one byte follows the shortest ADTS header.
    if (audio_.codec == nullptr || pcm == nullptr || audio_.failed || audio_.stream_type != STREAM_TYPE_AAC ||
        data == nullptr || length <= 7) {
        return -1;
    }
    const unsigned header = adts_header_length(data, static_cast<size_t>(length));
    if (header == 0) {
        trace::line(trace::detail, "anydec::audioFrame[AAC] format error");
        return -1;
    }
    if (audio_.config.length > 0) {
        // A configured decoder reads raw frames: the ADTS header (and its CRC) is left out.
        if (static_cast<unsigned>(length) <= header) {
            // A 9-byte input whose header has a CRC passes both checks above but leaves no
            // payload, and ends here. With 200 bytes and a plain header, 193 go to the decoder.
            return -1;
        }
        data += header;
        length -= static_cast<int>(header);
    }
    int error = 0;
    int frame_rate = 0;
    int frame_channels = 0;
    const int r = aac_decoder_decode(audio_.codec, data, length, pcm, &frame_rate, &frame_channels, &error);
    if (r < 0) {
        return count_audio_failure(r, error);
    }
    // A frame without PCM leaves the caller's channels and rate untouched and does not count as a
    // delivered frame.
    if (r == 0) {
        return 0;
    }
    if (channels != nullptr) {
        *channels = frame_channels;
    }
    if (rate != nullptr) {
        *rate = frame_rate;
    }
    return deliver_pcm(r, stamp, frame_channels, frame_rate);
}

int any_decoder::count_audio_failure(int result, int error) {
    trace::line(trace::detail, "anydec::aac_decoder fail, r=%d, err=%d", result, error);
    // Failures add up without having to be consecutive, but they count only until the first PCM
    // frame arrives; after that no number of errors sets failed. Once set, it makes decode_audio
    // return -1 until close_audio resets the state.
    if (audio_.frame_count == 0 && ++audio_.error_count >= early_failure_limit) {
        audio_.failed = true;
    }
    return result;
}

int any_decoder::deliver_pcm(int bytes, uint32_t stamp, int channels, int rate) {
    // Must run before frame_count is raised below, as 0 marks the first frame. 1024 stereo samples
    // of 16 bits make a unit of 4096 bytes.
    if (audio_.frame_count == 0) {
        audio_.pcm_unit = bytes;
        trace::line(trace::detail, "anydec::AAC::channels=%d, samplerate=%d, pcmunit=%d", channels, rate, bytes);
    }
    if (channels != audio_.channels || rate != audio_.sample_rate) {
        // A new layout: the regulariser starts again with it.
        audio_.channels = channels;
        audio_.sample_rate = rate;
        // The regulariser is created with a fixed rate and channel count, so the old one cannot
        // serve the new layout; the null pointer makes the block below create another.
        pcm_cacu_destroy(audio_.regulariser);
        audio_.regulariser = nullptr;
    }
    // Counted before the regulariser decides, so a first frame that is dropped still ends the
    // early-failure count.
    ++audio_.frame_count;
    audio_.last_stamp = stamp;
    if (audio_.regulariser == nullptr) {
        const std::string name = "adec." + std::to_string(id_);
        audio_.regulariser = pcm_cacu_create(static_cast<unsigned>(rate), static_cast<unsigned>(channels),
                                             audio_match_distance, audio_check_interval, name.c_str());
    }
    int drop = 0;
    pcm_cacu_step(audio_.regulariser, stamp, static_cast<unsigned>(bytes), &drop, audio_log_flags);
    // A dropped frame returns 0, which callers see just like a frame without PCM, although pcm,
    // channels and rate have been written by then.
    return drop != 0 ? 0 : bytes;
}

void any_decoder::close_audio() {
    trace::block block(trace::lifecycle, "del audiodec {", "} AD");
    aac_decoder_close(audio_.codec);
    pcm_cacu_destroy(audio_.regulariser);
    // The reset also discards the kept configuration and the failed mark, so a reopened audio half
    // starts afresh.
    audio_.~audio_decode_state();
    new (&audio_) audio_decode_state;
}

int reader_track_config(const zorv_word* reader, const char* codec, const uint8_t** data, int* length) {
    if (reader == nullptr || reader[ZORV_READER_OBJECT] == 0) {
        return decoder_init_refused;
    }
    // 0 means that this kind of reader has no configuration to hand over; the init functions
    // return it unchanged and leave the decoder as it is.
    if (reader[ZORV_READER_TYPE] == reader_kind_mpeg) {
        return 0;
    }
    if (reader[ZORV_READER_TYPE] != reader_kind_mp4) {
        return decoder_init_refused;
    }
    // The object word is cast only after the type word has been found to be the MP4 kind.
    const auto* source = reinterpret_cast<const track_config_source*>(reader[ZORV_READER_OBJECT]);
    const auto config = source->first_track_config(codec);
    if (!config) {
        return decoder_init_refused;
    }
    *data = config->data();
    *length = static_cast<int>(config->size());
    return 1;
}

}  // namespace zorv

using zorv::any_decoder;
using zorv::to_decoder;

ZORV_API zorv_decoder* zorv_open_videodecoder(int stream_type) {
    auto* d = new (std::nothrow) any_decoder;
    if (d != nullptr) {
        // The result is not passed on: a type without a decoder still yields a handle, whose
        // decode calls then return -1.
        d->open_video(stream_type);
    }
    return zorv::to_handle(d);
}

ZORV_API int zorv_init_videodecoder(zorv_decoder* decoder, int mode, zorv_word* reader) {
    if (decoder == nullptr || mode != 1 || reader == nullptr) {
        return zorv::decoder_init_refused;
    }
    const uint8_t* data = nullptr;
    int length = 0;
    const int r = zorv::reader_track_config(reader, "avc1", &data, &length);
    if (r != 1) {
        return r;
    }
    return to_decoder(decoder)->configure_video(data, length);
}

ZORV_API int zorv_decode_videoframe(zorv_decoder* decoder, const media_frame* frame, av_picture* picture) {
    if (decoder == nullptr) {
        return -1;
    }
    return to_decoder(decoder)->decode_video(frame, picture);
}

ZORV_API void zorv_stop_videodecoder(zorv_decoder* decoder) { delete to_decoder(decoder); }

ZORV_API zorv_decoder* zorv_open_audiodecoder(int stream_type) {
    auto* d = new (std::nothrow) any_decoder;
    if (d != nullptr) {
        d->open_audio(stream_type);
    }
    return zorv::to_handle(d);
}

ZORV_API int zorv_init_audiodecoder(zorv_decoder* decoder, int mode, zorv_word* reader) {
    if (decoder == nullptr || mode != 1 || reader == nullptr) {
        return zorv::decoder_init_refused;
    }
    const uint8_t* data = nullptr;
    int length = 0;
    const int r = zorv::reader_track_config(reader, "mp4a", &data, &length);
    if (r != 1) {
        return r;
    }
    // configure_audio reports nothing, so the value returned is the length of the configuration
    // found in the reader.
    to_decoder(decoder)->configure_audio(data, length);
    return length;
}

ZORV_API int zorv_decode_audioframe(zorv_decoder* decoder, const uint8_t* data, int length, int16_t** pcm,
                                    zorv_word* info) {
    if (decoder == nullptr) {
        return -1;
    }
    // info is both input and output: the stamp has to be read first, because its slot is set to 0
    // after a successful decode. When no PCM comes out, info keeps its contents.
    const uint32_t stamp = info != nullptr ? static_cast<uint32_t>(info[AUDIO_FRAME_INFO_STAMP_MS]) : 0;
    int channels = 0;
    int rate = 0;
    const int r = to_decoder(decoder)->decode_audio(data, length, pcm, stamp, &channels, &rate);
    if (r > 0 && info != nullptr) {
        info[AUDIO_FRAME_INFO_CHANNELS] = channels;
        info[AUDIO_FRAME_INFO_SAMPLE_RATE] = rate;
        info[AUDIO_FRAME_INFO_STAMP_MS] = 0;
        info[AUDIO_FRAME_INFO_DURATION_MS] = 0;
        info[AUDIO_FRAME_INFO_SPARE] = 0;
    }
    return r;
}

ZORV_API void zorv_stop_audiodecoder(zorv_decoder* decoder) { delete to_decoder(decoder); }
