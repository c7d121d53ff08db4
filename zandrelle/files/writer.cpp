#include "zandrelle/files/writer.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/files/tmf_streamio.h"
#include "zandrelle/files/tspacker.h"
#include "zandrelle/files/writer_items.h"

namespace zorv {
namespace {

constexpr unsigned recording_block = 262144;

static_assert(ZORV_TMF_MAX_FILE_BYTES == tmf_max_file_bytes);
static_assert(ZORV_TMF_HEADER_BYTES == tmf_header_length);
static_assert(ZORV_TMF_FRAME_OVERHEAD == tmf_frame_overhead);
static_assert(ZORV_WRITER_WORDS == 13);

const zorv_word* reader_of(const zorv_word* w) { return reinterpret_cast<const zorv_word*>(w[ZORV_WRITER_READER]); }

zorv_word write_tmf(zorv_word* w, tmf_streamio* io) {
    const zorv_word media = w[ZORV_WRITER_MEDIA];
    // Each medium is described once, at its first frame, from the source set at that moment: the
    // encoder, else the reader's tracks. The items go into the header at once, so that a recording
    // cut off before its close still describes its streams, and again when it is closed.
    const size_t items_before = io->items().size();
    if (media == tmf_stream_audio && w[ZORV_WRITER_AUDIO_ITEMS_ADDED] == 0) {
        trace::line(trace::detail, "zorv::writer::add audio_TLVs");
        w[ZORV_WRITER_AUDIO_ITEMS_ADDED] = 1;
        if (w[ZORV_WRITER_AUDIO_ENCODER] != 0) {
            any_encoder::add_header_items(
                1, to_encoder(reinterpret_cast<zorv_encoder*>(w[ZORV_WRITER_AUDIO_ENCODER])), &io->items());
        } else {
            add_reader_audio_items(reader_of(w), io->items());
        }
    }
    if (media == tmf_stream_video && w[ZORV_WRITER_VIDEO_ITEMS_ADDED] == 0) {
        trace::line(trace::detail, "zorv::writer::add video_TLVs");
        w[ZORV_WRITER_VIDEO_ITEMS_ADDED] = 1;
        if (w[ZORV_WRITER_VIDEO_ENCODER] != 0) {
            any_encoder::add_header_items(
                2, to_encoder(reinterpret_cast<zorv_encoder*>(w[ZORV_WRITER_VIDEO_ENCODER])), &io->items());
        } else {
            add_reader_video_items(reader_of(w), io->items());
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

zorv_word write_ts(zorv_word* w, ts_writer* ts) {
    // The stream list comes from the reader set at the first frame of any medium (tried again at
    // the next frame when no memory was left for it).
    if (w[ZORV_WRITER_VIDEO_ITEMS_ADDED] == 0) {
        ts->take_streams(reinterpret_cast<zorv_word*>(w[ZORV_WRITER_READER]));
        w[ZORV_WRITER_VIDEO_ITEMS_ADDED] = 1;
    }
    ts_writer_frame frame;
    frame.media = w[ZORV_WRITER_MEDIA];
    frame.key = w[ZORV_WRITER_KEY];
    frame.pts_ms = w[ZORV_WRITER_PTS_MS];
    frame.dts_ms = w[ZORV_WRITER_DTS_MS];
    frame.data = reinterpret_cast<const uint8_t*>(w[ZORV_WRITER_DATA]);
    frame.length = w[ZORV_WRITER_LENGTH];
    return ts->write(frame, to_encoder(reinterpret_cast<zorv_encoder*>(w[ZORV_WRITER_VIDEO_ENCODER])));
}

zorv_word* new_handle(int kind, zorv_word stream) {
    auto* handle = static_cast<zorv_word*>(std::calloc(ZORV_WRITER_WORDS, sizeof(zorv_word)));
    if (handle != nullptr) {
        handle[ZORV_WRITER_KIND] = kind;
        handle[ZORV_WRITER_STREAM] = stream;
    }
    return handle;
}

zorv_word* open_tmf(const char* path) {
    auto io = std::make_unique<tmf_streamio>(-1);
    io->create(path, recording_block, tmf_header_length);
    if (!io->is_open()) {
        return nullptr;
    }
    zorv_word* handle = new_handle(ZORV_WRITER_TMF, reinterpret_cast<zorv_word>(io.get()));
    if (handle != nullptr) {
        io.release();
    }
    return handle;
}

zorv_word* open_ts(const char* path) {
    std::unique_ptr<tspacker> packer = tspacker::open(path);
    if (packer == nullptr) {
        return nullptr;
    }
    auto ts = std::make_unique<ts_writer>(std::move(packer));
    zorv_word* handle = new_handle(ZORV_WRITER_MPEGTS, reinterpret_cast<zorv_word>(ts.get()));
    if (handle != nullptr) {
        ts.release();
    }
    return handle;
}

}  // namespace

tmf_streamio* writer_stream(const zorv_word* handle) {
    if (handle == nullptr || handle[ZORV_WRITER_KIND] != ZORV_WRITER_TMF) {
        return nullptr;
    }
    return reinterpret_cast<tmf_streamio*>(handle[ZORV_WRITER_STREAM]);
}

ts_writer* writer_ts(const zorv_word* handle) {
    if (handle == nullptr || handle[ZORV_WRITER_KIND] != ZORV_WRITER_MPEGTS) {
        return nullptr;
    }
    return reinterpret_cast<ts_writer*>(handle[ZORV_WRITER_STREAM]);
}

}  // namespace zorv

ZORV_API zorv_word* zorv_open_writer(int kind, const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    return zorv::guard_export<zorv_word*>(__func__, nullptr, [kind, path]() -> zorv_word* {
        switch (kind) {
            case ZORV_WRITER_TMF: return zorv::open_tmf(path);
            case ZORV_WRITER_MPEGTS: return zorv::open_ts(path);
            default: return nullptr;
        }
    });
}

ZORV_API zorv_word zorv_write_writer(zorv_word* handle) {
    // No memory for a header item or a frame's copy: refused.
    if (zorv::tmf_streamio* io = zorv::writer_stream(handle); io != nullptr) {
        return zorv::guard_export<zorv_word>(__func__, ZORV_WRITER_REFUSED, [&] { return zorv::write_tmf(handle, io); });
    }
    if (zorv::ts_writer* ts = zorv::writer_ts(handle); ts != nullptr) {
        return zorv::guard_export<zorv_word>(__func__, ZORV_WRITER_REFUSED, [&] { return zorv::write_ts(handle, ts); });
    }
    return ZORV_WRITER_REFUSED;
}

ZORV_API void zorv_stop_writer(zorv_word* handle) {
    if (handle == nullptr) {
        return;
    }
    // Deleting the recording rewrites its header and writes the frames still buffered; deleting
    // the TS writer closes its packer, whose last packets reach the file, then the file.
    delete zorv::writer_stream(handle);
    delete zorv::writer_ts(handle);
    std::free(handle);
}
