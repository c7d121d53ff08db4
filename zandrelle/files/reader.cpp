// zorv_open_reader, zorv_stop_reader, zorv_opera_reader (delivery in reader_delivery.cpp), zorv_clone_encinfo, the file-kind probe and
// the configuration accessors.
#include "zandrelle/files/reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/any_decoder.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/h264_bits.h"
#include "zandrelle/codec/h264_sps.h"
#include "zandrelle/codec/h264enc_param.h"
#include "zandrelle/codec/media_frame.h"
#include "zandrelle/files/media_index.h"
#include "zandrelle/files/mp4_reader.h"
#include "zandrelle/files/mpg_reader.h"
#include "zandrelle/files/reader_delivery.h"
#include "zandrelle/files/ts_demux.h"

namespace zorv {
namespace {

// Given to both readers when they open. The payload of an mp4 sample lies at block + headroom, not
// at block.
constexpr int reader_headroom = 16;
// Limits both the probe at opening and the clone measurement. Only packets that carry data count
// towards it.
constexpr int mpg_probe_packets = 5120;
constexpr int clone_sample_limit = 512;
constexpr int default_audio_bitrate = 32000;

bool head_starts_with(const char* head, int length, const char* text) {
    const size_t n = std::strlen(text);
    // The sign is tested before the cast, because a negative length would turn into a huge size_t
    // and let memcmp read past the head.
    return length >= 0 && static_cast<size_t>(length) >= n && std::memcmp(head, text, n) == 0;
}

// Kind 1 keeps the object as its track_config_source (what the decoders read), kind 2 as mpg_reader.
mp4_reader* mp4_of(const zorv_word* reader) {
    auto* source = reinterpret_cast<track_config_source*>(reader[ZORV_READER_OBJECT]);
    // The cast has to go through the base type the word was stored as, since the base part need
    // not lie at the start of the mp4_reader.
    return static_cast<mp4_reader*>(source);
}

mpg_reader* mpg_of(const zorv_word* reader) { return reinterpret_cast<mpg_reader*>(reader[ZORV_READER_OBJECT]); }

// calloc leaves the remaining words 0 and pairs with the free in zorv_stop_reader. On failure the
// object is not deleted; it still belongs to the caller.
zorv_word* new_handle(int kind, zorv_word object, media_callback callback, void* user) {
    auto* handle = static_cast<zorv_word*>(std::calloc(ZORV_READER_WORDS, sizeof(zorv_word)));
    if (handle != nullptr) {
        handle[ZORV_READER_OBJECT] = object;
        handle[ZORV_READER_CALLBACK] = reinterpret_cast<zorv_word>(callback);
        handle[ZORV_READER_USER] = reinterpret_cast<zorv_word>(user);
        handle[ZORV_READER_TYPE] = kind;
    }
    return handle;
}

void take_track_words(zorv_word* handle, const mp4_reader& r) {
    // With several tracks of one type the last one wins. Words of a type that is absent stay 0
    // from new_handle.
    for (int i = 0; i < r.track_count(); ++i) {
        const reader_track& t = r.track(i);
        if (t.type == reader_track_audio) {
            handle[ZORV_READER_SAMPLERATE] = t.samplerate;
            handle[ZORV_READER_CHANNELS] = t.channels;
            handle[ZORV_READER_AUDIOFRAMES] = t.samples;
        } else if (t.type == reader_track_video) {
            handle[ZORV_READER_WIDTH] = t.width;
            handle[ZORV_READER_HEIGHT] = t.height;
            handle[ZORV_READER_VIDEOFRAMES] = t.samples;
        }
    }
}

zorv_word* open_mp4(const char* path, media_callback callback, void* user) {
    auto r = std::make_unique<mp4_reader>();
    if (!r->open(path)) {
        return nullptr;
    }
    if (!r->is_recording()) {
        r->rebuild_tracks();  // a recording's table comes from its header items
    }
    r->set_headroom(reader_headroom);
    // Converted to the base before it becomes a word, because mp4_of and destroy_reader_object
    // read the word back as this type.
    track_config_source* source = r.get();
    zorv_word* handle = new_handle(reader_kind_mp4, reinterpret_cast<zorv_word>(source), callback, user);
    if (handle == nullptr) {
        return nullptr;
    }
    handle[ZORV_READER_DURATION] = r->duration();
    take_track_words(handle, *r);
    // From here the handle owns the reader; until now each early return let the unique_ptr delete
    // it.
    r.release();
    return handle;
}

struct stream_presence {
    bool video = false;
    bool audio = false;
};

// Traces the selected program's streams, gives each type-6 stream its derived type in the reader's
// table, and says which media are present.
stream_presence program_streams(mpg_reader& reader, int level) {
    stream_presence p;
    const ts_psi_table& table = reader.table();
    const int program = table.program_index;
    // A negative or too large index means no usable program, and both media are reported absent.
    if (program < 0 || program >= ts::max_programs) {
        return p;
    }
    // The stream count is checked against the table's capacity as well, so a larger count cannot
    // lead past the program's entries.
    for (int s = 0; s < table.stream_count[program] && s < ts::max_streams; ++s) {
        const int at = ts_psi_table::at(program, s);
        trace::line(level, "mpg::pid=%d, streamtype=0x%x", table.stream_pid[at], table.stream_type[at]);
        if (table.stream_type[at] == ts::stream_type_private_pes) {
            reader.set_stream_type(at, private_stream_type(table.descriptor_value[at]));
        }
        // Read again, because set_stream_type may just have replaced the private type with the
        // derived one.
        const int type = table.stream_type[at];
        p.video = p.video || type == STREAM_TYPE_H264;
        p.audio = p.audio || type == STREAM_TYPE_AAC;
    }
    return p;
}

// The low four bits number the video stream, so 0xE0 to 0xEF all match.
bool is_video_pes(const mpg_packet& p) { return (p.word[mpg::stream_id] & 0xF0) == 0xE0; }

const uint8_t* packet_bytes(const mpg_packet& p) {
    return reinterpret_cast<const uint8_t*>(p.word[mpg::data]) + p.word[mpg::offset];
}

// Call it last and once per packet: it frees the block from its start, not from packet_bytes, and
// leaves the data word as it was. Packets not owned by the caller point into the reader's buffers
// and must not be freed.
void free_owned(mpg_packet& p) {
    if (p.word[mpg::caller_owns] == 1) {
        std::free(reinterpret_cast<void*>(p.word[mpg::data]));
    }
}

bool take_picture_size(zorv_word* handle, const uint8_t* data, int length) {
    int start = 0;
    int unit = 0;
    // Goes from unit to unit until a sequence parameter set parses; one that fails is passed over
    // and the search goes on. A handle whose packet has none keeps its size words.
    while ((start = find_next_nal(data, length, start, &unit, false)) >= 0 && unit > 0) {
        h264_sps_info info{};
        // unit > 4 keeps the read of the type byte inside the unit. The low five bits hold the
        // type: 0x67 & 0x1F is 7, a sequence parameter set.
        if (unit > 4 && (data[start + 4] & 0x1F) == 7 && h264_parse_sps(data + start, unit, &info, 0) >= 0) {
            handle[ZORV_READER_WIDTH] = info.width;
            handle[ZORV_READER_HEIGHT] = info.height;
            return true;
        }
        start += unit;
    }
    return false;
}

// Reads the first packets for the picture size and the audio format, then asks for a rewind.
void probe_mpg_streams(zorv_word* handle, mpg_reader& r) {
    // Both start as absent, so payload packets that arrive before a program table are not
    // examined.
    stream_presence present;
    bool size_known = false;
    bool format_known = false;
    // Ends early only when both size and format are known. A file with only one of the two media
    // is read up to the packet limit or its end.
    for (int n = 0; n < mpg_probe_packets && !(size_known && format_known);) {
        mpg_packet p{};
        if (r.read_packet(p, nullptr, 0) < 0) {
            break;
        }
        // A read can succeed without yielding a packet, for example when the program-stream path
        // has only gathered payload. Such a round is not counted and has nothing to free.
        if (p.word[mpg::data] == 0) {
            continue;
        }
        ++n;
        const int length = static_cast<int>(p.word[mpg::length]);
        if (p.word[mpg::kind] == mpg::kind_pmt) {
            present = program_streams(r, trace::detail);
        } else if (p.word[mpg::kind] == mpg::kind_data && is_video_pes(p)) {
            if (!size_known && present.video) {
                size_known = take_picture_size(handle, packet_bytes(p), length);
            }
        } else if (p.word[mpg::kind] == mpg::kind_data && !format_known && present.audio) {
            int rate = 0;
            int channels = 0;
            if (adts_parse_header(packet_bytes(p), length, &rate, &channels) > 0) {
                handle[ZORV_READER_SAMPLERATE] = rate;
                handle[ZORV_READER_CHANNELS] = channels;
                format_known = true;
            }
        }
        free_owned(p);
    }
    // Probing consumed packets that delivery or cloning must see again from the beginning.
    r.rewind();
}

zorv_word* open_mpg(const char* path, media_callback callback, void* user) {
    auto r = std::make_unique<mpg_reader>();
    r->openindex(path, trace::detail);
    if (!r->open(path, false, -1, 0)) {
        return nullptr;
    }
    r->set_headroom(reader_headroom);
    zorv_word* handle = new_handle(reader_kind_mpg, reinterpret_cast<zorv_word>(r.get()), callback, user);
    if (handle == nullptr) {
        return nullptr;
    }
    handle[ZORV_READER_DURATION] = r->index_duration() / 1000;
    // -1 marks a value the probe has not found; what it finds overwrites these words, and the rest
    // stay -1.
    handle[ZORV_READER_SAMPLERATE] = -1;
    handle[ZORV_READER_CHANNELS] = -1;
    handle[ZORV_READER_WIDTH] = -1;
    handle[ZORV_READER_HEIGHT] = -1;
    probe_mpg_streams(handle, *r);
    r.release();
    return handle;
}

// The type word decides which pointer type the object word is read back as, so both must still be
// as new_handle set them.
void destroy_reader_object(zorv_word* reader) {
    if (reader[ZORV_READER_OBJECT] == 0) {
        return;
    }
    if (reader[ZORV_READER_TYPE] == reader_kind_mp4) {
        delete reinterpret_cast<track_config_source*>(reader[ZORV_READER_OBJECT]);
    } else if (reader[ZORV_READER_TYPE] == reader_kind_mpg) {
        delete mpg_of(reader);
    }
    // Makes a second call harmless and lets zorv_clone_encinfo recognise a handle without a
    // reader.
    reader[ZORV_READER_OBJECT] = 0;
}

// ---- zorv_clone_encinfo ----------------------------------------------------------------------

// Counts frames between the first two key frames and measures the rate between their DTS.
struct key_interval {
    // Frames since the last key frame. For key, P, P, key it goes to 0 at the first key, then 1, 2
    // and 3, so the interval is 3.
    int count = 0;
    int keys = 0;
    uint32_t first_dts = 0;
    int interval = 0;  // frames from the first key frame to the second; 0 while unknown
    // Stays 0 until a second key frame comes with a later DTS than the first.
    int measured_rate = 0;

