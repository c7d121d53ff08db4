/*
 * Decodes H.264 through libavcodec and hands out I420 pictures. h264_decoder_process sends one
 * frame, takes at most one picture for the caller and fills it through output_picture, which also
 * updates the size and rate in the state; a null frame goes to drain_one instead. The codec
 * context, the decoded picture and the conversion buffer hang on s->codec, which a successful open
 * sets and close clears. The planes handed out point into that storage, so the caller must be done
 * with them before the next process or close call on the state.
 */
#include "zandrelle/codec/h264_decoder_module.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "zandrelle/base/library.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/any_decoder.h"
#include "zandrelle/codec/ffmpeg_support.h"

namespace zorv {

// The values follow the field order of decoder_module. The object is not const because the last
// one, the list link, is written when modules are registered.
decoder_module h264_decoder_module = {
    "h264_decoder", 2, STREAM_TYPE_H264, h264_decoder_open, h264_decoder_close, h264_decoder_process, nullptr,
};

namespace {

// Decoder-flags bit: after a failed decode, trace the first bytes of the frame.
constexpr int flag_dump_failed_frame = 0x80;
constexpr int64_t ticks_per_ms = 90;
// 3600 ticks are 40 ms, one frame at 25 frames a second.
constexpr int64_t default_duration_ticks = 3600;

// Opens the context's codec; the caller holds the codec lock. False when a step failed (traced).
bool open_codec(h264_dec_context* c) {
    // A failed step leaves the record partly filled; h264_decoder_open then frees whatever was
    // made.
    c->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (c->codec == nullptr) {
        trace::line(trace::detail, "anydec::find decoder(H264) fail");
        return false;
    }
    c->context = avcodec_alloc_context3(c->codec);
    if (c->context == nullptr) {
        trace::line(trace::detail, "anydec::alloc context fail");
        return false;
    }
    c->picture = av_frame_alloc();
    if (c->picture == nullptr || avcodec_open2(c->context, c->codec, nullptr) < 0) {
        trace::line(trace::detail, "anydec::open codec(H264) fail");
        return false;
    }
    c->flags |= h264_dec_context::flag_opened;
    return true;
}

bool begins_with_start_code(const uint8_t* d, uint32_t n) {
    // The second test reads three bytes without looking at n, so the caller must supply at least
    // three; h264_decoder_process refuses frames of 3 bytes or fewer.
    return (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) || (d[0] == 0 && d[1] == 0 && d[2] == 1);
}

// The result becomes the upper 32 bits of the picture's stamp. P pictures share 0 with the
// remaining types.
int picture_kind(AVPictureType type) {
    switch (type) {
        case AV_PICTURE_TYPE_I:
            return 1;
        case AV_PICTURE_TYPE_B:
            return 2;
        default:
            return 0;
    }
}

void trace_failed_frame(const video_decode_state* s, const uint8_t* data, uint32_t length) {
    // The dump waits until a first picture has come out, and a length above 128 covers the 16
    // bytes printed.
    if (s->first_picture != 1 || length <= 128 || (decoder_option_flags.load() & flag_dump_failed_frame) == 0 ||
        !trace::enabled(trace::detail)) {
        return;
    }
    std::string hex;
    char byte_text[4];
    for (uint32_t i = 0; i < 16; ++i) {
        std::snprintf(byte_text, sizeof byte_text, " %02x", data[i]);
        hex += byte_text;
    }
    trace::line(trace::detail, "vdec err, len=%u:%s", length, hex.c_str());
}

// Sends the frame's bytes; a codec that still holds an output picture hands it over first, into
// the context's picture (*have set). False on a codec error.
bool send_frame(video_decode_state* s, const media_frame* f, bool* have) {
    AVCodecContext* context = s->codec->context;
    const uint8_t* data = f->payload + f->offset;
    const int64_t timescale = f->timescale == 0 ? ticks_per_ms : f->timescale;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        return false;
    }
    // Not reference-counted: libavcodec copies the bytes into a padded block of its own, so it never
    // reads past the caller's frame.
    packet->data = const_cast<uint8_t*>(data);
    packet->size = static_cast<int>(f->size);
    // timescale counts stamp units per millisecond. Dividing first drops fractions of a
    // millisecond: 3633 at 90 gives 40 ms and then 3600 ticks.
    packet->pts = f->pts / timescale * ticks_per_ms;
    packet->dts = f->dts / timescale * ticks_per_ms;
    packet->duration = s->frame_interval > 0 ? s->frame_interval * ticks_per_ms : default_duration_ticks;
    // A codec that was told the data has ended refuses new packets until it is flushed.
    if (s->draining) {
        // A frame after a drain that was not finished: the held pictures are dropped.
        avcodec_flush_buffers(context);
        s->draining = false;
    }
    int r = avcodec_send_packet(context, packet);
    // EAGAIN means that output must be taken before the codec accepts more input. *have then keeps
    // h264_decoder_process from receiving again, which would first clear the picture just taken.
    if (r == AVERROR(EAGAIN)) {
        *have = avcodec_receive_frame(context, s->codec->picture) == 0;
        r = avcodec_send_packet(context, packet);
    }
    av_packet_free(&packet);
    return r >= 0;
}

// Converts the decoded picture to I420 in the context's work buffer; false when libswscale or the
// allocation fails.
bool convert_to_i420(video_decode_state* s, const AVFrame* frame, av_picture* p) {
    const int w = frame->width;
    const int h = frame->height;
    // Strides are rounded up to 32 bytes, and odd sizes get an extra chroma sample. A 1000x500
    // picture has strides of 1024 and 512 and 250 chroma rows, so it needs 1024 * 500 + 2 * 512 *
    // 250 = 768000 bytes.
    const int luma_stride = (w + 31) & ~31;
    const int chroma_stride = ((w + 1) / 2 + 31) & ~31;
    const int chroma_rows = (h + 1) / 2;
    const int64_t size = static_cast<int64_t>(luma_stride) * h + 2 * static_cast<int64_t>(chroma_stride) * chroma_rows;
    if (size > s->work_buffer_size) {
        // A failed realloc leaves the old block valid, so the pointer and the size change together
        // after success.
        void* block = std::realloc(s->codec->work_buffer, static_cast<size_t>(size));
        if (block == nullptr) {
            return false;
        }
        s->codec->work_buffer = block;
        s->work_buffer_size = static_cast<int>(size);
    }
    // The same converter comes back while size and format are unchanged; otherwise the old one is
    // freed. The result must therefore replace s->converter even when it is null.
    s->converter = sws_getCachedContext(s->converter, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                        AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (s->converter == nullptr) {
        return false;
    }
    auto* base = static_cast<uint8_t*>(s->codec->work_buffer);
    uint8_t* planes[4] = {base, base + static_cast<int64_t>(luma_stride) * h, nullptr, nullptr};
    planes[2] = planes[1] + static_cast<int64_t>(chroma_stride) * chroma_rows;
    int strides[4] = {luma_stride, chroma_stride, chroma_stride, 0};
    if (sws_scale(s->converter, frame->data, frame->linesize, 0, h, planes, strides) != h) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        p->planes[i] = planes[i];
        p->strides[i] = strides[i];
    }
    return true;
}

// Both formats have the same plane layout, so their planes can be passed on without conversion.
bool is_i420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

// Takes the size, aspect and rate of the picture into the state.
void learn_geometry(video_decode_state* s, const AVFrame* frame) {
    s->width = frame->width;
    s->height = frame->height;
    s->display_width = s->width;
    s->display_height = s->height;
    const AVRational aspect = frame->sample_aspect_ratio;
    // One display side is stretched: 720x576 at 64:45 becomes 1024 wide, and 720x480 at 8:9
    // becomes 540 high. Without a valid ratio the display size stays the coded size and the stored
    // aspect is kept.
    if (aspect.num >= 1 && aspect.den >= 1) {
        s->aspect_numerator = aspect.num;
        s->aspect_denominator = aspect.den;
        if (aspect.num > aspect.den) {
            s->display_width = static_cast<int>(static_cast<int64_t>(s->width) * aspect.num / aspect.den);
        } else {
            s->display_height = static_cast<int>(static_cast<int64_t>(s->height) * aspect.den / aspect.num);
        }
    }
    // The rate is looked up until one is known and then kept. The interval is in whole
    // milliseconds: 30 frames a second give 33.
    if (s->frame_rate == 0) {
        const AVRational rate = s->codec->context->framerate;
        s->frame_rate = rounded_frame_rate(rate.num, rate.den);
        s->frame_interval = s->frame_rate > 0 ? 1000 / s->frame_rate : 0;
    }
}

// Fills the picture from the context's decoded picture: 1, or -1 when it cannot be shown.
int output_picture(video_decode_state* s, av_picture* p, int* interlaced) {
    const AVFrame* frame = s->codec->picture;
    if (frame->linesize[0] == 0 || frame->width <= 0 || frame->height <= 0) {
        return -1;
    }
    learn_geometry(s, frame);
    if (is_i420(frame->format)) {
        for (int i = 0; i < 4; ++i) {
            p->planes[i] = i < 3 ? frame->data[i] : nullptr;
            p->strides[i] = i < 3 ? frame->linesize[i] : 0;
        }
    } else if (!convert_to_i420(s, frame, p)) {
        trace::line(trace::detail, "anydec::convert %s to I420 fail", av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)));
        return -1;
    }
    // Set after the conversion has succeeded, so a picture that could not be converted does not
    // enable the dump in trace_failed_frame.
    s->first_picture = 1;
    ++s->picture_count;
    p->fourcc = ZORV_FOURCC('I', '4', '2', '0');
    p->width = s->width;
    p->height = s->height;
    if (s->frame_rate > 0) {
        p->format = s->frame_rate;
    }
    const int64_t pts = frame->pts == AV_NOPTS_VALUE ? 0 : frame->pts;
    uint32_t ms = static_cast<uint32_t>(pts / ticks_per_ms);
    // A missing or zero stamp continues from the last picture: after 4000 ms at 25 frames a second
    // it becomes 4040.
    if (ms == 0 && s->last_stamp != 0 && s->frame_interval != 0) {
        ms = s->last_stamp + static_cast<uint32_t>(s->frame_interval);
    }
    s->last_stamp = ms;
    p->stamp = static_cast<int64_t>(static_cast<uint64_t>(picture_kind(frame->pict_type)) << 32 | ms);
    // Progressive pictures leave *interlaced as it was, so the caller must set it to 0 beforehand.
    if (frame->interlaced_frame != 0 && interlaced != nullptr) {
        *interlaced = 1;
    }
    return 1;
}

