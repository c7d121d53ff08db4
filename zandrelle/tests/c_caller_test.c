/* A C caller of libzandrelle.so: the header is valid C and the exports behave through the library. */
#include <stdio.h>
#include <stdlib.h>

#include "zorv.h"

/* Calls the exported functions from plain C in one pass through main: record setup, pictures, the
   sync queue, writers, picture conversion, a display, then the video and audio encoders. CHECK
   adds to the shared failure count and goes on, so a run reports more than one fault and the exit
   status follows from that count. The static functions before main are callbacks for the library;
   those that keep results reach their record through the user or context pointer, and main reads
   that record after the calls. */
static int failures = 0;

/* The do/while (0) makes the macro one statement, so it also works under an if without braces. The
   condition is evaluated exactly once, which lets it hold calls with side effects. A failed check
   does not leave main, so code that needs a pointer tests it again with an if. */
#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

static int on_media(int type, void* user, int length, void* data, void* info) {
    (void)user, (void)length, (void)data, (void)info;
    /* Handing the type back lets main see the value of MEDIA_CALLBACK_ENCODED_VIDEO as the result
       of a plain call. */
    return type;
}

typedef struct audio_frames {
    int frames;
    int adts; /* frames that begin with the ADTS sync word */
    /* Overwritten by each counted frame, so after the run it holds the stamp of the last one. */
    zorv_word last_stamp;
} audio_frames;

static int on_audio_frame(int type, void* user, int length, void* data, void* info) {
    audio_frames* seen = (audio_frames*)user;
    const unsigned char* bytes = (const unsigned char*)data;
    /* Seven bytes is an ADTS header without its CRC, so a longer block has the header and some
       payload, and the two bytes read below exist. */
    if (type == MEDIA_CALLBACK_ENCODED_AUDIO && length > 7) {
        ++seen->frames;
        /* The sync word is twelve set bits: all of the first byte and the upper half of the
           second. The mask drops the lower bits, which vary: FF F1 gives F1 & F0 = F0 and adds 1,
           other bytes add 0. */
        seen->adts += bytes[0] == 0xFF && (bytes[1] & 0xF0) == 0xF0;
        seen->last_stamp = ((const zorv_word*)info)[AUDIO_FRAME_INFO_STAMP_MS];
    }
    return 0;
}

/* A 16 x 8 window of 32-bit pixels for the display, its rows 80 bytes apart. */
typedef struct c_window {
    /* A row needs 16 * 4 = 64 bytes, so 16 bytes of padding follow it; drawing must step by the
       pitch and not by the width. */
    unsigned char pixels[80 * 8];
    int presents;
} c_window;

static int window_client(void* context, zorv_window_client* client) {
    (void)context;
    client->width = 16;
    client->height = 8;
    client->screen_x = 100;
    client->screen_y = 50;
    client->bits_per_pixel = 32;
    return 0;
}
static int window_lock(void* context, zorv_window_pixels* pixels) {
    pixels->pixels = ((c_window*)context)->pixels;
    pixels->pitch = 80;
    return 0;
}
static void window_unlock(void* context, int left, int top, int right, int bottom) {
    (void)left, (void)top, (void)right, (void)bottom;
    /* Counted on unlock, so one present stands for one finished lock and unlock pair. */
    ++((c_window*)context)->presents;
}
static void window_repaint(void* context) { (void)context; }