    // True once the second key frame has been seen.
    bool add(bool key, uint32_t dts) {
        ++count;
        if (!key) {
            return false;
        }
        if (++keys == 1) {
            first_dts = dts;
            count = 0;
            return false;
        }
        interval = count;  // the first key frame counted, this one not
        // Widened and signed, so a DTS that runs backwards gives a negative gap, and thus rate 0,
        // instead of a huge unsigned one.
        const int64_t gap = static_cast<int64_t>(dts) - static_cast<int64_t>(first_dts);
        // Takes the DTS as milliseconds and drops the fraction: 3 frames over 120 give 3001 / 120
        // = 25, and 30 frames over 1001 give 29.
        measured_rate = gap > 0 ? static_cast<int>((static_cast<int64_t>(count) * 1000 + (gap > 1 ? 1 : 0)) / gap) : 0;
        trace::line(trace::detail, "cacualate::interval=%lld, framerate=%d", static_cast<long long>(gap), measured_rate);
        count = 0;
        // The caller must stop here: first_dts is not moved on, so a third key frame would set the
        // frames of one interval against the time of two.
        return true;
    }
};

// The frame only points at the bytes, so data has to live through the call. Callers take a result
// of 1 or more as a decoded picture.
int decode_unit(any_decoder& decoder, uint8_t* data, uint32_t size) {
    media_frame frame;
    reset_media_frame(&frame);
    frame.payload = data;
    frame.size = size;
    frame.media_type = 2;
    frame.stream_type = STREAM_TYPE_H264;
    frame.key = 8;
    frame.timescale = 90;
    av_picture picture;
    reset_av_picture(&picture);
    return decoder.decode_video(&frame, &picture);
}

// Rewrites the 4-byte lengths of a sample to start codes and decodes each unit; true once a picture
// came out.
bool decode_length_prefixed(any_decoder& decoder, uint8_t* data, uint32_t length) {
    bool picture = false;
    uint64_t at = 0;
    // at never passes length, because a unit longer than the rest is refused below; the
    // subtraction therefore cannot wrap. Up to four trailing bytes are ignored.
    while (length - at > 4) {
        // The unit includes its own length field: 00 00 00 05 gives 9. In 64 bits the + 4 cannot
        // wrap even for a length of 0xFFFFFFFF.
        const uint64_t unit = ((uint64_t{data[at]} << 24) | (uint64_t{data[at + 1]} << 16) |
                               (uint64_t{data[at + 2]} << 8) | data[at + 3]) + 4;
        // 4 means an empty unit. After a bad length the next unit cannot be located, so the rest
        // of the sample is dropped, but a picture already decoded still counts.
        if (unit == 4 || unit > length - at) {
            trace::line(trace::detail, "mp4r::nal size error, unit=%llu, bitslen=%llu",
                        static_cast<unsigned long long>(unit), static_cast<unsigned long long>(length - at));
            break;
        }
        // Overwrites the sample itself, so its lengths are gone and it cannot be walked this way a
        // second time.
        data[at] = 0;
        data[at + 1] = 0;
        data[at + 2] = 0;
        data[at + 3] = 1;
        // The decode stands left of the || so that it runs for every unit, even after a picture
        // has come out.
        picture = decode_unit(decoder, data + at, static_cast<uint32_t>(unit)) >= 1 || picture;
        at += unit;
    }
    return picture;
}

bool store_default_settings(zorv_word* video) {
    auto* settings = static_cast<zorv_word*>(std::calloc(H264ENC_WORDS, sizeof(zorv_word)));
    if (settings == nullptr) {
        return false;
    }
    h264enc_param_default(settings);
    // The record now holds the only pointer to this block. It stays there even if the clone later
    // ends with ZORV_CLONE_NO_DECODER.
    video[VIDEOENC_SETTINGS] = reinterpret_cast<zorv_word>(settings);
    return true;
}

void print_video_record(const zorv_word* video) {
    std::printf("video::streamtype=%d\n", static_cast<int>(video[VIDEOENC_STREAM_TYPE]));
    std::printf("video::width     =%d\n", static_cast<int>(video[VIDEOENC_WIDTH]));
    std::printf("video::height    =%d\n", static_cast<int>(video[VIDEOENC_HEIGHT]));
    std::printf("video::bitrate   =%d\n", static_cast<int>(video[VIDEOENC_BITRATE]));
}

void fill_audio_record(zorv_word* audio, int channels, int samplerate, int bitrate) {
    audio[AUDIOENC_STREAM_TYPE] = STREAM_TYPE_AAC;
    audio[AUDIOENC_IN_CHANNELS] = channels;
    audio[AUDIOENC_IN_SAMPLE_RATE] = samplerate;
    audio[AUDIOENC_CHANNELS] = -1;
    audio[AUDIOENC_SAMPLE_RATE] = -1;
    // An mpg clone passes 0 here and so gets the default; an mp4 track brings its own rate.
    audio[AUDIOENC_BITRATE] = bitrate > 0 ? bitrate : default_audio_bitrate;
    std::printf("audio::streamtype=%d\n", static_cast<int>(audio[AUDIOENC_STREAM_TYPE]));
    std::printf("audio::channels  =%d\n", channels);
    std::printf("audio::samplerate=%d\n", samplerate);
    std::printf("audio::bitrate   =%d\n", static_cast<int>(audio[AUDIOENC_BITRATE]));
}

void begin_video_record(zorv_word* video, int width, int height) {
    video[VIDEOENC_STREAM_TYPE] = STREAM_TYPE_H264;
    video[VIDEOENC_WIDTH] = width;
    video[VIDEOENC_HEIGHT] = height;
    // Zeroed before anything is measured, so a clone that stops early still leaves these three
    // words defined.
    video[VIDEOENC_BITRATE] = 0;
    video[VIDEOENC_FRAME_RATE] = 0;
    video[VIDEOENC_KEY_INTERVAL] = 0;
}

int final_rate(const any_decoder& decoder, const key_interval& keys) {
    // A rate reported by the decoder goes before the one computed from key frame DTS; both may be
    // 0 when neither is known.
    return decoder.video().frame_rate >= 1 ? decoder.video().frame_rate : keys.measured_rate;
}

// avc1 tracks keep their parameter sets in the configuration, not necessarily in the samples, so
// the decoder gets them first. If the conversion fails the step is left out and decoding relies on
// the samples alone.
void decode_configuration(any_decoder& decoder, const reader_track& track) {
    byte_buffer sps;
    byte_buffer pps;
    byte_buffer both;
    if (avcc_to_annexb(track.config.data, track.config.length, sps, pps, false) == avcc_ok &&
        annexb_sps_pps(both, sps, pps) == 0) {
        decode_unit(decoder, both.data, static_cast<uint32_t>(both.length));
    }
}

void measure_mp4_track(mp4_reader& r, int track_index, any_decoder& decoder, key_interval& keys) {
    bool picture = false;
    for (int n = 0; n < clone_sample_limit;) {
        reader_sample* sample = nullptr;
        // Set afresh for each read, since read gets its address and may change it.
        int track = track_index;
        if (r.read(&sample, &track) <= 0) {
            break;
        }
        if (sample == nullptr) {
            continue;
        }
        ++n;
        const bool second_key = keys.add(sample->key != 0, sample->dts);
        // Decoding is only needed until the first picture; after that the loop goes on just to
        // find the second key frame.
        if (!picture) {
            picture = decode_length_prefixed(decoder, sample->block + sample->headroom, sample->length);
        }
        // Each sample returned is freed here, after the decode that rewrote its bytes in place.
        free_reader_sample(sample);
        if (second_key) {
            break;
        }
    }
}

int clone_mp4_video(mp4_reader& r, int i, zorv_word* video) {
    const reader_track& t = r.track(i);
    begin_video_record(video, t.width, t.height);
    print_video_record(video);
    std::printf("video::config    =%u\n", static_cast<unsigned>(t.config.length));
    if (!store_default_settings(video)) {
        return -1;
    }
    any_decoder decoder;
    if (decoder.open_video(STREAM_TYPE_H264) < 1) {
        return ZORV_CLONE_NO_DECODER;
    }
    decode_configuration(decoder, t);
    key_interval keys;
    measure_mp4_track(r, i, decoder, keys);
    // The measurement used up samples, so the reader goes back to the start for whoever reads
    // next.
    r.rewind();
    video[VIDEOENC_FRAME_RATE] = final_rate(decoder, keys);
    video[VIDEOENC_KEY_INTERVAL] = keys.interval;
    std::printf("\nvideo::framerate =%d, keyframes=%d\n", static_cast<int>(video[VIDEOENC_FRAME_RATE]),
                static_cast<int>(video[VIDEOENC_KEY_INTERVAL]));
    return 0;
}

// A null record skips that medium. With several matching tracks the last one fills the record, and
// a negative video result ends the walk before later tracks are looked at.
int clone_mp4(mp4_reader& r, zorv_word* video, zorv_word* audio) {
    for (int i = 0; i < r.track_count(); ++i) {
        const reader_track& t = r.track(i);
        if (t.codec_is("avc1") && video != nullptr) {
            const int result = clone_mp4_video(r, i, video);
            if (result < 0) {
                return result;
            }
        } else if (t.codec_is("mp4a") && audio != nullptr) {
            fill_audio_record(audio, t.channels, t.samplerate, static_cast<int>(t.bitrate));
        }
    }
    return 0;
}

void measure_mpg_video(mpg_reader& r, any_decoder& decoder, key_interval& keys) {
    bool picture = false;
    for (int n = 0; n < mpg_probe_packets;) {
        mpg_packet p{};
        if (r.read_packet(p, nullptr, 0) < 0) {
            break;
        }
        if (p.word[mpg::data] == 0) {
            continue;
        }
        ++n;
        bool second_key = false;
        if (p.word[mpg::kind] == mpg::kind_data && is_video_pes(p)) {
            media_frame frame;
            reset_media_frame(&frame);
            // The frame gets the block start and the offset separately, while h264_find_idr below
            // needs the two added together.
            frame.payload = reinterpret_cast<uint8_t*>(p.word[mpg::data]);
            frame.size = static_cast<uint32_t>(p.word[mpg::length]);
            frame.offset = static_cast<int32_t>(p.word[mpg::offset]);
            frame.media_type = 2;
            frame.timescale = 90;
            const int length = static_cast<int>(p.word[mpg::length]);
            frame.key = h264_find_idr(packet_bytes(p), length, 0) >= 0 ? 1 : 0;
            // key_interval counts in milliseconds, so the 90 kHz stamp is divided by 90: 3600
            // becomes 40.
            second_key = keys.add(frame.key == 1, static_cast<uint32_t>(mpg_stamp(p, mpg::dts) / 90));
            if (!picture) {
                av_picture out;
                reset_av_picture(&out);
                picture = decoder.decode_video(&frame, &out) >= 1;
            }
        }
        // Only after the decode, because frame.payload points into this packet.
        free_owned(p);
        if (second_key) {
            break;
        }
    }
}

int clone_mpg_video(zorv_word* reader, mpg_reader& r, zorv_word* video) {
    // The size was found by the probe when the file was opened and is -1 if no parameter set
    // turned up then.
    begin_video_record(video, static_cast<int>(reader[ZORV_READER_WIDTH]), static_cast<int>(reader[ZORV_READER_HEIGHT]));
    print_video_record(video);
    if (!store_default_settings(video)) {
        return -1;
    }
    any_decoder decoder;
    if (decoder.open_video(STREAM_TYPE_H264) < 1) {
        return ZORV_CLONE_NO_DECODER;
    }
    key_interval keys;
    measure_mpg_video(r, decoder, keys);
    r.rewind();
    // Only the decoder's rate is used here, with no fallback to the DTS as in final_rate.
    video[VIDEOENC_FRAME_RATE] = decoder.video().frame_rate;
    video[VIDEOENC_KEY_INTERVAL] = keys.interval;
    std::printf("video::framerate=%d, keyframes=%d\n", static_cast<int>(video[VIDEOENC_FRAME_RATE]),
                static_cast<int>(video[VIDEOENC_KEY_INTERVAL]));
    return 0;
}

int clone_mpg(zorv_word* reader, mpg_reader& r, zorv_word* video, zorv_word* audio) {
    const ts_psi_table& table = r.table();
    const int program = table.program_index;
    if (program < 0 || program >= ts::max_programs) {
        // Without a usable program this still counts as success, and both records stay untouched.
        return 0;
    }
    const int count = table.stream_count[program];
    for (int s = 0; s < count && s < ts::max_streams; ++s) {
        const int type = table.stream_type[ts_psi_table::at(program, s)];
        if (type == STREAM_TYPE_H264 && video != nullptr) {
            const int result = clone_mpg_video(reader, r, video);
            if (result < 0) {
                return result;
            }
        } else if (type == STREAM_TYPE_AAC && audio != nullptr) {
            // mpg streams bring no bitrate, so 0 selects the default. Rate and channels are -1 if
            // the probe met no ADTS header.
            fill_audio_record(audio, static_cast<int>(reader[ZORV_READER_CHANNELS]),
                              static_cast<int>(reader[ZORV_READER_SAMPLERATE]), 0);
        }
    }
    return 0;
}

}  // namespace

// The first match wins: text signatures, then mp4, then the mpg test. out is handed to mpg_sniff
// alone, so for the other kinds it is not written.
int32_t probe_media_kind(const char* head, int length, int* out) {
    if (head == nullptr || length <= 0) {
        return media_kind_unread;
    }
    if (head_starts_with(head, length, "#EXTM3U")) {
        return media_kind_m3u8;
    }
    if (head_starts_with(head, length, "<?xml")) {
        return media_kind_xml;
    }
    if (is_segment_list(head, length)) {
        return media_kind_tidx;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(head);
    if (is_mp4_head(bytes, length)) {
        return media_kind_mp4;
    }
    int offset = 0;
    // The local variable takes the offset when the caller does not want it, so mpg_sniff gets a
    // valid pointer either way.
    if (mpg_sniff(bytes, length, out != nullptr ? out : &offset)) {
        return media_kind_mpg;
    }
    return media_kind_unknown;
}

int32_t probe_media_file(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return media_kind_unread;
    }
    char head[probe_head_bytes];
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // Only the bytes really read are passed on, so a short file is judged by what it has and an
    // empty one comes back as media_kind_unread.
    return probe_media_kind(head, static_cast<int>(n), nullptr);
}

}  // namespace zorv

