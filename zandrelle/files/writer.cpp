#include "zandrelle/files/writer.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/files/tmf_streamio.h"

namespace zorv {
namespace {

constexpr unsigned recording_block = 262144;

static_assert(ZORV_TMF_MAX_FILE_BYTES == tmf_max_file_bytes);
static_assert(ZORV_TMF_HEADER_BYTES == tmf_header_length);
static_assert(ZORV_TMF_FRAME_OVERHEAD == tmf_frame_overhead);
static_assert(ZORV_WRITER_WORDS == 13);

zorv_word write_tmf(zorv_word* w, tmf_streamio* io) {
    const zorv_word media = w[ZORV_WRITER_MEDIA];
    // Each medium is described once, at its first frame, from the source set at that moment. The
    // items go into the header at once, so that a recording cut off before its close still
    // describes its streams, and again when it is closed.
    const size_t items_before = io->items().size();
    if (media == tmf_stream_audio && w[ZORV_WRITER_AUDIO_ITEMS_ADDED] == 0) {
        trace::line(trace::detail, "zorv::writer::add audio_TLVs");
        w[ZORV_WRITER_AUDIO_ITEMS_ADDED] = 1;
        if (w[ZORV_WRITER_AUDIO_ENCODER] != 0) {
            any_encoder::add_header_items(
                1, to_encoder(reinterpret_cast<zorv_encoder*>(w[ZORV_WRITER_AUDIO_ENCODER])), &io->items());
        }
    }
    if (media == tmf_stream_video && w[ZORV_WRITER_VIDEO_ITEMS_ADDED] == 0) {
        trace::line(trace::detail, "zorv::writer::add video_TLVs");
        w[ZORV_WRITER_VIDEO_ITEMS_ADDED] = 1;
        if (w[ZORV_WRITER_VIDEO_ENCODER] != 0) {
            any_encoder::add_header_items(
                2, to_encoder(reinterpret_cast<zorv_encoder*>(w[ZORV_WRITER_VIDEO_ENCODER])), &io->items());
        }
    }
    if (io->items().size() != items_before) {
        io->write_provisional_header();
    }

    const zorv_word length = w[ZORV_WRITER_LENGTH];
    const void* data = reinterpret_cast<const void*>(w[ZORV_WRITER_DATA]);
    if (length < 0 || (data == nullptr && length > 0)) {
        return ZORV_WRITER_REFUSED;
    }
    if (static_cast<uint64_t>(length) > tmf_max_payload) {
        return ZORV_WRITER_REFUSED;  // larger than any frame a recording holds
    }
    const int result = io->write(static_cast<int>(media), static_cast<uint32_t>(w[ZORV_WRITER_KEY]), 0,
                                 static_cast<uint32_t>(w[ZORV_WRITER_PTS_MS]), static_cast<uint32_t>(w[ZORV_WRITER_DTS_MS]),
                                 data, static_cast<unsigned>(length));
    switch (result) {
        case tmf_write_full: return ZORV_WRITER_FULL;
        case tmf_write_failed: return ZORV_WRITER_DISK_ERROR;
        case tmf_write_refused: return ZORV_WRITER_REFUSED;
        default: return static_cast<zorv_word>(io->payload_total());
    }
}

}  // namespace

tmf_streamio* writer_stream(const zorv_word* handle) {
    if (handle == nullptr || handle[ZORV_WRITER_KIND] != ZORV_WRITER_TMF) {
        return nullptr;
    }
    return reinterpret_cast<tmf_streamio*>(handle[ZORV_WRITER_STREAM]);
}

}  // namespace zorv

ZORV_API zorv_word* zorv_open_writer(int kind, const char* path) {
    // Kind 2 (MPEG-TS files) is not offered: like any other kind it gives null.
    if (kind != ZORV_WRITER_TMF || path == nullptr) {
        return nullptr;
    }
    return zorv::guard_export<zorv_word*>(__func__, nullptr, [path]() -> zorv_word* {
        auto io = std::make_unique<zorv::tmf_streamio>(-1);
        io->create(path, zorv::recording_block, zorv::tmf_header_length);
        auto* handle = static_cast<zorv_word*>(std::calloc(ZORV_WRITER_WORDS, sizeof(zorv_word)));
        if (!io->is_open() || handle == nullptr) {
            std::free(handle);
            return nullptr;
        }
        handle[ZORV_WRITER_KIND] = ZORV_WRITER_TMF;
        handle[ZORV_WRITER_STREAM] = reinterpret_cast<zorv_word>(io.release());
        return handle;
    });
}

ZORV_API zorv_word zorv_write_writer(zorv_word* handle) {
    zorv::tmf_streamio* io = zorv::writer_stream(handle);
    if (io == nullptr) {
        return ZORV_WRITER_REFUSED;
    }
    // No memory for a header item: refused.
    return zorv::guard_export<zorv_word>(__func__, ZORV_WRITER_REFUSED, [&] { return zorv::write_tmf(handle, io); });
}

ZORV_API void zorv_stop_writer(zorv_word* handle) {
    if (handle == nullptr) {
        return;
    }
    // Deleting the recording rewrites its header and writes the frames still buffered.
    delete zorv::writer_stream(handle);
    std::free(handle);
}
