/*
 * zorv.h: the exported C interface of the multimedia library Zandrelle (libzandrelle.so).
 *
 * Conventions of every export:
 * - a plain C function; arguments and results are integers or pointers;
 * - a handle is the address of a library object returned by an open export and passed back as the
 *   first argument of the other exports of its family; a null handle from an open export means
 *   failure; each object is deleted by its own stop export;
 * - results are integers: 0 or a positive count means success, negative values are failures;
 *   exports that only release something return nothing;
 * - records that the caller fills are arrays of pointer-sized words (zorv_word); the caller zeroes
 *   them with zorv_initparam before filling them and keeps them alive while the library uses them.
 */
#ifndef ZORV_H
#define ZORV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZORV_EXTERN_C extern "C"
#else
#define ZORV_EXTERN_C
#endif
#define ZORV_API ZORV_EXTERN_C __attribute__((visibility("default")))

/* One word of a parameter record: wide enough for the pointers some words hold. */
typedef intptr_t zorv_word;

/* Pixel formats and other four-character codes, first character in the lowest byte. */
#define ZORV_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

/* ---------------------------------------------------------------------------------------------- */
/* The caller's callback                                                                          */

/* type, the user value given at registration, length, data, info; every producer passes its user
 * value back. Data and info are valid during the call only. */
typedef int (*media_callback)(int type, void* user, int length, void* data, void* info);

enum media_callback_type {
    MEDIA_CALLBACK_CAPTURED_AUDIO = 1,   /* length bytes of PCM at data, capture information in info */
    MEDIA_CALLBACK_CAPTURED_PICTURE = 2, /* data: the picture, info: capture information */
    MEDIA_CALLBACK_ENCODED_AUDIO = 17,   /* length bytes of the frame at data, info: audio_frame_info */
    MEDIA_CALLBACK_ENCODED_VIDEO = 18,   /* length 0, data null, info: the media_frame */
    MEDIA_CALLBACK_PACKED_OUTPUT = 32,   /* packer output */
    MEDIA_CALLBACK_CONVERSION = 48,      /* conversion status */
    MEDIA_CALLBACK_END_OF_FILE = 64      /* length 0, data and info null: a reader delivered its last frame */
};

/* ---------------------------------------------------------------------------------------------- */
/* Elementary stream codes: MPEG-2 systems stream_type numbers, extended by private values.         */

enum stream_type {
    STREAM_TYPE_MPEG2_VIDEO = 2,
    STREAM_TYPE_MPEG4_VISUAL = 16,
    STREAM_TYPE_H264 = 27,
    STREAM_TYPE_H263 = 192,
    STREAM_TYPE_MPEG1_AUDIO = 3,
    STREAM_TYPE_MPEG2_AUDIO = 4,
    STREAM_TYPE_AAC = 15,
    STREAM_TYPE_AC3 = 129,
    STREAM_TYPE_DTS = 138,
    STREAM_TYPE_PCMU = 224,
    STREAM_TYPE_PCUA = 225,
    STREAM_TYPE_AMR = 226,
    STREAM_TYPE_WMA = 228,
    STREAM_TYPE_VORBIS = 230,
    STREAM_TYPE_COOK = 1802465123 /* "cook" read as a little-endian word */
};

/* ---------------------------------------------------------------------------------------------- */
/* Parameter records zeroed by zorv_initparam, with their word numbers.                             */

enum zorv_record_kind {
    ZORV_RECORD_READER = 1,
    ZORV_RECORD_WRITER = 2,
    ZORV_RECORD_VIDEOENC = 3,
    ZORV_RECORD_AUDIOENC = 4,
    ZORV_RECORD_PACKER_FRAME = 5
};

/* zorv::reader: the reader handle (kind 1). */
enum zorv_reader_word {
    ZORV_READER_DURATION = 0, /* whole seconds */
    ZORV_READER_SAMPLERATE = 1,
    ZORV_READER_CHANNELS = 2,
    ZORV_READER_AUDIOFRAMES = 3,
    ZORV_READER_WIDTH = 4,
    ZORV_READER_HEIGHT = 5,
    ZORV_READER_VIDEOFRAMES = 6,
    ZORV_READER_OBJECT = 7,   /* the reader object */
    ZORV_READER_CALLBACK = 8, /* media_callback given at open */
    ZORV_READER_USER = 9,     /* user value given at open */
    ZORV_READER_TYPE = 10,    /* 1 MP4 (also ".tmf"), 2 MPEG-TS/PS */
    ZORV_READER_WORDS = 14
};

/* zorv::writer: the writer handle (kind 2). */
enum zorv_writer_word {
    ZORV_WRITER_MEDIA = 0, /* 1 audio, 2 video */
    ZORV_WRITER_KEY = 1,
    ZORV_WRITER_PTS_MS = 2,
    ZORV_WRITER_DTS_MS = 3,
    ZORV_WRITER_DATA = 4,
    ZORV_WRITER_LENGTH = 5,
    ZORV_WRITER_KIND = 6, /* 1 ".tmf", 2 MPEG-TS */
    ZORV_WRITER_AUDIO_ITEMS_ADDED = 7,
    ZORV_WRITER_VIDEO_ITEMS_ADDED = 8,
    ZORV_WRITER_STREAM = 9,
    ZORV_WRITER_AUDIO_ENCODER = 10,
    ZORV_WRITER_VIDEO_ENCODER = 11,
    ZORV_WRITER_READER = 12,
    ZORV_WRITER_WORDS = 13
};

/* videoenc_param (kind 3). Words 0 to 9 in, 10 to 14 written by every encode call. */
enum videoenc_param_word {
    VIDEOENC_STREAM_TYPE = 0,
    VIDEOENC_WIDTH = 1,
    VIDEOENC_HEIGHT = 2,
    VIDEOENC_BITRATE = 3,      /* bits per second */
    VIDEOENC_FRAME_RATE = 4,   /* below 1 means 25 */
    VIDEOENC_KEY_INTERVAL = 5, /* below 1 means 3 x frame rate */
    VIDEOENC_RATE_FACTOR = 6,  /* rate-control factor in tenths */
    VIDEOENC_THREADS = 7,      /* used when VIDEOENC_SETTINGS is null */
    VIDEOENC_SETTINGS = 8,     /* h264enc_param block or null (the library's settings) */
    VIDEOENC_SYNQUEUE = 9,     /* synqueue handle or null */
    VIDEOENC_OUT_DATA = 10,
    VIDEOENC_OUT_LENGTH = 11,
    VIDEOENC_OUT_KEY = 12,
    VIDEOENC_PTS_MS = 13, /* in: capture stamp; out: the frame's PTS */
    VIDEOENC_DTS_MS = 14,
    VIDEOENC_WORDS = 15
};

/* h264enc_param: the H.264 settings block that videoenc_param word 8 may point to (72 words, a
 * malloc block that stays the caller's; the encoder works on its own copy made at open). Unnamed
 * words are not read. -1 in the analysis words (47 to 56) keeps the codec's default. */
