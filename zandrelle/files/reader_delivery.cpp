// Frame delivery of a reader handle (zorv_opera_reader operation 1): the whole file, in file order,
// through the handle's callback on the caller's thread.
#include "zandrelle/files/reader_delivery.h"

#include <cstdlib>
#include <cstring>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/codec/media_frame.h"
#include "zandrelle/files/mp4_reader.h"
#include "zandrelle/files/mpg_reader.h"
#include "zandrelle/files/reader.h"

namespace zorv {
namespace {

constexpr int aac_samples_per_frame = 1024;
// MPEG stamps tick at 90 kHz, so dividing by 90 gives milliseconds. It also goes out as the
// timescale of MPEG video frames.
constexpr int ticks_per_ms = 90;

// Both reader families hand their frames on through this pair. What the callback returns is not
// looked at, so a receiver cannot stop a delivery half way.
struct delivery_target {
    media_callback callback;
    void* user;

    void video(media_frame& frame) const {
        callback(MEDIA_CALLBACK_ENCODED_VIDEO, user, 0, nullptr, &frame);
    }
    // The info words live on this stack and the data in a block freed soon after the call, so a
    // receiver that needs either later must copy it.
    void audio(const uint8_t* data, int length, int channels, int rate, int64_t stamp_ms, int duration_ms) const {
        zorv_word info[AUDIO_FRAME_INFO_WORDS] = {};
        info[AUDIO_FRAME_INFO_CHANNELS] = channels;
        info[AUDIO_FRAME_INFO_SAMPLE_RATE] = rate;
        info[AUDIO_FRAME_INFO_STAMP_MS] = static_cast<zorv_word>(stamp_ms);
        info[AUDIO_FRAME_INFO_DURATION_MS] = duration_ms;
        callback(MEDIA_CALLBACK_ENCODED_AUDIO, user, length, const_cast<uint8_t*>(data), info);
    }
    void end() const { callback(MEDIA_CALLBACK_END_OF_FILE, user, 0, nullptr, nullptr); }
};

bool holds_idr_slice(const uint8_t* data, size_t size) {
    bool idr = false;
    for_each_nal_unit(data, size, [&](const uint8_t* unit, size_t) {
        // The low five bits are the NAL unit type, e.g. 0x65 & 0x1F = 5. Each unit overwrites the
        // flag, so the walk has to stop at the first hit.
        idr = (unit[0] & 0x1F) == 5;
        return !idr;
    });
    return idr;
}

// The frame only points into the caller's block: the payload starts `headroom` bytes in, and
// `length` leaves the headroom out. `timescale` is in ticks per millisecond, 1 for MP4 stamps and
// 90 for MPEG ones.
media_frame video_frame(uint8_t* block, int headroom, uint32_t length, int key, uint32_t timescale, int64_t pts,
                        int64_t dts, int sequence) {
    media_frame f;
    reset_media_frame(&f);
    f.payload = block;
    f.offset = headroom;
    f.size = length;
    f.media_type = 2;
    f.stream_type = STREAM_TYPE_H264;
    f.key = key;
    f.timescale = timescale;
    f.sequence = sequence;
    f.pts = pts;
    f.dts = dts;
    return f;
}

// Rounded down: 44100 Hz gives 1024000 / 44100 = 23 ms. An unknown rate (-1) or a rate of 0 gives
// 0 instead of a division by zero.
int aac_frame_ms(int rate) { return rate > 0 ? aac_samples_per_frame * 1000 / rate : 0; }

// ---- MP4 and ".tmf" ---------------------------------------------------------------------------

struct mp4_streams {
    int video = -1;
    int audio = -1;
};

// Takes the first H.264 video track and the first audio track of whatever codec; an index stays -1
// when there is none. Video tracks in other codecs are passed over, so a later avc1 track can
// still be chosen.
mp4_streams chosen_tracks(const mp4_reader& r) {
    mp4_streams s;
    for (int i = 0; i < r.track_count(); ++i) {
        const reader_track& t = r.track(i);
        if (t.type == reader_track_video && s.video < 0 && t.codec_is("avc1")) {
            s.video = i;
        } else if (t.type == reader_track_audio && s.audio < 0) {
            s.audio = i;
        }
    }
    return s;
}

// MP4 samples hold their units behind 4-byte lengths; a recording's frames are in start-code form
// as recorded.
void hand_on_sample(const delivery_target& to, const reader_track& track, reader_sample& s, int sequence,
                    bool length_prefixed) {
    uint8_t* payload = s.block + s.headroom;
    if (track.type == reader_track_video) {
        // A 4-byte length and a 4-byte start code take the same room, so the payload is rewritten
        // in place and s.length still holds.
        if (length_prefixed && s.length >= 4) {
            lengths_to_start_codes(payload, s.length);
        }
        media_frame f = video_frame(s.block, static_cast<int>(s.headroom), s.length, s.key != 0 ? 1 : 0, 1, s.pts,
                                    s.dts, sequence);
        to.video(f);
    } else {
        // Only AAC is known here to hold 1024 samples a frame; other codecs go out with duration
        // 0.
        const int duration = track.codec_is("mp4a") ? aac_frame_ms(track.samplerate) : 0;
        to.audio(payload, static_cast<int>(s.length), track.channels, track.samplerate, s.dts, duration);
    }
}

int deliver_recording(mp4_reader& r, const delivery_target& to) {
    // A recording reads front to back only: open it again to start from its first frame.
    const std::string path = r.path();
    // Path and headroom are saved before close(), and the headroom is set again on the reopened
    // reader.
    const unsigned headroom = r.headroom();
    r.close();
    if (!r.open(path.c_str())) {
        return ZORV_READER_DELIVERY_FAILED;
    }
    r.set_headroom(headroom);
    // Tracks are chosen after the reopening, because closing ends the life of the old table's
    // buffers.
    const mp4_streams chosen = chosen_tracks(r);
    int sequence = 0;
    for (;;) {
        reader_sample* s = nullptr;
        int track = 0;
        const int result = r.read_tmf(&s, &track);
        if (result == 0) {
            return 0;
        }
        if (result < 0) {
            return ZORV_READER_DELIVERY_FAILED;
        }
        // A positive result may still come without a sample, or with one of a track that was not
        // chosen. Both are passed over, and only chosen video frames use up a sequence number.
        if (s != nullptr && (track == chosen.video || track == chosen.audio)) {
            hand_on_sample(to, r.track(track), *s, track == chosen.video ? sequence++ : 0, false);
        }
        free_reader_sample(s);
    }
}

// The two tracks' samples merged by DTS (video first at equal stamps).
int deliver_movie(mp4_reader& r, const delivery_target& to) {
    r.rewind();
    const mp4_streams chosen = chosen_tracks(r);
    // One sample read ahead per track, video in slot 0 and audio in slot 1. A slot is refilled
    // only once it is empty, and a missing track counts as ended from the start.
    reader_sample* next[2] = {nullptr, nullptr};
    const int tracks[2] = {chosen.video, chosen.audio};
    bool ended[2] = {tracks[0] < 0, tracks[1] < 0};
    int result = 0;
    int sequence = 0;
    for (;;) {
        for (int m = 0; m < 2 && result == 0; ++m) {
            if (!ended[m] && next[m] == nullptr) {
                int track = tracks[m];
                const int read = r.read(&next[m], &track);
                ended[m] = read == mp4_read_end;
                result = read < 0 ? ZORV_READER_DELIVERY_FAILED : 0;
            }
        }
        // After an error the other slot may still hold a sample, which the two calls behind the
        // loop free.
        if (result != 0 || (next[0] == nullptr && next[1] == nullptr)) {
            break;
        }
        // At least one slot is filled here, so the chosen one is not null. With video at 0, 40 and
        // audio at 0, 23, 46 the order is V0, A0, A23, V40, A46.
        const int m = next[1] == nullptr || (next[0] != nullptr && next[0]->dts <= next[1]->dts) ? 0 : 1;
        hand_on_sample(to, r.track(tracks[m]), *next[m], m == 0 ? sequence++ : 0, true);
        free_reader_sample(next[m]);
        // Null marks the slot for refilling and keeps the final calls from freeing the sample
        // twice.
        next[m] = nullptr;
    }
    free_reader_sample(next[0]);
    free_reader_sample(next[1]);
    return result;
}

// ---- MPEG-TS/PS ---------------------------------------------------------------------------------

// Hands on each ADTS frame of an AAC PES with its own stamp: the PES's, advanced by one frame's
// samples per frame. Bytes that hold no whole ADTS frame go on as one block.
void hand_on_aac(const delivery_target& to, const uint8_t* data, int length, int64_t pts_ticks) {
    int at = 0;
    int index = 0;
    // The shortest ADTS header is 7 bytes.
    while (length - at >= 7) {
        int rate = 0;
        int channels = 0;
        const unsigned header = adts_header_length(data + at, static_cast<size_t>(length - at));
        const int frame = header > 0 ? adts_parse_header(data + at, length - at, &rate, &channels) : -1;
        // A failed parse (-1) is caught by the first test, and a frame that passes is at least as
        // long as its header, so `at` moves on in each round. The rate test protects the division
        // below.
        if (frame < static_cast<int>(header) || frame > length - at || rate <= 0) {
            break;
        }
        // Computed from the index, not by adding rounded steps, so the error does not build up: at
        // 44100 Hz frame 2 lies 4179 ticks in, where twice 2089 would give 4178. The product
        // passes 32 bits from index 24 on, hence the 64-bit cast.
        const int64_t offset = static_cast<int64_t>(index) * aac_samples_per_frame * 90000 / rate;
        to.audio(data + at, frame, channels, rate, (pts_ticks + offset) / ticks_per_ms, aac_frame_ms(rate));
        at += frame;
        ++index;
    }
    if (at < length) {
        to.audio(data + at, length - at, 0, 0, pts_ticks / ticks_per_ms, 0);
    }
}

void hand_on_packet(const delivery_target& to, mpg_packet& p, int* sequence) {
    auto* block = reinterpret_cast<uint8_t*>(p.word[mpg::data]);
    const int offset = static_cast<int>(p.word[mpg::offset]);
    const int length = static_cast<int>(p.word[mpg::length]);
    const int type = static_cast<int>(p.word[mpg::stream_type]);
    const auto pts = static_cast<int64_t>(mpg_stamp(p, mpg::pts));
    const auto dts = static_cast<int64_t>(mpg_stamp(p, mpg::dts));
    // Stream ids 0xE0 to 0xEF are MPEG video; the low four bits only number the stream.
    const bool video = (p.word[mpg::stream_id] & 0xF0) == 0xE0;
    if (video && type == STREAM_TYPE_H264) {
        const int key = holds_idr_slice(block + offset, static_cast<size_t>(length)) ? 1 : 0;
        // A DTS of 0 is taken as absent and replaced by the PTS.
        media_frame f = video_frame(block, offset, static_cast<uint32_t>(length), key, ticks_per_ms, pts,
                                    dts != 0 ? dts : pts, (*sequence)++);
        to.video(f);
    } else if (!video && type == STREAM_TYPE_AAC) {
        hand_on_aac(to, block + offset, length, pts);
    } else if (!video) {
        // Audio other than AAC goes on whole, with only its stamp known. Video other than H.264 is
        // not handed on.
        to.audio(block + offset, length, 0, 0, pts / ticks_per_ms, 0);
    }
}

int deliver_mpg(mpg_reader& r, const delivery_target& to) {
    r.rewind();
    int sequence = 0;
    for (;;) {
        // Cleared for each read, so that an old data pointer cannot be delivered or freed again.
        mpg_packet p{};
        if (r.read_packet(p, nullptr, 0) < 0) {
            // The end gives -1 with the reader still open; a damaged file closes it.
            return r.is_open() ? 0 : ZORV_READER_DELIVERY_FAILED;
        }
        if (p.word[mpg::data] != 0 && p.word[mpg::kind] == mpg::kind_data && p.word[mpg::length] > 0) {
            hand_on_packet(to, p, &sequence);
        }
        // The block is freed after the callback has seen it, also when the packet was passed over,
        // but only if the reader gave it away.
        if (p.word[mpg::caller_owns] == 1) {
            std::free(reinterpret_cast<void*>(p.word[mpg::data]));
        }
    }
}

}  // namespace

// Runs the delivery that fits the handle's type; a type that is neither MP4 nor MPEG keeps the
// failure set at the start.
int deliver_reader_frames(zorv_word* handle) {
    const auto callback = reinterpret_cast<media_callback>(handle[ZORV_READER_CALLBACK]);
    if (callback == nullptr || handle[ZORV_READER_OBJECT] == 0) {
        return ZORV_READER_DELIVERY_FAILED;
    }
    const delivery_target to{callback, reinterpret_cast<void*>(handle[ZORV_READER_USER])};
    int result = ZORV_READER_DELIVERY_FAILED;
    if (handle[ZORV_READER_TYPE] == reader_kind_mp4) {
        // The word holds a track_config_source pointer, so the cast goes through that base to get
        // the right mp4_reader address.
        auto* r = static_cast<mp4_reader*>(reinterpret_cast<track_config_source*>(handle[ZORV_READER_OBJECT]));
        result = r->is_recording() ? deliver_recording(*r, to) : deliver_movie(*r, to);
    } else if (handle[ZORV_READER_TYPE] == reader_kind_mpg) {
        result = deliver_mpg(*reinterpret_cast<mpg_reader*>(handle[ZORV_READER_OBJECT]), to);
    }
    trace::line(trace::detail, "zorv_opera_reader::delivery=%d", result);
    // A splitting run writes its last held GOP on this call, so it must come after the last frame
    // and only when the whole file was read.
    if (result == 0) {
        to.end();
    }
    return result;
}

}  // namespace zorv