// Hands out one picture the codec holds after the end of the data; after the last one the codec
// is made ready for a new stream.
int drain_one(video_decode_state* s, av_picture* p, int* interlaced) {
    AVCodecContext* context = s->codec->context;
    // The null packet that announces the end goes out once per drain; the later calls just collect
    // pictures.
    if (!s->draining) {
        if (avcodec_send_packet(context, nullptr) < 0) {
            return -1;
        }
        s->draining = true;
    }
    av_frame_unref(s->codec->picture);
    if (avcodec_receive_frame(context, s->codec->picture) == 0) {
        return output_picture(s, p, interlaced);
    }
    // Flushing lets the codec accept packets again, and with draining cleared the next null frame
    // starts a new drain.
    avcodec_flush_buffers(context);
    s->draining = false;
    return -1;
}

}  // namespace

int rounded_frame_rate(int numerator, int denominator) {
    if (numerator <= 0 || denominator <= 0) {
        return 0;
    }
    // Adding half the denominator rounds to the nearest whole rate: 30000/1001 gives 30500 / 1001
    // = 30, and 25/2 gives 26 / 2 = 13.
    return static_cast<int>((static_cast<int64_t>(numerator) + denominator / 2) / denominator);
}

void h264_decoder_open(video_decode_state* s) {
    s->deinterlace = true;  // the library's de-interlace setting
    s->codec_name = "H264";
    ffmpeg_init_once();
    auto* c = new (std::nothrow) h264_dec_context;
    if (c == nullptr) {
        return;
    }
    // new leaves the fields unset, so they must be cleared before open_codec: after a failure
    // h264_dec_context::free releases the pointers it finds there.
    h264_dec_context::clear(c);
    codec_lock_acquire();
    if (open_codec(c)) {
        s->codec = c;
    } else {
        h264_dec_context::free(c);
    }
    codec_lock_release();
}