enum h264enc_param_word {
    H264ENC_CPU = 0,              /* CPU feature flags; not handed on */
    H264ENC_THREADS = 1,
    H264ENC_SLICED_THREADS = 2,
    H264ENC_LEVEL = 37,           /* level_idc */
    H264ENC_CABAC = 38,
    H264ENC_REFERENCES = 39,      /* used when above 0 */
    H264ENC_BFRAMES = 40,
    H264ENC_BFRAME_ADAPTIVE = 41,
    H264ENC_BFRAME_PYRAMID = 42,
    H264ENC_INTERLACED = 43,
    H264ENC_TRANSFORM_8X8 = 44,
    H264ENC_SAR_WIDTH = 45,       /* the sample aspect is used when both words are above 0 */
    H264ENC_SAR_HEIGHT = 46,
    H264ENC_INTRA_PARTITIONS = 47,
    H264ENC_INTER_PARTITIONS = 48,
    H264ENC_ME_METHOD = 49,
    H264ENC_ME_RANGE = 50,
    H264ENC_WEIGHTED_PRED = 51,
    H264ENC_WEIGHTED_BIPRED = 52, /* above 0 means on */
    H264ENC_DIRECT_MV_PRED = 53,
    H264ENC_SUBPEL_REFINE = 54,
    H264ENC_MIXED_REFERENCES = 55,
    H264ENC_TRELLIS = 56,
    H264ENC_MB_TREE = 57,
    H264ENC_LOOKAHEAD = 58,       /* used when above 0; after open: the lookahead in use */
    H264ENC_REPEAT_HEADERS = 60,
    H264ENC_AUD = 61,
    H264ENC_NAL_HRD = 62,
    H264ENC_SPS_ID = 63,
    H264ENC_VBV_MS = 64,          /* VBV buffer length in ms, used when 1 or more (else 399) */
    H264ENC_LOG_LEVEL = 66,
    H264ENC_DUMP = 67,            /* bit 0: print the parameters before and after filling; bit 1: after opening */
    H264ENC_BFRAME_DELAY = 69,    /* written at open: the B-frame delay in 90 kHz ticks */
    H264ENC_TWO_PASS = 70,        /* 1 first pass, 2 second pass, other values single pass */
    H264ENC_STAT_FILE = 71,       /* const char* statistics file, or null for "h264_2pass.log" */
    H264ENC_WORDS = 72
};

/* audioenc_param (kind 4). Open reads words 0 and 3 to 5; every encode call reads 7 to 12 and
 * clears 13 and 14. */
enum audioenc_param_word {
    AUDIOENC_STREAM_TYPE = 0, /* 15 AAC, 226 AMR-NB */
    AUDIOENC_IN_CHANNELS = 1, /* the caller's own; never read */
    AUDIOENC_IN_SAMPLE_RATE = 2,
    AUDIOENC_CHANNELS = 3,    /* of the encoded stream */
    AUDIOENC_SAMPLE_RATE = 4, /* of the encoded stream, Hz */
    AUDIOENC_BITRATE = 5,     /* bits per second */
    AUDIOENC_SYNQUEUE = 7,    /* synqueue handle or null */
    AUDIOENC_CALLBACK = 8,    /* media_callback, used when AUDIOENC_SYNQUEUE is null */
    AUDIOENC_USER = 9,        /* user value handed to the callback */
    AUDIOENC_PCM_DATA = 10,   /* 16-bit signed samples, channels interleaved */
    AUDIOENC_PCM_LENGTH = 11, /* bytes */
    AUDIOENC_PCM_FORMAT = 12, /* pcm_format block or null */
    AUDIOENC_OUT_DATA = 13,   /* set to 0 by every encode call */
    AUDIOENC_OUT_LENGTH = 14, /* set to 0 by every encode call */
    AUDIOENC_WORDS = 16
};

/* pcm_format: the description of one PCM block (four words); a word of 0, or no block, means the
 * encoder's own channel count and rate, and no stamp. */
enum pcm_format_word {
    PCM_FORMAT_CHANNELS = 0, /* 1 or 2 */
    PCM_FORMAT_SAMPLE_RATE = 1,
    PCM_FORMAT_STAMP_MS = 3, /* capture stamp in milliseconds; 0: none */
    PCM_FORMAT_WORDS = 4
};

/* packer_frame (kind 5): filled by the caller for every frame. */
enum packer_frame_word {
    PACKER_FRAME_MEDIA_TYPE = 0,
    PACKER_FRAME_STREAM_TYPE = 1,
    PACKER_FRAME_KEY = 2,
    PACKER_FRAME_PTS_MS = 3,
    PACKER_FRAME_DTS_MS = 4,
    PACKER_FRAME_DATA = 5,
    PACKER_FRAME_LENGTH = 6,
    PACKER_FRAME_INFO = 7,
    PACKER_FRAME_AUDIO_ENCODER = 8,
    PACKER_FRAME_VIDEO_ENCODER = 9,
    PACKER_FRAME_READER = 10,
    PACKER_FRAME_WORDS = 11
};

/* audio_frame_info: the info of an audio block (callback types 1 and 17), six words. The
 * synchronising queue's type-17 blocks hold 0, 0, 1, the stamp, 0, 0; the receiver may write words 0
 * and 1 for its own use. */
enum audio_frame_info_word {
    AUDIO_FRAME_INFO_CHANNELS = 0,
    AUDIO_FRAME_INFO_SAMPLE_RATE = 1, /* Hz */
    AUDIO_FRAME_INFO_RESERVED = 2,    /* 0 from capture, 1 from the synchronising queue */
    AUDIO_FRAME_INFO_STAMP_MS = 3,
    AUDIO_FRAME_INFO_DURATION_MS = 4, /* where the producer knows it, else 0 */
    AUDIO_FRAME_INFO_SPARE = 5,       /* no value */
    AUDIO_FRAME_INFO_WORDS = 6
};

/* video_frame_info: the info of a captured picture (callback type 2), six words. Words 3 and 5 carry
 * no value; producers that fill them write ZORV_FRAME_INFO_FILLER. */
enum video_frame_info_word {
    VIDEO_FRAME_INFO_WIDTH = 0,
    VIDEO_FRAME_INFO_HEIGHT = 1,
    VIDEO_FRAME_INFO_RESERVED = 2, /* 0 */
    VIDEO_FRAME_INFO_SPARE_3 = 3,  /* no value */
    VIDEO_FRAME_INFO_STAMP_MS = 4,
    VIDEO_FRAME_INFO_SPARE_5 = 5,  /* no value */
    VIDEO_FRAME_INFO_WORDS = 6
};

/* The value written into the words of a frame info that carry none. */
#define ZORV_FRAME_INFO_FILLER 0xBAADF00Du

/* ---------------------------------------------------------------------------------------------- */
/* Shared records                                                                                 */

/* One raw picture of up to four planes. */
typedef struct av_picture {
    uint8_t* planes[4];  /* null for planes the format does not use */
    int32_t strides[4];  /* bytes per row; 0 for unused planes */
    int32_t width;
    int32_t height;
    uint32_t fourcc;     /* ZORV_FOURCC; -1 when none */
    int32_t format;      /* -1 after create and reset */
    int32_t owned;       /* nonzero: release_av_picture frees the planes */
    uint8_t single_block; /* nonzero: every plane lies in the block of plane 0 */
    int64_t stamp;       /* capture time in milliseconds in the low 32 bits */
    int32_t user;
} av_picture;

/* One encoded frame. Whoever holds it owns the payload block and the extra block (both from
 * malloc). The frame's bytes start at payload + offset. */
typedef struct media_frame {
    uint8_t* payload;
    uint32_t size;
    int32_t offset;      /* headroom kept free in front of the frame */
    int32_t media_type;  /* 1 audio, 2 video, 0 packer header messages */
    int32_t stream_type;
    int32_t key;
    uint32_t flags;
    uint32_t timescale;  /* ticks per millisecond: 90 or 1 */
    int32_t sequence;
    int64_t packer_stamp;
    int64_t pts;
    int64_t dts;         /* 0 when the producer has none */
    int64_t reserved;
    void* extra;
} media_frame;

/* ---------------------------------------------------------------------------------------------- */
/* Exports: version, trace and parameter records                                                   */

/* The library version as a number: 306 for "3.06". */
ZORV_API int zorv_getversion(void);

/* Raises the trace level (1 or more); a level of 0 or less changes nothing. */
ZORV_API void zorv_settrace(int level);

/* Results of zorv_initparam besides 0. */
enum zorv_initparam_result {
    ZORV_INITPARAM_BAD_KIND = -1,   /* a kind outside 1 to 5 */
    ZORV_INITPARAM_NULL_RECORD = -2
};

