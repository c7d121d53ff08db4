/*
 * faac.h: the AAC encoder calls of the audio encoder, under the encoder library's names.
 *
 * An encoder takes 16-bit interleaved PCM, one codec frame (1024 samples per channel) per call, and
 * gives one AAC-LC frame per call once its delay is filled; the first call gives 0 bytes. Frames are
 * raw or carry a 7-byte ADTS header (the default). Mono and stereo only.
 */
#ifndef PLATFORM_FAAC_H
#define PLATFORM_FAAC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct faac_encoder* faacEncHandle;

/* mpegVersion: the ID bit of the ADTS header. */
#define FAAC_MPEG4 0
#define FAAC_MPEG2 1
/* aacObjectType: AAC-LC is the only object type offered. */
#define FAAC_OBJECT_LOW 2
/* inputFormat: 16-bit signed samples in host order is the only input offered. */
#define FAAC_INPUT_16BIT 1
/* outputFormat */
#define FAAC_OUTPUT_RAW 0
#define FAAC_OUTPUT_ADTS 1

typedef struct faacEncConfiguration {
    unsigned int mpegVersion;   /* FAAC_MPEG4 (default) or FAAC_MPEG2 */
    unsigned int aacObjectType; /* FAAC_OBJECT_LOW */
    unsigned int allowMidside;  /* 1 (default): mid/side stereo where it pays; 0: never */
    unsigned int useLfe;        /* kept; mono and stereo have no LFE channel */
    unsigned int useTns;        /* temporal noise shaping; 0 by default */
    unsigned long bitRate;      /* bits per second per channel; 0: the encoder's default */
    unsigned int bandWidth;     /* Hz; 0: the encoder chooses; above half the rate: the whole band */
    unsigned int outputFormat;  /* FAAC_OUTPUT_ADTS (default) or FAAC_OUTPUT_RAW */
    unsigned int inputFormat;   /* FAAC_INPUT_16BIT */
} faacEncConfiguration, *faacEncConfigurationPtr;

/* A new encoder for sampleRate (one of the ADTS rates 7350 to 96000) and numChannels (1 or 2), or
 * null. *inputSamples receives the 16-bit values one call takes (1024 x channels) and
 * *maxOutputBytes the size of the largest frame (768 x channels). */
faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long* inputSamples,
                          unsigned long* maxOutputBytes);

/* The encoder's configuration, which the caller may edit and hand to faacEncSetConfiguration; valid
 * until the encoder is closed. Null for a null handle. */
faacEncConfigurationPtr faacEncGetCurrentConfiguration(faacEncHandle encoder);

/* Applies a configuration: 1 when applied; 0 when a field is refused, the codec cannot be opened with
 * it, or frames were already encoded. A refused configuration leaves the current one unchanged. */
int faacEncSetConfiguration(faacEncHandle encoder, faacEncConfigurationPtr config);

/* Encodes samplesInput 16-bit interleaved values (at most *inputSamples, whole sample frames; a short
 * frame is padded with silence) and writes at most one frame to outputBuffer. Returns the bytes
 * written, 0 while the encoder fills its delay or for 0 samples, -1 for a null handle or buffer, a
 * refused sample count, a frame larger than bufferSize (the frame is lost) or a codec failure.
 * With 0 samples after frames were given, the input has ended: each call writes one frame the
 * encoder still holds and returns 0 once none is left; samples given after that are refused (-1). */
int faacEncEncode(faacEncHandle encoder, const int16_t* inputBuffer, unsigned int samplesInput,
                  unsigned char* outputBuffer, unsigned int bufferSize);

/* Closes the encoder and frees it: 0, or -1 for a null handle. */
int faacEncClose(faacEncHandle encoder);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_FAAC_H */
