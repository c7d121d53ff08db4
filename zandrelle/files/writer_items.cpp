/*
 * Describes the tracks of an MP4 reader as header items for a recording, used when the writer has
 * no encoder for that medium. Each matching track contributes its codec and format numbers,
 * followed by its decoder configuration where there is one. A handle without such a reader leaves
 * the list untouched, and the caller then sees no growth and writes no provisional header.
 */
#include "zandrelle/files/writer_items.h"

#include <memory>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/codec/h264_bits.h"
#include "zandrelle/codec/track_config_source.h"
#include "zandrelle/files/mp4_reader.h"

namespace zorv {
namespace {

// The downcast is unchecked and relies on the source being an mp4_reader. It has to be a
// static_cast, which adjusts the pointer if the base does not lie at the object's start and keeps
// null as null.
const mp4_reader* tracks_of(const zorv_word* reader) {
    // A kind-1 handle keeps its mp4_reader as the track_config_source it also is.
    return static_cast<const mp4_reader*>(reader_config_source(reader));
}

// The item holds no bytes, only its value. Zero is stored like any other number, which is how an
// unrecognised codec is recorded.
void add_number(header_item_list& items, int type, int value) {
    auto item = std::make_unique<byte_buffer>(type);
    item->value = value;
    items.push_back(std::move(item));
}

// A byte-string item; nothing when there are no bytes (an empty set would become a number).
void add_bytes(header_item_list& items, int type, const uint8_t* data, int length) {
    if (length <= 0) {
        return;
    }
    // The item joins the list only once its bytes are written, so a failed write leaves out that
    // one item and keeps the rest.
    auto item = std::make_unique<byte_buffer>(type);
    if (item->write_at(data, static_cast<unsigned>(length), 0) < 0) {
        return;
    }
    items.push_back(std::move(item));
}

// A recording's parameter set as the track holds it, behind 00 00 00 01, without the start code.
void add_track_set(header_item_list& items, int type, const byte_buffer& set) {
    // The length must exceed the start code, so a set with nothing behind it adds no item; a
    // 14-byte set yields 10 bytes. A set without the start code is skipped.
    if (set.length > start_code_length && starts_with_start_code(set.data, static_cast<size_t>(set.length))) {
        add_bytes(items, type, set.data + start_code_length, set.length - start_code_length);
    }
}

}  // namespace

// The loop does not stop at the first match: two audio tracks append two runs of items, in track
// order.
void add_reader_audio_items(const zorv_word* reader, header_item_list& items) {
    const mp4_reader* r = tracks_of(reader);
    if (r == nullptr) {
        return;
    }
    for (int i = 0; i < r->track_count(); ++i) {
        const reader_track& t = r->track(i);
        if (t.type != reader_track_audio) {
            continue;
        }
        trace::line(trace::detail, "zorv::writer::acodec    =%s", t.codec);
        trace::line(trace::detail, "zorv::writer::channels  =%d", t.channels);
        trace::line(trace::detail, "zorv::writer::samplerate=%d", t.samplerate);
        trace::line(trace::detail, "zorv::writer::bitrate   =%u", t.bitrate);
        add_number(items, tmf_item_audio_codec, t.codec_is("mp4a") ? STREAM_TYPE_AAC : 0);
        add_number(items, tmf_item_channels, t.channels);
        add_number(items, tmf_item_samplerate, t.samplerate);
        add_number(items, tmf_item_audio_bitrate, static_cast<int>(t.bitrate));
        // Without a configuration no item is added, while the numbers above are stored in any
        // case.
        add_bytes(items, tmf_item_audio_config, t.audio_config.data, t.audio_config.length);
    }
}

void add_reader_video_items(const zorv_word* reader, header_item_list& items) {
    const mp4_reader* r = tracks_of(reader);
    if (r == nullptr) {
        return;
    }
    for (int i = 0; i < r->track_count(); ++i) {
        const reader_track& t = r->track(i);
        if (t.type != reader_track_video) {
            continue;
        }
        trace::line(trace::detail, "zorv::writer::vcodec=%s", t.codec);
        trace::line(trace::detail, "zorv::writer::width =%d", t.width);
        trace::line(trace::detail, "zorv::writer::height=%d", t.height);
        trace::line(trace::detail, "zorv::writer::config=%d", t.config.length);
        add_number(items, tmf_item_video_codec, t.codec_is("avc1") ? STREAM_TYPE_H264 : 0);
        add_number(items, tmf_item_width, t.width);
        add_number(items, tmf_item_height, t.height);
        byte_buffer sps;
        byte_buffer pps;
        // The track's avcC record is preferred, and its sets are added just as the conversion
        // returns them. If it is empty or cannot be converted, the sets kept with the track are
        // used instead, and these need their start codes removed.
        if (t.config.length > 0 && avcc_to_annexb(t.config.data, t.config.length, sps, pps, false) == avcc_ok) {
            add_bytes(items, tmf_item_sps, sps.data, sps.length);
            add_bytes(items, tmf_item_pps, pps.data, pps.length);
        } else {
            add_track_set(items, tmf_item_sps, t.sps);
            add_track_set(items, tmf_item_pps, t.pps);
        }
    }
}

}  // namespace zorv