ZORV_API zorv_word* zorv_open_reader(int type, const char* path, media_callback callback, void* user) {
    if (path == nullptr) {
        return nullptr;
    }
    return zorv::guard_export<zorv_word*>(__func__, nullptr, [=]() -> zorv_word* {
        int kind = type;
        // Only a negative type asks for a probe; any other value is taken as the reader kind
        // without a look at the content. Playlists, XML and unknown files become 0 and so yield no
        // reader.
        if (type < 0) {
            const int32_t probed = zorv::probe_media_file(path);
            kind = probed == zorv::media_kind_mp4 ? zorv::reader_kind_mp4
                   : probed == zorv::media_kind_mpg ? zorv::reader_kind_mpg
                                                    : 0;
        }
        if (kind == zorv::reader_kind_mp4) {
            return zorv::open_mp4(path, callback, user);
        }
        if (kind == zorv::reader_kind_mpg) {
            return zorv::open_mpg(path, callback, user);
        }
        return nullptr;
    });
}

ZORV_API void zorv_stop_reader(zorv_word* reader) {
    if (reader == nullptr) {
        return;
    }
    zorv::guard_export<int>(__func__, 0, [reader]() {
        zorv_opera_reader(reader, 1, 0, 0, 0);
        // Must come before the free, as it reads the object and type words from the handle.
        // Afterwards the caller's pointer is no longer valid.
        zorv::destroy_reader_object(reader);
        std::free(reader);
        return 0;
    });
}