int main(void) {
    /* One word longer than the record; the extra word is a guard against writing past the end. */
    zorv_word record[VIDEOENC_WORDS + 1];
    media_callback callback = on_media;
    av_picture* picture;
    synqueue* queue;
    int i;

    CHECK(zorv_getversion() == 306);

    /* Filled with -1 so that the zeros found later must come from zorv_initparam, and the guard
       word must still be -1. */
    for (i = 0; i <= VIDEOENC_WORDS; ++i) {
        record[i] = -1;
    }
    CHECK(zorv_initparam(ZORV_RECORD_VIDEOENC, record) == 0);
    for (i = 0; i < VIDEOENC_WORDS; ++i) {
        CHECK(record[i] == 0);
    }
    CHECK(record[VIDEOENC_WORDS] == -1);
    CHECK(zorv_initparam(ZORV_RECORD_VIDEOENC, NULL) == -2);
    CHECK(zorv_initparam(6, record) == -1);

    zorv_settrace(0);
    CHECK(callback(MEDIA_CALLBACK_ENCODED_VIDEO, NULL, 0, NULL, NULL) == 18);

    picture = create_av_picture(320, 240, ZORV_FOURCC('Y', 'U', 'Y', '2'));
    CHECK(picture != NULL);
    if (picture != NULL) {
        /* YUY2 takes two bytes a pixel, so 320 pixels give a stride of 640, and the last byte of
           240 rows is at 153599. */
        CHECK(picture->strides[0] == 640);
        CHECK(picture->planes[0][640 * 240 - 1] == 0);
        /* Releasing clears the plane pointer but leaves the record to the caller, so planes[0] can
           still be read until free. */
        CHECK(release_av_picture(picture) == picture);
        CHECK(picture->planes[0] == NULL);
        free(picture);
    }
    CHECK(create_av_picture(320, 240, ZORV_FOURCC('Y', 'V', '1', '2')) == NULL);

    queue = zorv_open_synqueue(3000, on_media, NULL);
    CHECK(queue != NULL);
    CHECK(zorv_flush_synqueue(queue) == 0); /* nothing held */
    zorv_stop_synqueue(queue);
    CHECK(zorv_flush_synqueue(NULL) == -1);

    CHECK(zorv_open_writer(ZORV_WRITER_MPEGTS, "/nonexistent/none.ts") == NULL);
    {
        /* An MPEG-TS writer to nowhere; without a TS reader it has no stream for any frame. */
        zorv_word* writer = zorv_open_writer(ZORV_WRITER_MPEGTS, "");
        static const unsigned char frame[4] = {0, 0, 0, 1};
        CHECK(writer != NULL);
        if (writer != NULL) {
            /* The writer handle is itself an array of words: a frame is described in its slots
               before the call that writes it. */
            writer[ZORV_WRITER_MEDIA] = 2;
            writer[ZORV_WRITER_DATA] = (zorv_word)frame;
            writer[ZORV_WRITER_LENGTH] = sizeof frame;
            CHECK(zorv_write_writer(writer) == ZORV_WRITER_REFUSED);
            zorv_stop_writer(writer);
        }
    }
    CHECK(zorv_write_writer(NULL) == ZORV_WRITER_REFUSED);
    zorv_stop_writer(NULL);
    zorv_stop_synqueue(NULL);

    {
        av_picture* rgb = create_av_picture(64, 48, ZORV_FOURCC('R', 'V', '2', '4'));
        av_picture* yuy2 = create_av_picture(32, 24, ZORV_FOURCC('Y', 'U', 'Y', '2'));
        chroma_xchange* converter =
            zorv_open_chromaxchange(ZORV_FOURCC('R', 'V', '2', '4'), 64, 48, ZORV_FOURCC('Y', 'U', 'Y', '2'), 32, 24);
        CHECK(rgb != NULL && yuy2 != NULL && converter != NULL);
        if (rgb != NULL && yuy2 != NULL && converter != NULL) {
            rgb->stamp = 40;
            /* One call converts the format and halves both sides; the result equals the 24 rows of
               the target, and the stamp of the source is carried over. */
            CHECK(zorv_chromaxchange(converter, rgb, yuy2) == 24);
            CHECK(yuy2->stamp == 40);
            /* With the pictures swapped, neither has the format and size that the converter was
               opened for. */
            CHECK(zorv_chromaxchange(converter, yuy2, rgb) == ZORV_CHROMA_MISMATCH);
        }
        CHECK(zorv_chromaxchange(NULL, rgb, yuy2) == ZORV_CHROMA_NO_CONVERTER);
        zorv_stop_chromaxchange(converter);
        release_av_picture(rgb);
        release_av_picture(yuy2);
        free(rgb);
        free(yuy2);
    }
    CHECK(zorv_miscopera(ZORV_MISC_ESTIMATE_VIDEO_FRAMES, 0, 0, NULL, NULL) == 0);
    CHECK(zorv_miscopera(ZORV_MISC_DISPLAY_SCALING, 0, 1, NULL, NULL) == -1);

    /* A display in a window record: a white I420 picture shows white. */
    {
        /* Static, so the pixels and the present count start at zero and the white pixel found
           below must have been drawn. */
        static c_window window;
        zorv_window_surface record = {sizeof(zorv_window_surface), &window, window_client, window_lock,
                                      window_unlock, window_repaint};
        zorv_videoshow* display;
        av_picture* white = create_av_picture(16, 8, ZORV_FOURCC('I', '4', '2', '0'));
        CHECK(zorv_open_videoshow(NULL, 16, 8, -1) == NULL);
        CHECK(zorv_open_videoshow(&record, 0, 8, -1) == NULL);
        display = zorv_open_videoshow(&record, 16, 8, ZORV_FOURCC('I', '4', '2', '0'));
        CHECK(display != NULL && white != NULL);
        if (display != NULL && white != NULL) {
            /* White in video range is luma 235 with neutral chroma 128. Each chroma plane is
               halved both ways, 8 * 4 bytes against 16 * 8 of luma. */
            for (i = 0; i < 16 * 8; ++i) white->planes[0][i] = 235;
            for (i = 0; i < 8 * 4; ++i) white->planes[1][i] = white->planes[2][i] = 128;
            CHECK(zorv_draw_videoshow(display, white) == 0);
            CHECK(window.presents == 1);
            /* The last pixel: row 7 starts at 560 and column 15 adds 60, so bytes 620 and 622 are
               its first and third colour bytes. */
            CHECK(window.pixels[80 * 7 + 4 * 15] == 255 && window.pixels[80 * 7 + 4 * 15 + 2] == 255);
        }
        zorv_stop_videoshow(display);
        if (white != NULL) {
            release_av_picture(white);
            free(white);
        }
    }

    /* The H.264 encoder registered at load: YUY2 pictures in, a first IDR frame out. */
    {
        zorv_word v[VIDEOENC_WORDS];
        zorv_encoder* encoder;
        /* n starts at 1 so that the draining loop is entered. */
        int produced = 0, idr = 0, n = 1;
        zorv_initparam(ZORV_RECORD_VIDEOENC, v);
        v[VIDEOENC_STREAM_TYPE] = STREAM_TYPE_H264;
        v[VIDEOENC_WIDTH] = 160;
        v[VIDEOENC_HEIGHT] = 120;
        v[VIDEOENC_BITRATE] = 300000;
        v[VIDEOENC_THREADS] = 1;
        encoder = zorv_open_videoencoder(v);
        CHECK(encoder != NULL);
        picture = create_av_picture(160, 120, ZORV_FOURCC('Y', 'U', 'Y', '2'));
        for (i = 0; encoder != NULL && picture != NULL && i < 10; ++i) {
            v[VIDEOENC_PTS_MS] = 40 * i;
            /* Frames returned here would not be counted, so the ten expected below must all still
               be held when the draining starts. */
            CHECK(zorv_encode_videoframe(encoder, v, picture) >= 0);
        }
        /* A null picture asks for a held frame. Zero ends the loop, and so does a negative result,
           after failing its check. */
        while (encoder != NULL && n > 0) {
            n = zorv_encode_videoframe(encoder, v, NULL);
            CHECK(n >= 0);
            if (n > 0) {
                const unsigned char* data = (const unsigned char*)v[VIDEOENC_OUT_DATA];
                /* Byte 4 follows a four-byte start code and is the NAL header; its low five bits
                   are the type, and 5 is an IDR slice, as in 0x65 & 0x1F = 5. */
                idr += v[VIDEOENC_OUT_KEY] == 1 && (data[4] & 0x1F) == 5;
                ++produced;
            }
        }
        CHECK(produced == 10);
        CHECK(idr == 1);
        CHECK(zorv_encode_videoframe(NULL, v, picture) == -1);
        zorv_stop_videoencoder(encoder, v);
        if (picture != NULL) {
            release_av_picture(picture);
            free(picture);
        }
    }

    /* The AAC encoder: three blocks of one codec frame each, the frames to the callback. */
    {
        zorv_word a[AUDIOENC_WORDS];
        zorv_word format[PCM_FORMAT_WORDS] = {2, 44100, 0, 0};
        /* Interleaved stereo: 2048 values are 1024 samples per channel, one AAC frame. */
        short pcm[2048];
        zorv_encoder* encoder;
        audio_frames seen = {0, 0, 0};
        for (i = 0; i < 2048; ++i) {
            /* A sawtooth from -15000 to 99 * 300 - 15000 = 14700, within the range of a short. */
            pcm[i] = (short)((i % 100) * 300 - 15000);
        }
        CHECK(zorv_initparam(ZORV_RECORD_AUDIOENC, a) == 0);
        a[AUDIOENC_STREAM_TYPE] = STREAM_TYPE_AAC;
        a[AUDIOENC_CHANNELS] = 2;
        a[AUDIOENC_SAMPLE_RATE] = 44100;
        a[AUDIOENC_BITRATE] = 128000;
        a[AUDIOENC_CALLBACK] = (zorv_word)on_audio_frame;
        a[AUDIOENC_USER] = (zorv_word)&seen;
        a[AUDIOENC_PCM_DATA] = (zorv_word)pcm;
        a[AUDIOENC_PCM_LENGTH] = sizeof pcm;
        a[AUDIOENC_PCM_FORMAT] = (zorv_word)format;
        encoder = zorv_open_audioencoder(a);
        CHECK(encoder != NULL);
        for (i = 0; encoder != NULL && i < 3; ++i) {
            /* 1024 samples at 44100 Hz last about 23 ms, so the blocks are stamped 1000, 1023 and
               1046. */
            format[PCM_FORMAT_STAMP_MS] = 1000 + 23 * i;
            CHECK(zorv_encode_audioframe(encoder, a) == 0);
        }
        CHECK(seen.frames == 2); /* the codec holds the first */
        CHECK(seen.adts == 2);
        /* The last frame carries the stamp of the first block, not the 1046 of the block passed
           last: the stamps allow for the delay of the codec. */
        CHECK(seen.last_stamp == 1000);
        CHECK(zorv_encode_audioframe(NULL, a) == ZORV_AUDIOENC_REFUSED);
        a[AUDIOENC_PCM_LENGTH] = 0;
        CHECK(zorv_encode_audioframe(encoder, a) == ZORV_AUDIOENC_REFUSED);
        zorv_stop_audioencoder(encoder, a);
        zorv_stop_audioencoder(NULL, NULL);
    }

    if (failures == 0) {
        printf("c caller: all checks passed\n");
    }
    return failures == 0 ? 0 : 1;
}
