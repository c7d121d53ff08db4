/* Pellucor: cameras and sound inputs opened by the names the device list shows, delivered to a
 * media_callback from one reader thread per handle. Video: type 2 with the handle's own picture
 * record and a video_frame_info; audio: type 1 with the packet's bytes and an audio_frame_info. The
 * picture, the bytes and the info are valid only during the call. */
#ifndef PELLUCOR_H
#define PELLUCOR_H

#include "zorv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VideoDevice VideoDevice;
typedef struct AudioDevice AudioDevice;

/* pixel_format "RV24" or "RGB24": 'RV24' pictures (width x 3 bytes a row, bottom row first);
 * anything else 'YUY2' (width x 2). crossbar_pin -1: none. Null, with "Couldn't open input stream.\n"
 * on the standard output, when the name is not a listed device, the device does not offer the size
 * and rate, or the address would not fit 100 bytes; null for a size or rate of 0 or less. */
VideoDevice* brelvanto_open_videodevice(const char* name, int32_t width, int32_t height, float frame_rate,
                                        const char* pixel_format, int32_t crossbar_pin, int32_t ignored,
                                        media_callback callback, void* user);
/* Returns once the reader thread runs; null is ignored. */
void brelvanto_start_videodevice(VideoDevice* device);
/* Ends the reader thread and frees everything; null is ignored. Never from inside the callback. */
void brelvanto_stop_videodevice(VideoDevice* device);

/* 16-bit PCM in packets of 20 ms. */
AudioDevice* brelvanto_open_audiodevice(const char* name, int32_t channels, int32_t sample_rate,
                                        media_callback callback, void* user);
void brelvanto_start_audiodevice(AudioDevice* device);
void brelvanto_stop_audiodevice(AudioDevice* device);

#ifdef __cplusplus
}

/* An exported class with no data; its copy assignment copies nothing. */
class __attribute__((visibility("default"))) CPellucor {
public:
    CPellucor& operator=(const CPellucor& other);
};
#endif

#endif