// Starting with a == 1 delivers within this call and returns the delivery's result. Stopping with
// a == 0 succeeds even for a null reader, because that test comes later.
ZORV_API int zorv_opera_reader(zorv_word* reader, int op, int a, int /*b*/, int /*c*/) {
    if (op != ZORV_READER_OP_DELIVERY || (a != 0 && a != 1)) {
        return ZORV_READER_NO_DELIVERY;
    }
    if (a == 0) {
        return 0;  // delivery runs inside the call that asked for it: nothing to end
    }
    if (reader == nullptr) {
        return ZORV_READER_DELIVERY_FAILED;
    }
    return zorv::guard_export<int>(__func__, ZORV_READER_DELIVERY_FAILED,
                                   [reader] { return zorv::deliver_reader_frames(reader); });
}

// Cloning video reads from the reader and then rewinds it, so a position reached earlier is lost.
// A handle whose object word is 0 is turned away before its type is looked at.
ZORV_API int zorv_clone_encinfo(zorv_word* reader, zorv_word* video, zorv_word* audio) {
    if (reader == nullptr || reader[ZORV_READER_OBJECT] == 0) {
        return ZORV_CLONE_NO_READER;
    }
    return zorv::guard_export<int>(__func__, ZORV_CLONE_NO_READER, [=]() {
        if (reader[ZORV_READER_TYPE] == zorv::reader_kind_mp4) {
            return zorv::clone_mp4(*zorv::mp4_of(reader), video, audio);
        }
        if (reader[ZORV_READER_TYPE] == zorv::reader_kind_mpg) {
            return zorv::clone_mpg(reader, *zorv::mpg_of(reader), video, audio);
        }
        // The lambda declares no return type, so each of its returns must have the same one; the
        // cast makes this constant an int like the others.
        return static_cast<int>(ZORV_CLONE_NO_READER);
    });
}