/* Zeroes a record of the given kind: 0 or a zorv_initparam_result. */
ZORV_API int zorv_initparam(int kind, void* record);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: pictures                                                                              */

/* A new picture record (free it with free() after release_av_picture) with one zeroed block for
 * "I420", "RV32", "RV24", "IYU2", "YUY2", "YUYV", "UYVY", "HDYC" and "RV56"; null for any other
 * format, a size out of range or a failed allocation. */
ZORV_API av_picture* create_av_picture(int width, int height, uint32_t fourcc);

/* Frees the planes when the picture owns them, then resets it; the record itself is not freed. */
ZORV_API av_picture* release_av_picture(av_picture* picture);

/* Clears every field: planes null, strides and size 0, FOURCC and format -1, the rest 0. */
ZORV_API av_picture* reset_av_picture(av_picture* picture);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: video encoder                                                                         */

/* An encoder handle (audio and video encoders share the type). */
typedef struct zorv_encoder zorv_encoder;

/* Failures of zorv_encode_videoframe. */
enum zorv_videoenc_result {
    ZORV_VIDEOENC_FAILED = -1,       /* null handle or record, no open codec, a codec error or no memory
                                        for the queued copy */
    ZORV_VIDEOENC_BAD_FORMAT = -2,   /* unsupported picture format */
    ZORV_VIDEOENC_REFUSED = -3,      /* the picture was refused (or the frame did not fit the encoder's
                                        output buffer) */
    ZORV_VIDEOENC_SIZE_MISMATCH = -4 /* the picture's size or strides do not fit the encoder's size */
};

/* Opens an encoder from words 0 to 8 of a videoenc_param record; null when the size is 0, the
 * stream type has no encoder (27, H.264, is the only one) or the codec cannot be opened. */
ZORV_API zorv_encoder* zorv_open_videoencoder(zorv_word* param);

/* Encodes one picture (I420, YV12, YUY2, YUYV, UYVY, HDYC or RV24 of the encoder's size) whose
 * capture time in ms is word 13, or with a null picture drains one frame the codec still holds.
 * Writes words 10 to 14 when a frame came out (word 10 points into the encoder, valid until the
 * next call; words 13 and 14 its PTS and DTS in ms, the DTS below 0 for the first frames when the
 * capture stamps start late); a result of 0 or less clears words 10 to 12.
 * Without a synqueue in word 9: the frame's length, or 0 when the codec produced nothing. With one:
 * the frame is also copied into the queue (90 kHz stamps) and the result is 0 (word 11 still tells
 * a queued frame from a held picture).
 * Failures are a zorv_videoenc_result. */
ZORV_API int zorv_encode_videoframe(zorv_encoder* encoder, zorv_word* param, av_picture* picture);

/* The B-frame delay of an open H.264 encoder in ms: the time by which its output stamps lie behind
 * the capture stamps it was given (its settings block's word 69, H264ENC_BFRAME_DELAY, as the encoder
 * opened it); 0 without B-frames, -1 for a null handle or an encoder without an open video codec. */
ZORV_API int zorv_videoencoder_bframe_delay(zorv_encoder* encoder);

/* Deletes the encoder; either argument may be null. The settings block of word 8 stays the
 * caller's. */
ZORV_API void zorv_stop_videoencoder(zorv_encoder* encoder, zorv_word* param);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: audio encoder                                                                         */

/* Results of zorv_encode_audioframe besides 0. */
enum zorv_audioenc_result {
    ZORV_AUDIOENC_REFUSED = -1,      /* null handle or record, no data, a length below one sample frame or
                                        above ZORV_AUDIOENC_MAX_BLOCK_BYTES, or a pcm_format with a
                                        channel count other than 0 to 2 or a negative rate */
    ZORV_AUDIOENC_NOT_OPEN = -2,     /* no audio codec is open on the handle */
    ZORV_AUDIOENC_TOO_LONG = -4,     /* the block, once its channels are adapted, does not fit the buffers
                                        sized by the first block */
    ZORV_AUDIOENC_RATE_CHANGED = -5, /* the block's rate is neither the encoder's nor the first block's */
    ZORV_AUDIOENC_FAILED = -6        /* the resampler or the codec failed, or memory ran out */
};

/* The longest block zorv_encode_audioframe takes. */
#define ZORV_AUDIOENC_MAX_BLOCK_BYTES (16 * 1024 * 1024)

/* Opens an AAC (stream type 15) or AMR-NB (226) encoder from words 0 and 3 to 5 of an audioenc_param
 * record. AAC: mono or stereo at an ADTS rate (8000 Hz or more); the bitrate is capped at 256000 b/s
 * (32000 below 12000 Hz). AMR-NB: 8000 Hz mono, the mode from the bitrate (4750 to 12200 b/s).
 * Null for another stream type, a rate below 8000, no channels, a bitrate below 1000 or a codec that
 * cannot be opened. */
ZORV_API zorv_encoder* zorv_open_audioencoder(zorv_word* param);

/* Consumes the PCM block of words 10 to 12 (a trailing part of a sample frame is dropped): channels
 * are adapted to the encoder's (the left sample of a stereo pair for a mono encoder, a mono sample
 * twice for a stereo one), a first block at another rate makes the encoder resample every block of
 * that rate, and the PCM is cut into codec frames. Each encoded frame (AAC with its 7-byte ADTS
 * header, AMR-NB in the storage format of RFC 4867 5.3) is stamped in ms with the capture time of the
 * sound it carries and handed on during the call: copied into the synqueue of word 7, or else to the
 * callback of word 8 as type 17 with the user value of word 9, the frame in the encoder's memory and
 * valid during the call only. Returns 0 or a zorv_audioenc_result; words 13 and 14 are set to 0.
 * A null block (words 10 and 11 both 0) ends the input: the part of a frame still held is encoded,
 * padded with silence, and every frame the codec holds back is handed on; afterwards the encoder
 * refuses blocks (AAC). Call it once the producer is done, so that the last sound is kept. */
ZORV_API int zorv_encode_audioframe(zorv_encoder* encoder, zorv_word* param);

/* Deletes the encoder; either argument may be null, and the record is not read. */
ZORV_API void zorv_stop_audioencoder(zorv_encoder* encoder, zorv_word* param);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: decoders                                                                              */

/* A decoder handle: one video stream (H.264) and one audio stream (AAC) per object. The video and
 * audio exports share the type; each side is opened by its own open export. */
typedef struct zorv_decoder zorv_decoder;

/* A new decoder with its video side opened for the stream type (27, H.264, is the only one); the
 * handle comes back also when no decoder exists for the type or the codec did not open, and decoding
 * on it then gives -1. Null only when memory runs out. */
ZORV_API zorv_decoder* zorv_open_videodecoder(int stream_type);

/* Configures the video side from the first "avc1" track of a reader (zorv::reader record, mode 1):
 * its avcC record's SPS and PPS (or, when the first byte is not 1, its bytes as they stand) are
 * decoded once. The record's length (0 for an empty one); 0 at once for a reader of kind 2;
 * -1 null handle or reader, mode other than 1, another reader kind, no reader object or no "avc1"
 * track; -2 an avcC record that does not hold its SPS and PPS (nothing is decoded). */
ZORV_API int zorv_init_videodecoder(zorv_decoder* decoder, int mode, zorv_word* reader);

