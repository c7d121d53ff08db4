// The video encode path: picture layout, the codec call, and the encoded frame back to the caller
// (or into its synchronising queue).
#include <cstdlib>
#include <cstring>

#include "platform/clock/clock.h"
#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/codec_module.h"
#include "zandrelle/codec/h264_bits.h"
#include "zandrelle/codec/i420_conversion.h"
#include "zandrelle/codec/media_frame.h"
#include "zandrelle/codec/synqueue.h"
#include "zandrelle/codec/video_encoding.h"

namespace zorv {
namespace {

constexpr int aud_length = 6;  // 00 00 00 01 09 xx
// A step of exactly 3000 ms still counts as continuous; 3001 does not.
constexpr uint32_t stamp_jump_ms = 3000;
constexpr unsigned queued_frame_padding = 8;

// The 4:2:2 formats with a single plane and two bytes per pixel, which encode_picture has to
// convert before the codec sees them.
bool uses_packed_buffer(uint32_t fourcc) {
    return fourcc == fourcc_yuy2 || fourcc == fourcc_yuyv || fourcc == fourcc_uyvy || fourcc == fourcc_hdyc;
}

// Whether the format is one the encode path takes.
bool supported_format(uint32_t fourcc, int stream_type) {
    return fourcc == fourcc_i420 || fourcc == fourcc_yv12 || uses_packed_buffer(fourcc) ||
           (fourcc == fourcc_rv24 && stream_type == STREAM_TYPE_H264);
}

// The picture has the encoder's size and planes and strides that cover it.
bool fits_encoder(const av_picture& q, int w, int h) {
    // The size must match exactly because the conversion buffer and the codec are set up for the
    // encoder's dimensions.
    if (q.width != w || q.height != h || q.planes[0] == nullptr) {
        return false;
    }
    if (q.fourcc == fourcc_i420 || q.fourcc == fourcc_yv12) {
        // Rounded up, so that an odd width still has a chroma sample for its last column: 321
        // needs 161.
        const int half = (w + 1) / 2;
        return q.planes[1] != nullptr && q.planes[2] != nullptr && q.strides[0] >= w && q.strides[1] >= half &&
               q.strides[2] >= half;
    }
    // For a width of 320 this asks for 960 bytes per row in RV24 and 640 in the packed formats. A
    // negative stride fails the comparison too.
    const int bytes_per_pixel = q.fourcc == fourcc_rv24 ? 3 : 2;
    return q.strides[0] >= bytes_per_pixel * w;
}

bool is_parameter_set_or_sei(int nal_type) { return nal_type == 6 || nal_type == 7 || nal_type == 8; }

// Builds a frame that owns its memory, since the encoder's buffer is used again. The data keeps
// its offset: with offset 16 and 1000 bytes the block is 16 + 1000 + 8 = 1024. The leading 16
// bytes stay uninitialised and the last 8 are zero. Returns null, with nothing leaked, if either
// allocation fails.
media_frame* queued_copy(const uint8_t* buffer, int offset, int n, int key, int64_t pts, int64_t dts) {
    auto* frame = static_cast<media_frame*>(std::malloc(sizeof(media_frame)));
    if (frame == nullptr) {
        return nullptr;
    }
    // Must come before the fields are set, as malloc leaves the memory undefined.
    reset_media_frame(frame);
    const size_t block = static_cast<size_t>(offset) + static_cast<size_t>(n) + queued_frame_padding;
    frame->payload = static_cast<uint8_t*>(std::malloc(block));
    if (frame->payload == nullptr) {
        std::free(frame);
        return nullptr;
    }
    std::memcpy(frame->payload + offset, buffer + offset, static_cast<size_t>(n));
    std::memset(frame->payload + offset + n, 0, queued_frame_padding);
    frame->size = static_cast<uint32_t>(n);
    frame->offset = offset;
    frame->media_type = 2;
    frame->stream_type = STREAM_TYPE_H264;
    frame->key = key;
    // Ticks per millisecond, matching the 90 kHz pts and dts stored below.
    frame->timescale = 90;
    frame->pts = pts;
    frame->dts = dts;
    return frame;
}

}  // namespace

// Moves the offset past a leading delimiter and, for key frames, past SEI, SPS and PPS; the bytes
// themselves stay in place. With 1000 bytes that begin with a delimiter of 6, an SPS of 20 and a
// PPS of 8, the offset grows by 34 and 966 is returned. This relies on units that begin with start
// codes of start_code_length bytes.
int cut_frame_front(const uint8_t* buffer, int* offset, int n, int key) {
    int at = *offset;
    if (n > aud_length && (buffer[at + start_code_length] & 0x1F) == 9) {
        at += aud_length;
        n -= aud_length;
    }
    if ((key & 1) != 0) {
        while (n > start_code_length && is_parameter_set_or_sei(buffer[at + start_code_length] & 0x1F)) {
            int length = 0;
            // Gives up when no further unit follows, so the last unit is kept even if it is a
            // parameter set and the result never drops to zero here.
            if (find_next_nal(buffer + at, n, 0, &length, false) != 0 || length <= 0 || length >= n) {
                break;
            }
            at += length;
            n -= length;
        }
    }
    *offset = at;
    return n;
}

// Rounds down for negative values too, where plain division would round towards zero: -1 gives
// -(90 / 90) = -1 and -91 gives -(180 / 90) = -2. Decoding times can be negative when B-frames are
// in use.
int64_t ticks_to_ms(int64_t ticks) { return ticks >= 0 ? ticks / 90 : -((-ticks + 89) / 90); }

// Keeps the base and the last stamp of the stream and returns the picture unchanged. A stamp of 0
// means that there is none and leaves both untouched.
av_picture* any_encoder::track_stamps(av_picture* q) {
    const auto s = static_cast<uint32_t>(q->stamp);
    if (s == 0) {
        return q;
    }
    video_part& v = video;
    if (v.stamp_base == 0) {
        v.stamp_base = s;
        trace::line(trace::lifecycle, "anyenc::video::stampbase=%u @ %u", s,
                    static_cast<uint32_t>(platform::monotonic_ms()));
    }
    if (v.last_stamp != 0) {
        // Widened to 64 bits first, so a step back comes out negative instead of wrapping: 1000 to
        // 900 gives -100.
        const int64_t difference = static_cast<int64_t>(s) - static_cast<int64_t>(v.last_stamp);
        if (difference > stamp_jump_ms || difference < -static_cast<int64_t>(stamp_jump_ms)) {
            if (trace::enabled(trace::lifecycle)) {
                trace::line(trace::lifecycle, "!anyenc::video::timer Reseted, %u-->%u @ %s", v.last_stamp, s,
                            platform::local_time_text("%Y-%m-%d %X").c_str());
            }
            v.stamp_base = s;
        }
    }
    // Updated after a jump as well, so the next stamp is measured from the new position and does
    // not trigger another reset.
    v.last_stamp = s;
    return q;
}

int any_encoder::encode_picture(av_picture* q, int64_t* pts, int64_t* dts, int* key, bool track) {
    video_part& v = video;
    if (v.module == nullptr || v.codec == nullptr || q == nullptr) {
        return ZORV_VIDEOENC_FAILED;
    }
    // Done before the format and size checks, so a picture that is refused below still moves the
    // stamps on.
    if (track) {
        track_stamps(q);
    }
    if (!supported_format(q->fourcc, v.stream_type)) {
        return ZORV_VIDEOENC_BAD_FORMAT;
    }
    if (!fits_encoder(*q, v.width, v.height)) {
        return ZORV_VIDEOENC_SIZE_MISMATCH;
    }
    // A header only: its planes point into the caller's picture or the encoder's conversion
    // buffer, so nothing in it is freed here.
    av_picture work;
    reset_av_picture(&work);
    work.fourcc = fourcc_i420;
    work.width = q->width;
    work.height = q->height;
    work.format = q->format;
    work.stamp = q->stamp;
    av_picture* chosen = &work;
    if (q->fourcc == fourcc_i420 || q->fourcc == fourcc_rv24) {
        chosen = q;
    } else if (q->fourcc == fourcc_yv12) {
        for (int i : {0, 1, 2}) {
            // YV12 stores V before U, so planes 1 and 2 change places: for i = 1 the source is 3 -
            // 1 = 2, and the reverse. No pixels are copied.
            const int from = i == 0 ? 0 : 3 - i;
            work.planes[i] = q->planes[from];
            work.strides[i] = q->strides[from];
        }
    } else {
        const int w = v.width;
        const int h = v.height;
        // Allocated for the first packed picture and kept for later ones, which fits_encoder holds
        // to the same size.
        if (v.packed_picture == nullptr) {
            v.packed_picture = static_cast<uint8_t*>(std::malloc(i420_block_size(w, h)));
            if (v.packed_picture == nullptr) {
                return ZORV_VIDEOENC_FAILED;
            }
        }
        const bool uyvy = q->fourcc == fourcc_uyvy || q->fourcc == fourcc_hdyc;
        packed422_to_i420(q->planes[0], q->strides[0], uyvy, w, h, v.packed_picture);
        work.planes[0] = v.packed_picture;
        work.planes[1] = v.packed_picture + static_cast<size_t>(w) * h;
        work.planes[2] = work.planes[1] + static_cast<size_t>(w / 2) * (h / 2);
        work.strides[0] = w;
        work.strides[1] = w / 2;
        work.strides[2] = w / 2;
    }
    // The hook receives the address of the pointer, so it can put another picture in place or
    // clear it.
    on_picture(&chosen, nullptr);
    if (chosen == nullptr) {
        return ZORV_VIDEOENC_REFUSED;  // the picture hook took the picture away
    }
    return v.module->process(chosen, pts, dts, key, &v);
}

int any_encoder::drain(int64_t* pts, int64_t* dts, int* key) {
    video_part& v = video;
    if (v.module == nullptr || v.codec == nullptr) {
        return ZORV_VIDEOENC_FAILED;
    }
    // A null picture tells the codec module to hand out what it still holds.
    return v.module->process(nullptr, pts, dts, key, &v);
}

int encode_videoframe(any_encoder* e, zorv_word* p, av_picture* q) {
    if (e == nullptr || p == nullptr) {
        return ZORV_VIDEOENC_FAILED;
    }
    // Milliseconds to 90 kHz ticks: 40 ms becomes 3600. The codec call may replace both values
    // with those of the picture that actually comes out.
    int64_t pts = static_cast<int64_t>(p[VIDEOENC_PTS_MS]) * 90;
    int64_t dts = pts;
    int key = 0;
    int n = q != nullptr ? e->encode_picture(q, &pts, &dts, &key, true) : e->drain(&pts, &dts, &key);
    // Covers errors as well as 0, when the codec has nothing to give yet. The output words are
    // cleared so the caller does not pick up the previous frame.
    if (n <= 0) {
        p[VIDEOENC_OUT_DATA] = 0;
        p[VIDEOENC_OUT_LENGTH] = 0;
        p[VIDEOENC_OUT_KEY] = 0;
        return n;
    }
    const uint8_t* buffer = e->video.output_buffer;
    int offset = e->video.headroom;
    n = cut_frame_front(buffer, &offset, n, key);
    // Points into the encoder's own buffer, so the caller has to use the data before a later call
    // overwrites it.
    p[VIDEOENC_OUT_DATA] = reinterpret_cast<zorv_word>(buffer + offset);
    p[VIDEOENC_OUT_LENGTH] = n;
    p[VIDEOENC_OUT_KEY] = key == 1 ? 1 : 0;
    p[VIDEOENC_PTS_MS] = static_cast<zorv_word>(ticks_to_ms(pts));
    p[VIDEOENC_DTS_MS] = static_cast<zorv_word>(ticks_to_ms(dts));
    auto* queue = reinterpret_cast<synqueue*>(p[VIDEOENC_SYNQUEUE]);
    if (queue == nullptr) {
        return n;
    }
    // The queued frame carries the times in ticks, not the rounded milliseconds written to the
    // words above.
    media_frame* frame = queued_copy(buffer, offset, n, key, pts, dts);
    if (frame == nullptr) {
        p[VIDEOENC_OUT_DATA] = 0;
        p[VIDEOENC_OUT_LENGTH] = 0;
        p[VIDEOENC_OUT_KEY] = 0;
        return ZORV_VIDEOENC_FAILED;
    }
    // From here on the queue has the frame, and it must not be touched or freed in this function.
    synqueue_push(queue, frame);
    // With a queue, 0 means delivered there, while the output words still describe the frame.
    // Without one, the length is returned.
    return 0;
}

}  // namespace zorv

// The arguments are not checked here: encode_videoframe tests the encoder and the parameter block
// for null, and a null picture is a valid request to drain.
ZORV_API int zorv_encode_videoframe(zorv_encoder* encoder, zorv_word* param, av_picture* picture) {
    return zorv::guard_export(__func__, int{ZORV_VIDEOENC_FAILED},
                              [&] { return zorv::encode_videoframe(zorv::to_encoder(encoder), param, picture); });
}
