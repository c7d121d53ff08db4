// What the libavcodec-based decoders share: the one-time FFmpeg set-up, the library-wide codec lock
// and the H.264 decoder's context record.
#pragma once

struct AVCodec;
struct AVCodecContext;
struct AVFrame;

namespace zorv {

// On its first call in the process sets libavcodec's log level to zorv::ffmpeg_log_level (-1 after
// load: nothing is logged). Later calls do nothing; concurrent first calls run the set-up once.
void ffmpeg_init_once();

// Lock and unlock the library-wide codec lock, an error-checking mutex held around opening and
// closing a libavcodec decoder. The results are the mutex calls' (0, or EDEADLK for a second lock
// by the owner, EPERM for an unlock by another thread).
int codec_lock_acquire();
int codec_lock_release();

// The H.264 decoder's state: five words.
struct h264_dec_context {
    enum flag_bits : unsigned {
        flag_opened = 1u << 0,  // avcodec_open2 succeeded on the context
    };

    AVCodecContext* context;
    const AVCodec* codec;   // borrowed from libavcodec's registry
    AVFrame* picture;
    void* work_buffer;      // from malloc
    unsigned flags;

    // Zeroes the five words. Null is ignored.
    static void clear(h264_dec_context* record);
    // Frees the picture, the codec context (closing it when opened), the work buffer, and deletes
    // the record, which was made with new. Null is ignored.
    static void free(h264_dec_context* record);
};

}  // namespace zorv