/* Decodes one H.264 frame in start-code form (00 00 00 01 or 00 00 01 first; stamps in the frame's
 * timescale, 90 when 0) into a picture the caller reset: "I420" (other formats of the stream are
 * converted to it), planes in the decoder's memory valid until the next call or the decoder's
 * deletion, size and sample-aspect of this very picture, format word = frame rate when the stream
 * gives one, stamp = presentation time in ms in the low 32 bits and the picture kind in the high 32
 * (1 I, 2 B, 0 other). Interlaced pictures come out de-interlaced.
 * Pictures come out in presentation order and the codec holds some back (B-frames), so a frame may
 * give none. At the end of the stream a null frame hands out one held picture per call and gives -1
 * when none is left; the decoder then takes a new stream.
 * 1 a picture was written; -1 null handle, no decoder, a missing, too short (3 bytes or less) or
 * not start-code frame, a codec error or no picture yet (the picture is then untouched). */
ZORV_API int zorv_decode_videoframe(zorv_decoder* decoder, const media_frame* frame, av_picture* picture);

/* Deletes the decoder (both sides); null is ignored. */
ZORV_API void zorv_stop_videodecoder(zorv_decoder* decoder);

/* A new decoder with its audio side opened for the stream type: 15 (AAC) opens the AAC decoder;
 * 3, 4, 129, 138, 224, 225, 226, 228, 230 and "cook" are known but not decoded. Null only when memory
 * runs out. */
ZORV_API zorv_decoder* zorv_open_audiodecoder(int stream_type);

/* Configures the AAC side from the first "mp4a" track of a reader (mode 1): its AudioSpecificConfig
 * is kept, and later frames are decoded as raw frames behind their ADTS headers. The configuration's
 * length; 0 for a reader of kind 2; -1 as zorv_init_videodecoder. */
ZORV_API int zorv_init_audiodecoder(zorv_decoder* decoder, int mode, zorv_word* reader);

/* Decodes one ADTS frame (7-byte header, 9 with a CRC) to 16-bit interleaved PCM whose address is
 * stored in *pcm (the decoder's block, valid until the next call). The stream starts from the first
 * frame's header unless a configuration was given. The first frame of a stream gives no sound (0), and
 * mono comes out as two equal channels (the decoder's parametric-stereo support). A change of
 * channel configuration fails that frame (-3) and restarts the decoder, which takes the layout again
 * from the configuration it was given, else from the next header. When info (an audio_frame_info) is
 * given its word 3 is the frame's stamp in ms, and on success words 0 and 1 receive the frame's
 * channels and rate and words 3 to 5 are set to 0.
 * The bytes of PCM; 0 a frame without sound (a layout of 7 or more than 8 channels, a rate other
 * than the stream's) or dropped by the stamp regulariser; -1 null handle or pcm, no AAC side, 7 bytes
 * or fewer, no ADTS header, or a side that failed three times before its first decoded frame (it then
 * refuses every frame); -2 the decoder cannot start on the stream; -3 a decoding error. */
ZORV_API int zorv_decode_audioframe(zorv_decoder* decoder, const uint8_t* data, int length, int16_t** pcm,
                                    zorv_word* info);

/* Deletes the decoder (both sides); null is ignored. */
ZORV_API void zorv_stop_audiodecoder(zorv_decoder* decoder);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: synchronising queue                                                                   */

/* Opaque handle of a synchronising queue: encoders push their frames into it, and its own worker
 * thread hands them to the callback in time order (type 17 audio with an audio_frame_info, type 18
 * video with the media_frame as info; both valid during the call only). */
typedef struct synqueue synqueue;

/* A queue that holds back threshold_ms of video and threshold_ms + 2000 of audio before it releases
 * one frame per frame that arrives. The callback runs on the queue's worker thread with user; it may
 * be null. Null when the worker thread cannot be created. */
ZORV_API synqueue* zorv_open_synqueue(unsigned threshold_ms, media_callback callback, void* user);

/* Failures of zorv_flush_synqueue. */
enum zorv_synqueue_result {
    ZORV_SYNQUEUE_NULL_HANDLE = -1,
    ZORV_SYNQUEUE_IN_CALLBACK = -2, /* called from the queue's own callback, on its worker thread */
    ZORV_SYNQUEUE_WORKER_ENDED = -3 /* the worker has ended (its callback threw) */
};

/* Hands on every frame the queue still holds, in time order, on the worker thread, and returns once
 * they were handed on: the number of frames, or a zorv_synqueue_result. Call it when the producers
 * are done, so that a recording keeps its last seconds. */
ZORV_API int zorv_flush_synqueue(synqueue* handle);

/* Stops the worker and frees every frame still queued (none is delivered) and the handle. Stop the
 * producers first. Null is ignored. */
ZORV_API void zorv_stop_synqueue(synqueue* handle);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: writers                                                                               */

/* ZORV_WRITER_KIND: what zorv_open_writer makes. */
enum zorv_writer_kind {
    ZORV_WRITER_TMF = 1,   /* a ".tmf" recording */
    ZORV_WRITER_MPEGTS = 2 /* an MPEG-TS file whose streams the TS reader of word 12 describes */
};

/* Results of zorv_write_writer besides the payload bytes stored so far. */
enum zorv_writer_result {
    ZORV_WRITER_REFUSED = -1,   /* null handle, no file, a kind other than 1 and 2, a negative length,
                                   null data with a length, or a frame above 64 MiB (a length of 2^32
                                   or more included): no recording takes it, so rolling over would
                                   not help. Kind 2 also: a medium the file has no stream for (none at
                                   all when word 12 named no TS reader at the first frame, or its
                                   program held neither H.264 nor AAC), an audio frame above 65527
                                   bytes */
    ZORV_WRITER_FULL = -2,      /* kind 1: the frame would take the file past ZORV_TMF_MAX_FILE_BYTES:
                                   nothing was written and the recording stays complete once stopped;
                                   stop it and write the frame to a new one */
    ZORV_WRITER_DISK_ERROR = -3 /* the file could not be written */
};

/* The largest ".tmf" file: the header keeps a file offset in 32 bits. A recording takes its
 * 1024-byte header plus, per frame, the payload and at most ZORV_TMF_FRAME_OVERHEAD bytes, so a
 * caller that rolls over before 1024 + payload + frames x 47 reaches the limit never sees
 * ZORV_WRITER_FULL. */
#define ZORV_TMF_MAX_FILE_BYTES 4294967295ULL
#define ZORV_TMF_HEADER_BYTES 1024
#define ZORV_TMF_FRAME_OVERHEAD 47

/* A writer handle: the zorv::writer record of ZORV_WRITER_WORDS words (word numbers above), or null
 * for a null path, a kind other than 1 and 2 or a file that cannot be created ("wb", an existing file
 * is replaced). Kind 2 with the path "" gives a handle that packs its frames and writes them nowhere.
 * Before every write the caller fills words 0 to 5 and 10 to 12; word 9 is the library's. */
ZORV_API zorv_word* zorv_open_writer(int kind, const char* path);

/* Stores the frame that words 0 to 5 describe (media 1 audio, 2 video, other values as given; key;
 * PTS and DTS in ms; data; length, 0 allowed). Returns the sum of the payload lengths stored so far,
 * or a zorv_writer_result.
 * Kind 1: at the first frame of each medium the encoder of word 10 (audio) or 11 (video) describes
 * that stream in the file's header, or, when that word is null, the tracks of the MP4 or ".tmf"
 * reader of word 12 (zorv_open_reader; codec, channels, rate, bit rate, AudioSpecificConfig; codec,
 * size, the SPS and PPS of the avcC record); a medium is described once.
 * Kind 2: the first frame of any medium takes the file's streams from the selected program of the
 * MPEG-TS reader of word 12, in the program's order on PIDs 1001, 1002: H.264 (carrying the PCR), AAC.
 * Every frame becomes one PES with its PTS and DTS 2 s later and its key flag; frames in start-code
 * form. A video key frame that holds no SPS gets the SPS and PPS in front: those of the video
 * encoder of word 11 when set, else the last ones the stream carried. */
ZORV_API zorv_word zorv_write_writer(zorv_word* writer);

