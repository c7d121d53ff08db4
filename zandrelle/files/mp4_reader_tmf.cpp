// mp4_reader, the ".tmf" side: the track table from a recording's header items, and its frames.
#include <cstdlib>
#include <cstring>

#include "zandrelle/base/trace.h"
#include "zandrelle/files/mp4_reader.h"
#include "zandrelle/files/mp4_writer.h"
#include "zandrelle/files/tmf_streamio.h"
#include "zorv.h"

namespace zorv {
namespace {

constexpr uint32_t video_timescale = 90000;
const uint8_t start_code[4] = {0, 0, 0, 1};

// An H.264 parameter set of the NAL type behind a start code. An item whose first byte is no such NAL
// header (four zero bytes: what an empty set was once stored as) leaves the buffer as it is.
void set_parameter_set(byte_buffer& to, const byte_buffer& item, int nal_type) {
    if (item.length <= 0 || (item.data[0] & 0x9F) != nal_type) {
        return;
    }
    to.length = 0;
    if (to.write_at(start_code, sizeof start_code, 0) > 0) {
        to.write_at(item.data, static_cast<unsigned>(item.length), sizeof start_code);
    }
}

const char* audio_codec_name(uint32_t stream_type) {
    switch (stream_type) {
        case STREAM_TYPE_AAC: return "mp4a";
        case STREAM_TYPE_AMR: return "samr";
        case stream_type_amr_wb: return "sawb";
        default: return nullptr;
    }
}

const char* video_codec_name(uint32_t stream_type) {
    switch (stream_type) {
        case STREAM_TYPE_H264: return "avc1";
        case STREAM_TYPE_H263: return "s263";
        default: return nullptr;
    }
}

// The track an item describes: 7 and 16 to 31 the audio track, 8 and 32 on the video track.
reader_track* track_for_item(int tag, reader_track* audio, reader_track* video) {
    if (tag == tmf_item_audio_timescale || (tag >= tmf_item_audio_codec && tag < tmf_item_video_codec)) {
        return audio;
    }
    return tag == tmf_item_movie_timescale || tag >= tmf_item_video_codec ? video : nullptr;
}

void take_number_item(reader_track& t, int tag, uint32_t v, int level) {
    const auto n = static_cast<int32_t>(v);
    switch (tag) {
        case tmf_item_audio_timescale:
            t.timescale = v;
            trace::line(level, "audiotimescale=%u", v);
            break;
        case tmf_item_movie_timescale:
            t.timescale = v;
            trace::line(level, "videotimescale=%u", v);
            break;
        case tmf_item_audio_codec:
            if (const char* name = audio_codec_name(v)) {
                t.set_codec(name);
            }
            trace::line(level, "audiocodec=%u", v);
            break;
        case tmf_item_channels:
            t.channels = n;
            trace::line(level, "channels=%u", v);
            break;
        case tmf_item_samplerate:
            t.samplerate = n;
            trace::line(level, "samplerate=%u", v);
            break;
        case tmf_item_audio_bitrate:
            t.bitrate = v;
            trace::line(level, "audiobitrate=%u", v);
            break;
        case tmf_item_video_codec:
            if (const char* name = video_codec_name(v)) {
                t.set_codec(name);
            }
            trace::line(level, "videocodec=%u", v);
            break;
        case tmf_item_width:
            t.width = n;
            trace::line(level, "width =%u", v);
            break;
        case tmf_item_height:
            t.height = n;
            trace::line(level, "height=%u", v);
            break;
        default: break;
    }
}

// SPS and PPS behind a start code, item 37 as the video configuration; item 20 is not taken.
void take_bytes_item(reader_track& t, const byte_buffer& b, int level) {
    switch (b.tag) {
        case tmf_item_sps:
            set_parameter_set(t.sps, b, 7);
            trace::line(level, "sps   =%d", b.length);
            break;
        case tmf_item_pps:
            set_parameter_set(t.pps, b, 8);
            trace::line(level, "pps   =%d", b.length);
            break;
        case tmf_item_video_config:
            t.config.length = 0;
            t.config.write_at(b.data, static_cast<unsigned>(b.length), 0);
            trace::line(level, "config=%d", b.length);
            break;
        default: break;
    }
}

}  // namespace

bool mp4_reader::open_tmf(const char* path, int trace_level) {
    const int level = trace_level < 0 ? trace::detail : trace_level;
    if (path == nullptr || path[0] == 0) {
        return false;
    }
    if (opened_ && path_ == path) {
        return true;
    }
    close();
    path_ = path;
    trace::line(trace::detail, "mp4_reader::open_tmf::file=%s", path);
    auto recording = std::make_unique<tmf_streamio>(-1);
    if (recording->open(path, mp4_reader_tmf_block) != tmf_open_done) {
        return false;
    }
    recording_ = std::move(recording);
    reset_tracks();
    take_tmf_tracks(level);
    take_tmf_values(level);
    opened_ = true;
    return true;
}

// An audio track for each item 16, a video track for each item 32; up to 16.
void mp4_reader::take_tmf_tracks(int level) {
    for (const auto& item : recording_->header().items) {
        if (item->tag == tmf_item_audio_codec && add_track(reader_track_audio)) {
            tracks_[current_track_].timescale = 0;
        } else if (item->tag == tmf_item_video_codec && add_track(reader_track_video)) {
            tracks_[current_track_].timescale = video_timescale;
        }
    }
    trace::line(level, "mp4_reader::open_tmf::streams=%d", track_count_);
}

// The values of the items for the last audio and the last video track. Numbers are read from their
// 1 to 4 value bytes; an item of another length is passed over.
void mp4_reader::take_tmf_values(int level) {
    reader_track* audio = nullptr;
    reader_track* video = nullptr;
    for (int i = 0; i < track_count_; ++i) {
        (tracks_[i].type == reader_track_audio ? audio : video) = &tracks_[i];
    }
    duration_ = recording_->header().duration / 1000;
    trace::line(level, "duration=%u", duration_);
    for (const auto& item : recording_->header().items) {
        const byte_buffer& b = *item;
        reader_track* t = track_for_item(b.tag, audio, video);
        if (t == nullptr) {
            continue;
        }
        uint32_t v = 0;
        if (tmf_is_bytes_item(b.tag)) {
            take_bytes_item(*t, b, level);
        } else if (tmf_item_number(b, &v)) {
            take_number_item(*t, b.tag, v, level);
        }
    }
    // Stamps are in ms already; an audio track without a timescale item takes its sample rate.
    if (audio != nullptr && audio->timescale == 0 && audio->samplerate > 0) {
        audio->timescale = static_cast<uint32_t>(audio->samplerate);
    }
}

int mp4_reader::read_tmf(reader_sample** out, int* track) {
    if (recording_ == nullptr) {
        return -1;
    }
    tmf_frame_header h;
    void* data = nullptr;
    const int result = recording_->read(&h, &data, headroom_, true);
    if (result <= 0) {
        return result;
    }
    auto* block = static_cast<uint8_t*>(data);
    const int length = static_cast<int>(h.frame_length);
    const bool media = h.stream == tmf_stream_audio || h.stream == tmf_stream_video;
    int entry = 0;
    while (entry < track_count_ && !(media && tracks_[entry].type == h.stream)) {
        ++entry;
    }
    if (track != nullptr) {
        *track = entry;
    }
    reader_sample* record = nullptr;
    if (out != nullptr && entry < track_count_ && tracks_[entry].timescale != 0) {
        record = static_cast<reader_sample*>(std::calloc(1, sizeof(reader_sample)));
    }
    if (record == nullptr) {
        std::free(block);  // the frame makes no record: its block is not handed on
        return length;
    }
    record->index = next_sample_[entry]++;
    record->pts = h.pts;
    record->dts = h.dts;
    record->key = h.stream == tmf_stream_video ? static_cast<int32_t>(h.key) : 0;
    record->block = block;
    record->length = h.payload_length();
    record->headroom = headroom_;
    *out = record;
    return length;
}

}  // namespace zorv