void h264_decoder_close(video_decode_state* s) {
    codec_lock_acquire();
    // A null record is ignored, so closing after a failed open works too.
    h264_dec_context::free(s->codec);
    codec_lock_release();
    s->codec = nullptr;
    sws_freeContext(s->converter);
    s->converter = nullptr;
    // The buffer went with the record. With the old size kept, convert_to_i420 would skip the
    // allocation after a reopen and write through a null pointer.
    s->work_buffer_size = 0;
    s->draining = false;
}

int h264_decoder_process(const media_frame* f, av_picture* p, video_decode_state* s, int* interlaced) {
    if (s->codec == nullptr || s->module == nullptr) {
        return -1;
    }
    if (f == nullptr) {
        return drain_one(s, p, interlaced);
    }
    if (f->payload == nullptr || f->offset < 0 || f->size <= 3) {
        return -1;
    }
    const uint8_t* data = f->payload + f->offset;
    if (!begins_with_start_code(data, f->size)) {
        trace::line(trace::detail, "anydec::frm[H264] format error, len=%u", f->size);
        return -1;
    }
    // Releases the previous picture, whose planes may have been handed out directly.
    av_frame_unref(s->codec->picture);
    bool have = false;
    const bool sent = send_frame(s, f, &have);
    // Tried even after a failed send, since the codec may still hold a picture of an earlier
    // frame. A frame that yields no picture yet also ends in -1.
    if (!have) {
        have = avcodec_receive_frame(s->codec->context, s->codec->picture) == 0;
    }
    const int r = have ? output_picture(s, p, interlaced) : -1;
    if (!sent || r < 0) {
        trace_failed_frame(s, data, f->size);
    }
    return r;
}

}  // namespace zorv