/* Completes the file (kind 1: header items, counts, duration, the frames still buffered; kind 2: the
 * packets still pending), closes it and frees the handle; null is ignored. */
ZORV_API void zorv_stop_writer(zorv_word* writer);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: readers                                                                               */

/* Kinds of zorv_open_reader (handle word ZORV_READER_TYPE). */
enum zorv_reader_kind {
    ZORV_READER_MP4 = 1, /* MP4 family, and ".tmf" recordings (a path ending in ".tmf") */
    ZORV_READER_MPG = 2  /* MPEG-TS (188, 192, 204) and program streams */
};

/* Results of zorv_opera_reader and zorv_clone_encinfo besides 0. */
enum zorv_reader_result {
    ZORV_READER_NO_DELIVERY = -3,     /* zorv_opera_reader: a request other than delivery on or off */
    ZORV_READER_DELIVERY_FAILED = -4, /* zorv_opera_reader: no handle, callback or reader object, or the
                                         file could not be read to its end */
    ZORV_CLONE_NO_READER = -1,    /* the handle is null or holds no reader object */
    ZORV_CLONE_NO_DECODER = -2    /* the H.264 decoder could not be opened */
};

/* Opens the file at path behind a new reader handle (zorv::reader, ZORV_READER_WORDS words; its words
 * in zorv_reader_word). type 1 or 2 as zorv_reader_kind; a negative type probes the file's first 1520
 * bytes and opens MP4 and MPEG files only. An MP4 handle takes words 1-6 from the file's tracks (the
 * last track of each medium; 0 for a missing one); an MPEG handle has -1 in words 1, 2, 4 and 5 until
 * its first 5120 packets show an SPS (size) and an ADTS header (rate, channels), words 3 and 6 are 0,
 * word 0 comes from the keyframe index beside the file (0 without one). callback and user are kept
 * in words 8 and 9. Null for a null path, another type or kind, or a file that does not open. */
ZORV_API zorv_word* zorv_open_reader(int type, const char* path, media_callback callback, void* user);

/* Closes the file and frees the handle; null is ignored. */
ZORV_API void zorv_stop_reader(zorv_word* reader);

/* Operations of zorv_opera_reader. */
enum zorv_reader_operation {
    ZORV_READER_OP_DELIVERY = 1 /* a = 1: deliver every frame; a = 0: end delivery */
};

/* Frame delivery, operation 1 (b and c are not read).
 * a = 1: reads the whole file from its first frame on the caller's thread and hands every frame to
 * the callback given at open, with its user value, in file order (the MP4 video and audio tracks,
 * the first of each medium, merged by DTS; ".tmf" frames as recorded; MPEG files PES by PES):
 * - H.264 as type 18 (MEDIA_CALLBACK_ENCODED_VIDEO): info a media_frame in start-code form (every
 *   unit behind a start code), 16 free bytes in front of it, key 1 on IDR pictures, stamps in ms
 *   (timescale 1) for MP4 and ".tmf", in 90 kHz ticks (timescale 90) for MPEG files;
 * - audio as type 17 (MEDIA_CALLBACK_ENCODED_AUDIO): length bytes at data, info an audio_frame_info
 *   (channels, rate, stamp in ms, the duration where known); AAC of MPEG files one ADTS frame at a
 *   time, each with its own stamp;
 * - then type 64 (MEDIA_CALLBACK_END_OF_FILE) with length 0.
 * Data and info are valid during the callback only. Returns 0 once type 64 was given, or
 * ZORV_READER_DELIVERY_FAILED (then no type 64 follows).
 * a = 0: 0 (delivery has ended when its call returns). Any other request: ZORV_READER_NO_DELIVERY. */
ZORV_API int zorv_opera_reader(zorv_word* reader, int operation, int a, int b, int c);

/* Fills encoder records (videoenc_param, audioenc_param; either may be null and that medium is then
 * skipped) so that encoders opened with them match the file's H.264 and AAC streams. Video: stream
 * type 27, width, height, bit rate 0, the frame rate (the decoder's, else measured between the first
 * two key frames, 0 when their stamps are equal), the key interval (frames from the first key frame
 * to the second, 0 with fewer than two among the first 512 samples), and word VIDEOENC_SETTINGS a new
 * h264enc_param block with the defaults, from malloc for the caller to free. Audio: stream type 15,
 * words 1 and 2 the channels and rate, 3 and 4 -1, the bit rate (32000 when unknown). The reader's
 * tracks are rewound afterwards. Reports lines on standard output. 0, or a zorv_reader_result. */
ZORV_API int zorv_clone_encinfo(zorv_word* reader, zorv_word* video, zorv_word* audio);

/* Exports: conversion of recordings to MP4                                                        */

/* Results of zorv_tmf2mp4. */
enum zorv_tmf2mp4_result {
    ZORV_TMF2MP4_DONE = 0,           /* converted whole, or the recording counts no frame (no target) */
    ZORV_TMF2MP4_NULL_PATH = -1,
    ZORV_TMF2MP4_CANNOT_OPEN = -2,   /* the recording cannot be opened or its header is malformed */
    ZORV_TMF2MP4_DAMAGED = -3,       /* the recording is damaged, truncated or was never closed (a
                                        damaged header item, bytes between frames, a frame of no
                                        medium or of one that could not be described, a stamp far
                                        outside its neighbours): the target holds every frame that
                                        could be read and carried, stamps that cannot be right
                                        replaced by the medium's own cadence */
    ZORV_TMF2MP4_TARGET_FAILED = -4  /* the target could not be created or completed (a sample it
                                        refused included), or names the recording itself (the same
                                        file by any path, a link or a hard link to it): then nothing
                                        is written */
};

/* Conversion states: callback type 48 with length = state, data = value, user and info null. */
enum zorv_conversion_state {
    ZORV_CONVERSION_STARTED = 1,  /* value 0: the recording is open and the target set up */
    ZORV_CONVERSION_FINISHED = 2, /* value 0: the target was closed (also after a read error) */
    ZORV_CONVERSION_PROGRESS = 3  /* value: the percentage of frames converted, at each change, each
                                     after a 10 ms pause; at most 99 until the recording was read to
                                     its end, then 100 (so never more than 100 reports, also when the
                                     header counts fewer frames than the recording holds); by bytes
                                     for a recording never closed */
};

/* Target types of zorv_tmf2mp4 (anything else is MP4). */
enum zorv_mp4_target {
    ZORV_MP4_TARGET_3GP = 129,
    ZORV_MP4_TARGET_F4V = 130
};

/* Converts the ".tmf" recording at source (UTF-8 path) into an MP4 file at target: 3GP for type 129,
 * F4V for 130, MP4 for any other type; a negative type takes the kind from the target's extension
 * (its first three characters after the last '.': "3gp"/"3GP" 3GP, "flv"/"FLV"/"f4v"/"F4V" F4V, else
 * MP4). Stream descriptions come from the header, and from the frames where the header lacks them,
 * names a codec not known here or contradicts them (AAC: the ADTS header's profile, rate and
 * channels; H.264: the SPS's picture size). Runs on the caller's thread and reports through callback
 * (may be null); conversions on several threads at once each report their own states.
 * With delete_source above 0 the recording is deleted when the result is ZORV_TMF2MP4_DONE, and only
 * then: the recording was read to its end, its header and frames were whole, and every frame it held
 * is in the completed target (or, closed, it counts no frame: then no target is made). With any other
 * result the recording stays as it was. Returns a zorv_tmf2mp4_result. */
ZORV_API int zorv_tmf2mp4(const char* source, const char* target, int type, int delete_source, media_callback callback);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: splitting recordings                                                                   */

