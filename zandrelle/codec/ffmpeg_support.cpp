#include "zandrelle/codec/ffmpeg_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <cstdlib>
#include <mutex>

#include "zandrelle/base/library.h"
#include "zandrelle/base/threads.h"

namespace zorv {

namespace {

std::once_flag ffmpeg_initialised;

// Made during static initialisation, destroyed at exit.
tmc_mutex_type codec_lock;

}  // namespace

void ffmpeg_init_once() {
    // libavcodec registers its codecs itself; only the log level is left to set.
    std::call_once(ffmpeg_initialised, [] { av_log_set_level(ffmpeg_log_level.load()); });
}

int codec_lock_acquire() { return codec_lock.lock(); }

int codec_lock_release() { return codec_lock.unlock(); }

void h264_dec_context::clear(h264_dec_context* record) {
    if (record == nullptr) {
        return;
    }
    record->context = nullptr;
    record->codec = nullptr;
    record->picture = nullptr;
    record->work_buffer = nullptr;
    record->flags = 0;
}

void h264_dec_context::free(h264_dec_context* record) {
    if (record == nullptr) {
        return;
    }
    av_frame_free(&record->picture);
    // Closes an opened context before freeing it; an unopened one is only freed.
    avcodec_free_context(&record->context);
    std::free(record->work_buffer);
    delete record;
}

}  // namespace zorv
