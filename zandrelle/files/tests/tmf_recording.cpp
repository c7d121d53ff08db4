/*
 * Writes a list of test frames through the exported writer calls and, on request, reports where
 * each frame lands in the file. Stream descriptions are pushed into the open writer's header items
 * just before the first frame of their medium is written. Each frame then goes out by filling the
 * writer's word array and calling zorv_write_writer, while a running offset is kept from the frame
 * sizes alone. The writer is stopped at the end even when a write has failed.
 */
#include "zandrelle/files/tests/tmf_recording.h"

#include <memory>

#include "zandrelle/files/tmf_format.h"
#include "zandrelle/files/tmf_streamio.h"
#include "zandrelle/files/writer.h"
#include "zorv.h"

namespace zorv::files_test {

namespace {

void add_number(header_item_list& items, int type, int value) {
    auto item = std::make_unique<byte_buffer>(type);
    item->value = value;
    items.push_back(std::move(item));
}

void add_bytes(header_item_list& items, int type, const bytes& value) {
    auto item = std::make_unique<byte_buffer>(type);
    // Nothing is written for an empty value, so the item joins the list without data, and the
    // header leaves such an item out.
    if (!value.empty()) {
        item->write_at(value.data(), static_cast<unsigned>(value.size()), 0);
    }
    items.push_back(std::move(item));
}

}  // namespace

bool write_recording(const std::string& path, const std::vector<test_frame>& frames, const stream_info& info,
                     const recording_options& options, recording_layout* layout) {
    zorv_word* w = zorv_open_writer(ZORV_WRITER_TMF, path.c_str());
    if (w == nullptr) {
        return false;
    }
    header_item_list& items = writer_stream(w)->items();
    bool audio_described = false;
    bool video_described = false;
    bool ok = true;
    uint64_t offset = tmf_header_length;
    for (const test_frame& f : frames) {
        // What an encoder's description adds at the first frame of its medium.
        if (f.media == 1 && !audio_described && options.describe_audio) {
            add_number(items, tmf_item_audio_codec, STREAM_TYPE_AAC);
            add_number(items, tmf_item_channels, info.channels);
            add_number(items, tmf_item_samplerate, info.sample_rate);
            add_number(items, tmf_item_audio_bitrate, info.audio_bitrate);
            audio_described = true;
        }
        if (f.media == 2 && !video_described && options.describe_video) {
            add_number(items, tmf_item_video_codec, STREAM_TYPE_H264);
            add_number(items, tmf_item_width, info.width);
            add_number(items, tmf_item_height, info.height);
            for (const auto& [type, set] : {std::pair<int, const bytes*>{tmf_item_sps, &info.sps},
                                            std::pair<int, const bytes*>{tmf_item_pps, &info.pps}}) {
                if (set->empty() && options.empty_sets_as_zero_bytes) {
                    add_bytes(items, type, bytes(4, 0));
                } else {
                    add_bytes(items, type, *set);
                }
            }
            video_described = true;
        }
        w[ZORV_WRITER_MEDIA] = f.media;
        w[ZORV_WRITER_KEY] = f.key;
        w[ZORV_WRITER_PTS_MS] = f.pts_ms;
        w[ZORV_WRITER_DTS_MS] = f.dts_ms;
        w[ZORV_WRITER_DATA] = reinterpret_cast<zorv_word>(f.data.data());
        w[ZORV_WRITER_LENGTH] = static_cast<zorv_word>(f.data.size());
        w[ZORV_WRITER_AUDIO_ENCODER] = 0;
        w[ZORV_WRITER_VIDEO_ENCODER] = 0;
        w[ZORV_WRITER_READER] = 0;
        // The call stands before "&& ok" so that later frames are still offered to the writer
        // after one has failed.
        ok = zorv_write_writer(w) >= 0 && ok;
        if (layout != nullptr) {
            layout->frame_offsets.push_back(offset);
        }
        // A payload of 100 bytes moves the offset by 32 + 100 + 12 = 144. The sum takes the frame
        // as stored, so the layout matches the file only when the function returns true.
        offset += tmf_frame_header_size + f.data.size() + tmf_padding(static_cast<uint32_t>(f.data.size()));
    }
    zorv_stop_writer(w);
    if (layout != nullptr) {
        layout->size = offset;
    }
    return ok;
}

}  // namespace zorv::files_test