/* Results of the splitting exports besides 0. */
enum zorv_split_result {
    ZORV_SPLIT_NULL_ARGUMENT = -1,     /* a null source, output or range list (zorv_split_anyfile2: output
                                          or lines); zorv_split_anyfile2: a first source of no known kind */
    ZORV_SPLIT_NO_READER = -2,         /* the source does not open */
    ZORV_SPLIT_JOIN_NO_WRITER = -2,    /* zorv_split_anyfile2: the shared writer does not open */
    ZORV_SPLIT_NO_KEY_INTERVAL = -3,   /* no two key frames among the source's first 512 video frames, or
                                          no frame rate */
    ZORV_SPLIT_NO_DECODER = -4,        /* re-encode mode: no H.264 decoder */
    ZORV_SPLIT_DECODER_REFUSED = -5,   /* re-encode mode: the decoder refuses the source's configuration */
    ZORV_SPLIT_NO_ENCODER = -6,        /* re-encode mode: no video encoder */
    ZORV_SPLIT_NO_WRITER = -7,         /* the output cannot be created */
    ZORV_SPLIT_OUTPUT_IS_SOURCE = -8,  /* the output (or its ".tmf" recording) is the source, by any path:
                                          nothing is written */
    ZORV_SPLIT_DELIVERY_FAILED = -9,   /* the source could not be read to its end: the output holds what
                                          was read */
    ZORV_SPLIT_CONVERSION_FAILED = -10, /* the ".tmf" recording did not convert (zorv_tmf2mp4 failed; the
                                           recording is kept) */
    ZORV_SPLIT_BAD_KIND = -1001,       /* a kind other than 1 or 2, a source of no known kind, or a joined
                                          source of another kind than the first */
    ZORV_SPLIT_NO_MEDIA = -1002        /* the source lacks audio or video: nothing is written */
};

/* Cuts time ranges out of a recording and writes what remains to output, the stamps after each
 * cut moved back so that the output plays without gaps. Runs on the caller's thread; each call
 * keeps its state to itself.
 * ranges: "start-end,start-end,..." in ms from the DTS of the source's first video frame; a video
 * frame goes when start < DTS <= end (start 0 takes DTS 0 too). Pieces without "-" are skipped, text
 * after a number's digits is ignored, at most 126 ranges are taken.
 * Sources: kind 1, MP4 (and ".tmf" recordings), written through a ".tmf" recording at output +
 * ".tmf" that is converted to output (MP4, 3GP or F4V by its extension) and then deleted; kind 2,
 * MPEG-TS/PS, written as an MPEG-TS file.
 * The source is read group by group of pictures (GOP), each GOP's extent given by its key frames'
 * own stamps. copy non-zero: a GOP that meets a range is dropped whole (ranges widen to whole GOPs;
 * touching ones become one cut); the others are copied as they are. copy 0: GOPs without a frame in
 * a range are copied, GOPs with every frame in a range dropped, and a GOP a range boundary runs
 * through is decoded and its kept pictures encoded again (H.264 without B-frames, 80 % of the
 * source's mean bit rate), its key frame with the encoder's SPS and PPS, the next copied key frame
 * with the source's; each kept picture takes the DTS of a kept frame, so the output holds the
 * source's DTS less the removed ones. Audio inside a removed stretch is dropped; later stamps move
 * back by the time removed before them. debug: bits 1, 2, 8 and 128 print lines per written video
 * frame, cut, written audio frame and frame read; 4, 16 and 32 trace key frames, video and audio
 * frames at level 3. 0 or a zorv_split_result. */
ZORV_API int zorv_split_mediafile(int kind, const char* source, const char* output, const char* ranges, int copy,
                                  int debug);

/* zorv_split_mediafile with kind 1 in re-encode mode. */
ZORV_API int zorv_split_mp4file(const char* source, const char* output, const char* ranges, int debug);

/* zorv_split_mediafile with the kind the source's first 1520 bytes show (MP4 1, MPEG 2; any other
 * file ZORV_SPLIT_BAD_KIND). */
ZORV_API int zorv_split_anyfile(const char* source, const char* output, const char* ranges, int copy, int debug);

/* Cuts several sources and joins them in one output. lines: "source,ranges" lines separated by
 * CR LF (LF alone too); a line without "," is skipped. The first line's source gives the kind (and,
 * for MP4, the ".tmf" recording at output + ".tmf"); each source takes its own stamp origin and its
 * output starts where the previous source's ended. When the first line holds no ",", every later
 * line is split into output by itself (zorv_split_anyfile), each replacing the one before. The
 * first failure ends the joining: the output keeps what was written and the failure is returned. */
ZORV_API int zorv_split_anyfile2(const char* output, const char* lines, int copy, int debug);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: colour conversion and picture operations                                              */

/* Opaque handle of a colour-format and size converter. Formats: "I420", "YUY2" and "YUYV", "UYVY"
 * and "HDYC", "RV24" (B, G, R), "RV32" (B, G, R, A), "R565" (16-bit 5:6:5, little-endian). */
typedef struct chroma_xchange chroma_xchange;

/* Results of zorv_chromaxchange besides the rows written (or libswscale's own negative errors). */
enum zorv_chromaxchange_result {
    ZORV_CHROMA_FALLBACK_REFUSED = -1, /* no libswscale context, and not I420 to I420 */
    ZORV_CHROMA_NO_CONVERTER = -2,
    ZORV_CHROMA_MISMATCH = -3 /* a picture's size or format is not the converter's, or a plane is null */
};

/* A converter from one format and size to another, or null when a FOURCC is not supported. A
 * destination FOURCC of (uint32_t)-1 (below 0 as a signed word) means the source's format. When
 * libswscale refuses the formats or sizes the converter still opens and resizes I420 to I420 by
 * nearest neighbour. */
ZORV_API chroma_xchange* zorv_open_chromaxchange(uint32_t source_fourcc, int source_width, int source_height,
                                                 uint32_t destination_fourcc, int destination_width,
                                                 int destination_height);

/* Converts and scales source into destination and copies the source's stamp to it: the rows
 * written (1 from the nearest-neighbour resize) or a negative result; a refused destination is
 * left untouched. */
ZORV_API int zorv_chromaxchange(chroma_xchange* converter, const av_picture* source, av_picture* destination);

/* Frees the converter; null is ignored. */
ZORV_API void zorv_stop_chromaxchange(chroma_xchange* converter);

/* Operations of zorv_miscopera. */
enum zorv_miscopera_operation {
    ZORV_MISC_PICTURE = 1,          /* a: ZORV_MISC_PICTURE_DEINTERLACE or ZORV_MISC_PICTURE_SAVE_BMP */
    ZORV_MISC_DISPLAY_SCALING = 2,  /* b = 1: displays fit their pictures, any other b: they stretch */
    ZORV_MISC_DISPLAY_PICTURE = 4,  /* c display, d path: save the display's last picture; else keep = a > 0 */
    ZORV_MISC_ESTIMATE_VIDEO_FRAMES = 0x3000
};
enum zorv_miscopera_picture_operation {
    ZORV_MISC_PICTURE_DEINTERLACE = 1, /* c picture, d work picture of the same size and FOURCC */
    ZORV_MISC_PICTURE_SAVE_BMP = 2     /* c picture, d path (UTF-8): a 24-bit BMP file */
};
/* Results of zorv_miscopera besides 0. */
enum zorv_miscopera_result {
    ZORV_MISC_REFUSED = -1,          /* an unknown operation, a missing or unfitting picture, no kept
                                        picture, a BMP file that cannot be created or a picture the
                                        converter refuses; also what the switch operations return */
    ZORV_MISC_BMP_FILE_HEADER = -2,  /* the BMP file header could not be written */
    ZORV_MISC_BMP_INFO_HEADER = -3,  /* the BMP information header could not be written */
    ZORV_MISC_BMP_ROWS = -4          /* the BMP rows could not all be written (a partial file stays) */
};

