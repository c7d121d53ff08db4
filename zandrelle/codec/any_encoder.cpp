/*
 * Manages the life of an encoder's video side and hands its stream description to other code. The
 * open export builds an encoder, open_video fills the video part from the caller's record, and
 * create_video_encoder corrects its defaults and lets a codec module open on it. From then on the
 * video part is the shared state: the module works in it, and the static accessors copy out of it
 * or out of its audio counterpart. Destruction closes both parts and puts them back to their
 * constructed values.
 */
#include "zandrelle/codec/any_encoder.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/codec_module.h"
#include "zandrelle/codec/h264enc_param.h"

namespace zorv {

any_encoder::any_encoder() {
    trace::block lifetime(trace::detail, "new any_encoder {");
}

// The derived encoders have defaulted destructors, so all closing happens here. Either part may
// never have been opened; its close function copes with that.
any_encoder::~any_encoder() {
    trace::block lifetime(trace::detail, "del any_encoder {");
    lifetime.set_close_text("} ENC");
    close_audio();
    close_video();
}

// The default hooks do nothing, so a derived encoder overrides just those it needs; an audio frame
// delivered to this on_encoded_frame is dropped.
void any_encoder::on_picture(av_picture**, void*) {}
void any_encoder::on_pcm(zorv_word*, zorv_word*) {}
void any_encoder::on_encoded_frame(media_frame*, zorv_word*) {}

void any_encoder::close_video() {
    video_part& v = video;
    // The module is recorded only once its codec has opened, so a failed open skips this branch
    // and goes straight to freeing the buffers.
    if (v.module != nullptr && v.codec != nullptr) {
        trace::block closing(trace::lifecycle, "del videoenc {");
        closing.set_close_text("} VE");
        v.module->close(&v);
    }
    // The settings block is the encoder's own, also when the codec never opened.
    std::free(v.settings);
    std::free(v.output_buffer);
    std::free(v.packed_picture);
    // The part cannot be assigned, so it is destroyed and constructed again in place. This
    // releases its strings and byte buffers and nulls the pointers just freed, which makes a
    // second close harmless.
    v.~video_part();
    new (&v) video_part();
}

zorv_word* library_h264_settings(int threads, int frame_rate) {
    auto* s = static_cast<zorv_word*>(std::malloc(sizeof(zorv_word) * H264ENC_WORDS));
    if (s == nullptr) {
        return nullptr;
    }
    h264enc_param_default(s);
    s[H264ENC_REFERENCES] = 3;
    s[H264ENC_THREADS] = threads;
    s[H264ENC_REPEAT_HEADERS] = 0;
    // One second of pictures. open_video calls this before create_video_encoder corrects the frame
    // rate, so the fallback to 25 has to be repeated here: a rate of 0 gives 25, a rate of 30
    // gives 30.
    s[H264ENC_LOOKAHEAD] = frame_rate < 1 ? 25 : frame_rate;
    s[H264ENC_INTER_PARTITIONS] = 0;
    s[H264ENC_SUBPEL_REFINE] = 4;
    s[H264ENC_TRELLIS] = 0;
    return s;
}

bool any_encoder::open_video(const zorv_word* param) {
    video.stream_type = static_cast<int>(param[VIDEOENC_STREAM_TYPE]);
    video.width = static_cast<int>(param[VIDEOENC_WIDTH]);
    video.height = static_cast<int>(param[VIDEOENC_HEIGHT]);
    video.bitrate = static_cast<int>(param[VIDEOENC_BITRATE]);
    video.frame_rate = static_cast<int>(param[VIDEOENC_FRAME_RATE]);
    video.key_interval = static_cast<int>(param[VIDEOENC_KEY_INTERVAL]);
    // The record counts in tenths, the video part in hundredths: 235 becomes 2350, which the trace
    // shows as 23.5.
    video.rate_control_hundredths = static_cast<int>(param[VIDEOENC_RATE_FACTOR]) * 10;
    if (video.stream_type == STREAM_TYPE_H264) {
        const auto* given = reinterpret_cast<const zorv_word*>(param[VIDEOENC_SETTINGS]);
        if (given != nullptr) {
            // The caller's block is copied because close_video frees the settings; keeping the
            // caller's pointer would free memory the encoder does not own.
            video.settings = static_cast<zorv_word*>(std::malloc(sizeof(zorv_word) * H264ENC_WORDS));
            if (video.settings != nullptr) {
                std::memcpy(video.settings, given, sizeof(zorv_word) * H264ENC_WORDS);
            }
        } else {
            video.settings = library_h264_settings(static_cast<int>(param[VIDEOENC_THREADS]), video.frame_rate);
        }
    }
    return create_video_encoder();
}

bool any_encoder::create_video_encoder() {
    video_part& v = video;
    // An open codec is kept as it is, so a repeated call succeeds without opening a second one.
    if (v.codec != nullptr) {
        return true;
    }
    if (v.width == 0 || v.height == 0) {
        trace::line(trace::detail, "anyenc::create_video_encoder::size error, w=%d, h=%d", v.width, v.height);
        return false;
    }
    if (v.frame_rate < 1) {
        v.frame_rate = 25;
    }
    // Must follow the frame rate correction, which it builds on: with both values 0 the rate
    // becomes 25 and the interval 75 pictures, or three seconds.
    if (v.key_interval < 1) {
        v.key_interval = 3 * v.frame_rate;
    }
    trace::line(trace::lifecycle, "\nanyenc::create_video_encoder::streamtype=%d", v.stream_type);
    trace::line(trace::lifecycle, "anyenc::w=%d, h=%d, frames=%d/%d, bitrate=%d, bitratectrl=%f", v.width, v.height,
                v.frame_rate, v.key_interval, v.bitrate / 1000, v.rate_control_hundredths * 0.01);
    codec_module* module = find_video_encoder_module(v.stream_type);
    if (module == nullptr) {
        trace::line(trace::lifecycle, "!anyenc::no encoder found, streamtype=%d", v.stream_type);
        return false;
    }
    module->open(&v);
    // Success is judged by the codec pointer the module leaves in the part.
    if (v.codec == nullptr) {
        return false;
    }
    v.module = module;
    trace::line(trace::lifecycle, "!anyenc::open encoder(%s) success\n", module->name);
    return true;
}

void copy_into_buffer(byte_buffer* to, const byte_buffer& from) {
    const int n = from.length;
    if (n <= 0 || from.data == nullptr) {
        return;
    }
    // A block whose capacity equals the length is replaced too: 40 bytes into a capacity of 40
    // reallocate, into 41 they reuse the block. The new block is obtained before the old one is
    // released, so a failed allocation leaves the destination unchanged.
    if (to->data == nullptr || to->capacity <= n) {
        auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n) + byte_buffer::spare_bytes));
        if (block == nullptr) {
            return;
        }
        // A borrowed block belongs to someone else and is only let go; the replacement is owned.
        if (!to->borrowed) {
            std::free(to->data);
        }
        to->data = block;
        to->borrowed = false;
        // The capacity leaves out the spare bytes allocated behind it.
        to->capacity = n;
    }
    std::memcpy(to->data, from.data, static_cast<size_t>(n));
    to->length = n;
}