/* Small picture operations and library-wide switches, by operation:
 * 1, a = 1: de-interlaces picture c (line blending) through the work picture d, which must have c's
 *    size and FOURCC; the result lands in d and replaces c's content (copied into c's planes when c
 *    owns them, else c points at d's planes): 0, or -1 when a picture is missing or does not fit.
 * 1, a = 2: saves picture c as a 24-bit BMP file at path d: 0, or -1 to -4 (zorv_miscopera_result).
 * 2: sets the displays' scaling mode (fit when b is 1, else stretch); -1.
 * 4 with display handle c and path d: saves the display's copy of its last picture as a BMP file:
 *    0, -1 when it keeps none, or the saving's failure. Without c or d: displays opened from now on
 *    keep a copy of their last picture when a > 0, none otherwise; -1.
 * 0x3000: the recording conversion estimates missing video frame counts; 0.
 * Any other operation: -1. */
ZORV_API int zorv_miscopera(int operation, int a, int b, void* c, void* d);

/* Operations of zorv_miscopera2. */
enum zorv_miscopera2_operation {
    ZORV_MISCOPERA2_BIND_DECODER = 3
};

/* Operation 3: a picture binder, an H.264 decoder initialised from the reader handle's first "avc1"
 * track (as zorv_init_videodecoder mode 1) with a queue of at most `capacity` pictures (512 for 0 or
 * less); the second argument is ignored. Null for another operation, a null reader, no memory, or a
 * decoder that could not be opened or refused the configuration (nothing is then kept). Free the
 * binder with zorv_stop_binder; nothing else in the library takes it. */
ZORV_API void* zorv_miscopera2(int operation, int ignored, int capacity, zorv_word* reader);

/* Closes the binder's decoder, releases its queued pictures and frees it; null is ignored. */
ZORV_API void zorv_stop_binder(void* binder);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: packer                                                                                */

/* Opaque handle of a packer: encoded frames in, packed bytes out through the callback. */
typedef struct zorv_packer zorv_packer;

/* Packer modes of zorv_open_packer.
 * Mode 1 (MPEG-TS) is built inside the library for its TS file writer, which gives it the list of
 * its streams (video PES id 0xE0 carrying the PCR, audio 0xC0; AC-3 and DTS as private streams with
 * their registration descriptor): one program, PMT PID 1000, stream i on PID 1001 + i, PAT and PMT
 * repeated on every video key frame and at least every 300 ms of video (600 ms of audio), every
 * stamp 2 s later than given (0 is a stamp too: every frame has its PTS, video its DTS), the PCR
 * 700 ms behind the video DTS, output in blocks of seven 188-byte packets and the rest at the end.
 * The export has no stream list to give, so zorv_open_packer refuses mode 1. */
enum zorv_packer_mode {
    ZORV_PACKER_MPEG_TS = 1, /* refused by zorv_open_packer: the TS packer needs a stream list */
    ZORV_PACKER_RTP = 2,     /* RTP packets behind interleave headers, with an SDP packet every 3 s */
    ZORV_PACKER_RTMP = 4     /* FLV tag bodies cut into 128-byte RTMP chunks on chunk stream 4 */
};

/* A packer of mode 2 or 4, or null for any other mode or when it cannot be made. packet_unit: the
 * largest RTP payload (mode 2; raised to 1280, lowered to 1400); id: its low 16 bits name the stream
 * in every interleave header (mode 2); flags: bit 0 traces every audio packet's stamps, bit 1 every
 * video packet's (mode 2, trace level 3). Packed bytes reach callback (it may be null) as type 32
 * with user, synchronously inside zorv_write_packerframe: length bytes at data, 16 free bytes in
 * front of them; info is null. */
ZORV_API zorv_packer* zorv_open_packer(int mode, int packet_unit, int id, media_callback callback, void* user,
                                       int flags);

/* Failures of zorv_write_packerframe. */
enum zorv_packer_result {
    ZORV_PACKER_REFUSED = -1,       /* null handle; mode 4: a stream type other than 15 and 27, an audio
                                       frame of 7 bytes or less, a video frame under 5 bytes or no memory;
                                       mode 2: audio without an info block */
    ZORV_PACKER_BAD_FRAME = -2,     /* mode 2: an audio clock rate below 1, an AAC frame of 7 bytes or
                                       less, an empty AMR frame or a video frame under 5 bytes */
    ZORV_PACKER_AUDIO_OVERFLOW = -5 /* mode 2: an audio packet that would overflow */
};

/* Packs one frame described by a packer_frame record (words 0 to 10). A null record makes the next
 * audio and video frames of a mode-4 packer repeat their sequence headers (video also onMetaData);
 * 0. Mode 4: 0 when packed or when a frame came before its sequence header could be built (the
 * frame is dropped). Mode 2: 0. Failures are a zorv_packer_result. */
ZORV_API int zorv_write_packerframe(zorv_packer* packer, const zorv_word* frame);

/* Deletes the packer; an audio packet still open is dropped. Null is ignored. */
ZORV_API void zorv_stop_packer(zorv_packer* packer);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: communication                                                                         */

/* Opaque handle of one TCP connection with its own receiving thread. Over it the caller either
 * uploads packed media as the body of an HTTP/1.0 POST (connect, upload head, then sends), or
 * publishes a stream over RTMP with the library's own client (connect to the RTMP server, publish,
 * then send the RTMP chunks of the media). */
typedef struct zorv_communication zorv_communication;

enum zorv_communication_kind {
    ZORV_COMMUNICATION_TCP = 1
};

/* Failures of zorv_opt_communication. */
enum zorv_communication_result {
    ZORV_COMMU_FAILED = -1,       /* a null handle or argument, an unknown op, and each op's failure */
    ZORV_COMMU_NO_CONNECTION = -2 /* CONNECT: the connect failed; UPLOAD_HEAD: not connected */
};

/* Operations of zorv_opt_communication(handle, op, n, s). */
enum zorv_communication_op {
    /* n port (low 16 bits), s host as a dotted IPv4 address: connects within 6000 ms.
     * 0, -2 when the connect failed, -1 when s is null. */
    ZORV_COMMU_CONNECT = 1,
    /* n channel number: sends the upload request head "POST /UPLOAD/<n> HTTP/1.0".
     * The head length, -2 when not connected, -1 when it did not go out whole (the connection is
     * then closed). The server's status line is read when it arrives: a refusal fails later sends. */
    ZORV_COMMU_UPLOAD_HEAD = 2,
    /* s stream name: publishes it over RTMP on the connection, waiting at most 8 s.
     * 0 publishing, -1 failed, not within the time, or s null. A second call starts nothing and
     * reports how the first publication stands. */
    ZORV_COMMU_RTMP_PUBLISH = 3,
    /* s the client identifier that later upload heads carry, a GUID in registry form
     * ("{" 8-4-4-4-12 hexadecimal digits "}"); the library's default otherwise. 0, or -1 when s is
     * null or in another form. */
    ZORV_COMMU_CLIENT_ID = 4,
    /* n bytes at s: sends them whole, no other message of the connection coming between their
     * pieces. n (0 for n <= 0), or -1 when they did not all go out (a server that takes nothing for
     * 10 s fails the send), s is null, or the upload server refused the POST. */
    ZORV_COMMU_SEND = 16
};

/* A handle of that kind (only ZORV_COMMUNICATION_TCP), not yet connected; null for another kind or
 * when it cannot be made. */
ZORV_API zorv_communication* zorv_open_communication(int kind);

/* Closes the connection, stops the handle's thread and frees the handle (and its RTMP client).
 * Null is ignored. Never call it from a callback that runs on the handle's thread. */
ZORV_API void zorv_stop_communication(zorv_communication* handle);

/* One operation (zorv_communication_op) on the handle, on the caller's thread; one call at a time
 * per handle. Failures are a zorv_communication_result; -1 for a null handle and for any other op. */
ZORV_API int zorv_opt_communication(zorv_communication* handle, int op, int n, char* s);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: capture devices                                                                       */

/* Device names are narrow UTF-8 texts, compared byte for byte. The virtual test devices are listed
 * only when the environment sets BRELVANTO_VIRTUAL_DEVICES=1. */

/* *list = an array of the names of the sound sources (video devices with an audio output pin once
 * per such pin, then the sound input devices), each its own allocation; the number of names, or -1
 * for a null list. With no name *list is null. Give the array back with zorv_enum_devicefreeres. */
ZORV_API int zorv_enum_audiodevice(char*** list);
/* The same for the video input devices. */
ZORV_API int zorv_enum_videodevice(char*** list);
/* Frees the first count names of a list and the list; null is ignored. */
ZORV_API void zorv_enum_devicefreeres(int count, char** list);

/* *text = one allocation holding, per sound source, its name line, "samplerate=R" lines (16-bit
 * formats) and "channels=N" lines, then an empty line; every line ends in "\r\n". *text is left as
 * it was when there is no device. Give it back with zorv_enum_devicefreeres2. */
ZORV_API void zorv_enum_audiodevice2(char** text);
/* The same for the video input devices, with "format=WxH:FOURCC" lines. */
ZORV_API void zorv_enum_videodevice2(char** text);
/* Frees *text (the pointer itself is not cleared); null is ignored. */
ZORV_API void zorv_enum_devicefreeres2(char** text);

/* Shows the property pages of the named device, owned by the window `owner`, page kind 1: 0 when
 * they were shown; -1 when no device has that name or it has no pages (no device here has any).
 * Audio: -1 for an empty name, -1000 for another page kind; video: -1000 and -1001. */
ZORV_API int zorv_audiodevice_prop(uintptr_t owner, int page_kind, const char* name);
ZORV_API int zorv_videodevice_prop(uintptr_t owner, int page_kind, const char* name);

/* A video capture handle. */
typedef struct zorv_videodevice zorv_videodevice;

/* Opens the named video device for capture: width and height a requested size (0: the device's
 * current one), frames the frame rate (below 30 the pictures are paced to it), pixel_format four
 * characters (YUY2 when null or of another length), input_pin_index and input_pin_type the
 * crossbar input of a capture card (-1: none). Every picture goes to callback as type 2 with a
 * video_frame_info, on the handle's thread; it is valid during the call only. The graph is built
 * but not running. Null when the device cannot be opened. */
ZORV_API zorv_videodevice* zorv_open_videodevice(const char* name, int width, int height, int frames,
                                                 const char* pixel_format, int input_pin_index, int input_pin_type,
                                                 media_callback callback, void* user);
/* Runs the capture: 1 when the graph runs, 0 otherwise and for a null handle. */
ZORV_API int zorv_start_device(zorv_videodevice* device);
/* Stops the capture and frees the handle; null is ignored. */
ZORV_API void zorv_stop_videodevice(zorv_videodevice* device);

/* Audio capture and playback handles. */
typedef struct zorv_audiodevice zorv_audiodevice;
typedef struct zorv_audioplay zorv_audioplay;

/* Captures 16-bit PCM from the named sound input (a capture device's name, or a sound server
 * input's description) in 1 or 2 channels at samplerate: blocks of 30 ms (40 ms at rates that are
 * no multiple of 8000 Hz) go to callback as type 1 with an audio_frame_info (channels, rate, the
 * block's stamp in milliseconds), on the capture's thread. With a video handle whose device name
 * equals name byte for byte, the sound of that device is captured in the video capture's graph (its
 * start runs both). Null for another channel count, a rate of 0 or less, or when the device cannot
 * be opened; the video handle then keeps its graph for a later open. */
ZORV_API zorv_audiodevice* zorv_open_audiodevice(const char* name, int channels, int samplerate,
                                                 media_callback callback, void* user, zorv_videodevice* video);
/* Stops the capture and frees the handle; null is ignored. */
ZORV_API void zorv_stop_audiodevice(zorv_audiodevice* device);
/* Opens playback of 16-bit PCM in 1 or 2 channels at samplerate on the default output. Null for
 * another channel count, a rate of 0 or less, or when the output cannot be opened. */
ZORV_API zorv_audioplay* zorv_open_audioplay(int channels, int samplerate);
/* Queues length bytes (at most the ring's size; further bytes are dropped). Playing starts once a
 * threshold is queued and pauses, silent, when a block runs short, until the threshold is queued
 * again. 0; 1 when the ring is nearly full (slow down); -1 for a null or closed handle. */
ZORV_API int zorv_play_audioplay(zorv_audioplay* play, const void* data, int length);
/* Stops playback and frees the handle; null is ignored. */
ZORV_API void zorv_stop_audioplay(zorv_audioplay* play);

/* ---------------------------------------------------------------------------------------------- */
/* Exports: picture display                                                                       */

/* A window as the display sees it. The library reaches windows only through this record: the
 * caller's window layer fills one per window and passes its address as the window handle; the
 * record and its context must outlive every display opened on it. The display calls it on the
 * thread that calls the display's exports, and never from anywhere else. */
typedef struct zorv_window_client {
    int32_t width;          /* client area size in pixels; 0 when the window is minimised */
    int32_t height;
    int32_t screen_x;       /* screen position of the client area's top-left corner */
    int32_t screen_y;
    int32_t bits_per_pixel; /* 16 (5-6-5, little endian), 24 (B, G, R) or 32 (B, G, R, X) */
} zorv_window_client;

typedef struct zorv_window_pixels {
    uint8_t* pixels;        /* the client area's top row */
    int32_t pitch;          /* bytes from one row to the next */
} zorv_window_pixels;

typedef struct zorv_window_surface {
    uint32_t size;          /* sizeof(zorv_window_surface) */
    void* context;          /* the window layer's own; passed back to every call */
    /* The client area now: 0, or -1 when the window is gone. */
    int (*get_client)(void* context, zorv_window_client* client);
    /* Locks the client area's pixels for writing: 0, or -1 when they cannot be had now. */
    int (*lock_client)(void* context, zorv_window_pixels* pixels);
    /* Ends the lock; the client rectangle [left, right) x [top, bottom) changed and is to be shown. */
    void (*unlock_client)(void* context, int left, int top, int right, int bottom);
    /* Invalidates the whole client area with its background erased and repaints it at once. */
    void (*repaint)(void* context);
} zorv_window_surface;

/* A picture display. */
typedef struct zorv_videoshow zorv_videoshow;

/* A display of width x height pictures (both above 0) in window, drawn through DirectDraw; fourcc
 * is the format of the display's surface ("YUY2" when negative, "UYVY" for "HDYC", "RV24" for 0):
 * in that format when the driver blits it, else in the window's RGB format, the pictures then
 * converted. The display keeps a copy of each picture it draws when zorv_miscopera operation 4 set
 * that switch before the open. Null for a null or incomplete window record, a size of 0 or less,
 * or when the display cannot be opened. */
ZORV_API zorv_videoshow* zorv_open_videoshow(zorv_window_surface* window, int width, int height, int fourcc);

/* Draws picture into the window: with the display's mode (1 fit, never enlarging, centred; any
 * other mode fills the client area; zorv_miscopera operation 2 sets the mode of every display), the
 * part of the picture that fits the display's size. 0 when drawn, also when the client area is
 * empty or the blit failed; -1 for no picture surface, a failed lock or a null picture. A null
 * picture only moves the display (nothing here: -1); a null display: -1. */
ZORV_API int zorv_draw_videoshow(zorv_videoshow* display, const av_picture* picture);

/* Deletes the display; null is ignored. */
ZORV_API void zorv_stop_videoshow(zorv_videoshow* display);

#endif /* ZORV_H */