void any_encoder::get_sps_pps(const any_encoder* encoder, byte_buffer* sps, byte_buffer* pps) {
    if (encoder == nullptr) {
        return;
    }
    if (sps != nullptr) {
        copy_into_buffer(sps, encoder->video.sps);
    }
    if (pps != nullptr) {
        copy_into_buffer(pps, encoder->video.pps);
    }
}

void any_encoder::get_aac_config(const any_encoder* encoder, byte_buffer* config) {
    if (encoder != nullptr && config != nullptr) {
        copy_into_buffer(config, encoder->audio.aac_config);
    }
}

void any_encoder::get_sdp(int kind, const any_encoder* encoder, std::string* out) {
    if (encoder == nullptr || out == nullptr) {
        return;
    }
    if (kind == 1) {
        *out = encoder->audio.sdp;
    } else if (kind == 2) {
        *out = encoder->video.sdp;
    }
}

void any_encoder::get_video_size(const any_encoder* encoder, int* width, int* height) {
    if (encoder == nullptr) {
        return;
    }
    if (width != nullptr) {
        *width = encoder->video.width;
    }
    if (height != nullptr) {
        *height = encoder->video.height;
    }
}

namespace {

void add_number_item(header_item_list* items, int tag, int value) {
    auto item = std::make_unique<byte_buffer>(tag);
    item->value = value;
    items->push_back(std::move(item));
}

void add_bytes_item(header_item_list* items, int tag, const byte_buffer& bytes) {
    auto item = std::make_unique<byte_buffer>(tag);
    // An empty source still yields an item, so the SPS and PPS tags are present even before the
    // codec has produced them.
    if (bytes.length > 0) {
        item->write_at(bytes.data, static_cast<unsigned>(bytes.length), 0);
    }
    items->push_back(std::move(item));
}

}  // namespace

void any_encoder::add_header_items(int kind, const any_encoder* encoder, header_item_list* items) {
    if (encoder == nullptr || items == nullptr) {
        return;
    }
    if (kind == 2) {
        const video_part& v = encoder->video;
        add_number_item(items, 32, v.stream_type);
        add_number_item(items, 33, v.width);
        add_number_item(items, 34, v.height);
        add_bytes_item(items, 35, v.sps);
        add_bytes_item(items, 36, v.pps);
    } else if (kind == 1) {
        const audio_part& a = encoder->audio;
        add_number_item(items, 16, a.stream_type);
        add_number_item(items, 17, a.channels);
        add_number_item(items, 18, a.sample_rate);
        add_number_item(items, 19, a.bitrate);
    }
}

}  // namespace zorv

ZORV_API zorv_encoder* zorv_open_videoencoder(zorv_word* param) {
    if (param == nullptr) {
        return nullptr;
    }
    return zorv::guard_export<zorv_encoder*>(__func__, nullptr, [param]() -> zorv_encoder* {
        auto encoder = std::make_unique<zorv::zorv_videoenc>();
        // When opening fails, the unique_ptr destroys the encoder and with it the settings copy.
        // On success the handle owns the encoder until zorv_stop_videoencoder deletes it.
        return encoder->open_video(param) ? zorv::to_handle(encoder.release()) : nullptr;
    });
}

ZORV_API void zorv_stop_videoencoder(zorv_encoder* encoder, zorv_word*) {
    // The caller's settings block (word 8) stays the caller's: the encoder worked on its own copy.
    delete zorv::to_encoder(encoder);
}

ZORV_API int zorv_videoencoder_bframe_delay(zorv_encoder* encoder) {
    const zorv::any_encoder* e = zorv::to_encoder(encoder);
    if (e == nullptr || e->video.codec == nullptr) {
        return -1;
    }
    // 90 ticks of the 90 kHz clock make one millisecond: 3600 gives 40, and 3003 is truncated to
    // 33. With an open codec, a delay still at its initial -1 reports 0, which keeps -1 for a null
    // or closed encoder.
    return e->video.bframe_delay > 0 ? static_cast<int>(e->video.bframe_delay / 90) : 0;
}
