// One splitting run over one source. The reader delivers the file's frames in order; they are held
// a group of pictures (GOP) at a time, from key frame to key frame, so that each GOP's extent is known
// by its key frames' own stamps before it is decided: copied as it is, dropped whole, or (re-encode
// mode, a GOP a range boundary runs through) decoded and encoded again without the frames whose DTS
// lies in a range. Stamps after each cut move back by the time removed so far.
#include "zandrelle/files/splitter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <set>

#include "zandrelle/base/byte_buffer.h"
#include "zandrelle/base/trace.h"
#include "platform/faac/adts.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/h264_bits.h"
#include "zandrelle/codec/media_frame.h"
#include "zandrelle/codec/track_config_source.h"
#include "zandrelle/files/mp4_reader.h"
#include "zandrelle/files/reader.h"

namespace zorv {
namespace {

constexpr int64_t no_next_key = std::numeric_limits<int64_t>::max();
constexpr int decoder_padding = 32;
constexpr int default_bitrate = 320000;
constexpr int default_frame_ms = 40;
constexpr uint8_t start_code[4] = {0, 0, 0, 1};

enum debug_bit : int {
    debug_video_written = 1,
    debug_decisions = 2,
    debug_keyframes = 4,
    debug_audio_written = 8,
    debug_video_trace = 16,
    debug_audio_trace = 32,
    debug_video_frames = 128,
};

struct held_frame {
    bool video = false;
    int key = 0;
    int sequence = 0;
    int64_t pts = 0;  // ms
    int64_t dts = 0;  // ms; audio: its stamp
    int duration = 0; // audio, ms
    std::vector<uint8_t> data;
};

struct output_frame {
    bool video = false;
    int key = 0;
    int64_t pts = 0;  // ms, final
    int64_t dts = 0;
    std::vector<uint8_t> data;
};

// A cut already passed: frames with start <= DTS < resume were dropped; total is the time removed
// up to and including it.
struct passed_cut {
    int64_t start = 0;
    int64_t resume = 0;
    int64_t total = 0;
};

bool holds_slice(const uint8_t* data, size_t size) {
    bool slice = false;
    for_each_nal_unit(data, size, [&](const uint8_t* unit, size_t) {
        const int type = unit[0] & 0x1F;
        slice = type >= 1 && type <= 5;
        return !slice;
    });
    return slice;
}

bool holds_sps(const uint8_t* data, size_t size) {
    bool sps = false;
    for_each_nal_unit(data, size, [&](const uint8_t* unit, size_t) {
        sps = (unit[0] & 0x1F) == 7;
        return !sps;
    });
    return sps;
}

void append_unit(std::vector<uint8_t>& out, const uint8_t* unit, int length) {
    if (length > 0) {
        out.insert(out.end(), start_code, start_code + 4);
        out.insert(out.end(), unit, unit + length);
    }
}

// SPS and PPS behind 00 00 00 01 each, then the frame.
std::vector<uint8_t> with_parameter_sets(const std::vector<uint8_t>& sets, const uint8_t* frame, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(sets.size() + size);
    out.insert(out.end(), sets.begin(), sets.end());
    out.insert(out.end(), frame, frame + size);
    return out;
}

uint64_t file_bytes(const char* path) {
    struct stat s {};
    return ::stat(path, &s) == 0 ? static_cast<uint64_t>(s.st_size) : 0;
}

class split_run {
public:
    split_run(const split_request& request, split_session& session) : request_(request), session_(session) {}
    ~split_run() { release(); }
    split_run(const split_run&) = delete;
    split_run& operator=(const split_run&) = delete;

    int run();

private:
    static int frame_callback(int type, void* user, int length, void* data, void* info);
    int set_up();
    int set_up_encoding();
    void take_source_parameter_sets();
    void take_audio_config();
    void release();

    void on_video(const media_frame& f);
    void on_audio(const uint8_t* data, int length, const zorv_word* info);
    void flush_gop(int64_t next_key);
    int64_t pass_video(int64_t dts, bool dropped, int sequence);
    bool audio_shift(int64_t stamp, int64_t* shift) const;
    void copy_video(held_frame& f, bool dropped, std::vector<output_frame>& out);
    void reencode_gop(std::vector<held_frame>& frames, const std::vector<bool>& dropped,
                      std::vector<output_frame>& out);
    void decode(const held_frame& f, std::vector<output_frame>& out);
    void take_picture(av_picture& picture, std::vector<output_frame>& out);
    void encode(av_picture* picture, int64_t stamp, std::vector<output_frame>& out);
    void take_encoded(std::vector<output_frame>& out);
    void drain_encoder(std::vector<output_frame>& out);
    void write(const output_frame& f);
    int64_t out_stamp(int64_t ms, int64_t shift) const;

    const split_request& request_;
    split_session& session_;
    std::vector<split_range> ranges_;
    zorv_word* reader_ = nullptr;
    zorv_decoder* decoder_ = nullptr;
    zorv_encoder* encoder_ = nullptr;
    zorv_word video_param_[VIDEOENC_WORDS] = {};
    zorv_word audio_param_[AUDIOENC_WORDS] = {};
    int frame_ms_ = default_frame_ms;

    // Delivery.
    bool first_video_seen_ = false;
    int64_t origin_ = 0;
    int64_t offset_ = 0;  // added to every output stamp: where a joined source starts
    std::vector<held_frame> gop_;
    int video_frames_ = 0;
    int key_frames_ = 0;

    // Cuts.
    bool dropping_ = false;
    int64_t drop_start_ = 0;
    int64_t cut_total_ = 0;
    std::vector<passed_cut> cuts_;

    // Parameter sets: the source's (start-code form) and whether the next copied key frame must bring
    // them in-band (the output last switched to an encoder's, or has none yet).
    std::vector<uint8_t> source_sets_;
    bool encoder_sets_in_use_ = false;

    // A recording holds AAC as ADTS frames: raw frames of an MP4 track get a header made from the
    // track's AudioSpecificConfig.
    bool add_adts_ = false;
    int aac_object_type_ = 2;
    int aac_rate_index_ = 0;
    int aac_channels_ = 0;

    // Re-encoding one GOP.
    struct waiting_picture {
        int64_t pts = 0;
        bool kept = false;
    };
    std::deque<waiting_picture> waiting_;
    std::multiset<int64_t> kept_stamps_;
    std::deque<int64_t> encoder_stamps_;
    int64_t presentation_delay_ = 0;
    std::vector<uint8_t> decode_block_;

    // Where the output ended.
    bool wrote_video_ = false;
    int64_t last_video_dts_ = 0;
    bool wrote_audio_ = false;
    int64_t audio_end_ = 0;
};

int split_run::frame_callback(int type, void* user, int length, void* data, void* info) {
    auto* run = static_cast<split_run*>(user);
    if (type == MEDIA_CALLBACK_ENCODED_VIDEO && info != nullptr) {
        run->on_video(*static_cast<const media_frame*>(info));
    } else if (type == MEDIA_CALLBACK_ENCODED_AUDIO && info != nullptr) {
        run->on_audio(static_cast<const uint8_t*>(data), length, static_cast<const zorv_word*>(info));
    } else if (type == MEDIA_CALLBACK_END_OF_FILE && length == 0) {
        run->flush_gop(no_next_key);
    } else {
        trace::line(4, "unknow callback::cb=%d", type);
    }
    return 0;
}

int split_run::run() {
    trace::line(trace::lifecycle, "\n--------zorv_split_mediafile <<<--------\n");
    int result = set_up();
    if (result == 0) {
        result = zorv_opera_reader(reader_, ZORV_READER_OP_DELIVERY, 1, 1, 0) == 0 ? 0 : ZORV_SPLIT_DELIVERY_FAILED;
    }
    if (result == 0 && (wrote_video_ || wrote_audio_)) {
        const int64_t video_end = wrote_video_ ? last_video_dts_ + frame_ms_ : 0;
        session_.end_ms = std::max(video_end, audio_end_);
        session_.has_output = true;
    }
    release();
    trace::line(trace::lifecycle, "-------->>> zorv_split_mediafile--------\n");
    return result;
}

int split_run::set_up() {
    ranges_ = parse_split_ranges(request_.ranges);
    for (size_t i = 0; i < ranges_.size(); ++i) {
        trace::line(trace::detail, "tm[%d]=[%8u - %8u]", static_cast<int>(i), ranges_[i].start, ranges_[i].end);
    }
    zorv_initparam(ZORV_RECORD_VIDEOENC, video_param_);
    zorv_initparam(ZORV_RECORD_AUDIOENC, audio_param_);
    reader_ = zorv_open_reader(request_.kind, request_.source, &split_run::frame_callback, this);
    if (reader_ == nullptr) {
        trace::line(trace::detail, "zorv_open_reader <%s> fail", request_.source);
        return ZORV_SPLIT_NO_READER;
    }
    if (reader_[ZORV_READER_SAMPLERATE] < 1 || reader_[ZORV_READER_CHANNELS] < 1 || reader_[ZORV_READER_WIDTH] < 1 ||
        reader_[ZORV_READER_HEIGHT] < 1) {
        return ZORV_SPLIT_NO_MEDIA;
    }
    const int cloned = zorv_clone_encinfo(reader_, video_param_, audio_param_);
    const zorv_word rate = video_param_[VIDEOENC_FRAME_RATE];
    const int64_t key_interval = rate >= 1 ? video_param_[VIDEOENC_KEY_INTERVAL] * 1000 / rate : 0;
    trace::line(trace::detail, "\n--- keyframe_interval=%" PRId64, key_interval);
    if (cloned != 0 || key_interval <= 0) {
        trace::line(trace::detail, "fail to caculate keyframe interval");
        return ZORV_SPLIT_NO_KEY_INTERVAL;
    }
    frame_ms_ = static_cast<int>(std::max<zorv_word>(1, 1000 / rate));
    take_source_parameter_sets();
    take_audio_config();
    if (!request_.copy) {
        const int result = set_up_encoding();
        if (result != 0) {
            return result;
        }
    }
    if (session_.writer == nullptr) {
        session_.writer = zorv_open_writer(session_.kind, session_.output.c_str());
        if (session_.writer == nullptr) {
            trace::line(trace::detail, "zorv_open_writer fail");
            return ZORV_SPLIT_NO_WRITER;
        }
    }
    std::printf("\nstrat to play...\n\n");
    return 0;
}

int split_run::set_up_encoding() {
    decoder_ = zorv_open_videodecoder(STREAM_TYPE_H264);
    if (decoder_ == nullptr) {
        trace::line(trace::detail, "zorv_open_videodecoder fail");
        return ZORV_SPLIT_NO_DECODER;
    }
    if (zorv_init_videodecoder(decoder_, 1, reader_) < 0) {
        trace::line(trace::detail, "zorv_init_videodecoder fail");
        return ZORV_SPLIT_DECODER_REFUSED;
    }
    // 80 % of the source's mean bit rate.
    int64_t bitrate = default_bitrate;
    const uint64_t bytes = file_bytes(request_.source);
    if (reader_[ZORV_READER_DURATION] > 0 && bytes > 0) {
        bitrate = static_cast<int64_t>(bytes * 8 / static_cast<uint64_t>(reader_[ZORV_READER_DURATION]) * 8 / 10);
        trace::line(trace::detail, "\n--- src_bitrate=%" PRId64, bitrate);
    }
    video_param_[VIDEOENC_BITRATE] = static_cast<zorv_word>(std::min<int64_t>(bitrate, std::numeric_limits<int32_t>::max()));
    video_param_[VIDEOENC_RATE_FACTOR] = 5;
    video_param_[VIDEOENC_THREADS] = 1;
    // No B-frames: every re-encoded frame has DTS = PTS, so DTS rises across each cut, and the
    // encoder's delay is its lookahead alone, drained at the end of each span.
    auto* settings = reinterpret_cast<zorv_word*>(video_param_[VIDEOENC_SETTINGS]);
    if (settings != nullptr) {
        settings[H264ENC_BFRAMES] = 0;
    }
    encoder_ = zorv_open_videoencoder(video_param_);
    if (encoder_ == nullptr) {
        trace::line(trace::detail, "zorv_open_videoencoder fail");
        return ZORV_SPLIT_NO_ENCODER;
    }
    return 0;
}

void split_run::take_source_parameter_sets() {
    byte_buffer sps;
    byte_buffer pps;
    if (reader_get_avc1_config(reader_, &sps, &pps) == avcc_ok) {
        append_unit(source_sets_, sps.data, sps.length);
        append_unit(source_sets_, pps.data, pps.length);
        return;
    }
    if (reader_[ZORV_READER_TYPE] != reader_kind_mp4) {
        return;  // MPEG files carry their sets in the stream; they are taken from there
    }
    // A recording's sets are behind start codes already. They live in its header only, so the first
    // key frame written carries them too.
    const auto* r = static_cast<const mp4_reader*>(reader_config_source(reader_));
    for (int i = 0; r != nullptr && i < r->track_count(); ++i) {
        const reader_track& t = r->track(i);
        if (t.type == reader_track_video && t.sps.length > 4 && t.pps.length > 4) {
            source_sets_.assign(t.sps.data, t.sps.data + t.sps.length);
            source_sets_.insert(source_sets_.end(), t.pps.data, t.pps.data + t.pps.length);
            encoder_sets_in_use_ = true;
            return;
        }
    }
}

void split_run::take_audio_config() {
    byte_buffer config;
    if (reader_get_mp4a_config(reader_, &config) >= 2) {
        aac_object_type_ = config.data[0] >> 3;
        aac_rate_index_ = ((config.data[0] & 7) << 1) | (config.data[1] >> 7);
        aac_channels_ = (config.data[1] >> 3) & 15;
        add_adts_ = aac_object_type_ > 0 && aac_object_type_ < 5 && aac_rate_index_ < 13;
    }
}

void split_run::release() {
    if (reader_ != nullptr) {
        zorv_opera_reader(reader_, ZORV_READER_OP_DELIVERY, 0, 0, 0);
        zorv_stop_reader(reader_);
        reader_ = nullptr;
    }
    zorv_stop_videodecoder(decoder_);
    decoder_ = nullptr;
    zorv_stop_videoencoder(encoder_, nullptr);
    encoder_ = nullptr;
    std::free(reinterpret_cast<void*>(video_param_[VIDEOENC_SETTINGS]));
    video_param_[VIDEOENC_SETTINGS] = 0;
}

// ---- Frames as they arrive --------------------------------------------------------------------

void split_run::on_video(const media_frame& f) {
    const uint8_t* payload = f.payload + f.offset;
    const uint32_t timescale = f.timescale == 0 ? 90 : f.timescale;
    const int64_t pts = f.pts / timescale;
    const int64_t dts = f.dts / timescale;
    if ((request_.debug & debug_video_trace) != 0) {
        trace::line(trace::detail, "VF[%d]=%u, f=%d, pts=%" PRId64 ", dts=%" PRId64, f.sequence, f.size, f.key, pts, dts);
    }
    // Frames without a slice (parameter sets, SEI alone) carry no picture.
    if (f.size < 5 || !holds_slice(payload, f.size)) {
        return;
    }
    if (request_.kind == reader_kind_mpg && (f.key & 1) != 0 && holds_sps(payload, f.size)) {
        // Keep the stream's own sets, for key frames that come after re-encoded ones without them.
        source_sets_.clear();
        for_each_nal_unit(payload, f.size, [&](const uint8_t* unit, size_t length) {
            const int type = unit[0] & 0x1F;
            if (type == 7 || type == 8) {
                append_unit(source_sets_, unit, static_cast<int>(length));
            }
            return type != 1 && type != 5;
        });
    }
    if (!first_video_seen_) {
        first_video_seen_ = true;
        origin_ = dts;
        offset_ = session_.has_output ? session_.end_ms - origin_ : 0;
        trace::line(trace::detail, "--- basestamp=%" PRId64, origin_);
    }
    ++video_frames_;
    if ((f.key & 1) != 0) {
        if ((request_.debug & debug_keyframes) != 0) {
            trace::line(trace::detail, "keyframe[%d]", key_frames_);
        }
        ++key_frames_;
        if (std::any_of(gop_.begin(), gop_.end(), [](const held_frame& h) { return h.video; })) {
            flush_gop(dts);
        }
    }
    if ((request_.debug & debug_video_frames) != 0) {
        std::printf("frame[%u][%d] @ %u/%u, bitslen=%u\n", static_cast<unsigned>(f.sequence), f.key,
                    static_cast<unsigned>(pts), static_cast<unsigned>(dts), f.size);
    }
    held_frame h;
    h.video = true;
    h.key = f.key & 1;
    h.sequence = f.sequence;
    h.pts = pts;
    h.dts = dts;
    h.data.assign(payload, payload + f.size);
    gop_.push_back(std::move(h));
}

void split_run::on_audio(const uint8_t* data, int length, const zorv_word* info) {
    if (data == nullptr || length <= 0) {
        return;
    }
    held_frame h;
    h.dts = h.pts = info[AUDIO_FRAME_INFO_STAMP_MS];
    h.duration = static_cast<int>(info[AUDIO_FRAME_INFO_DURATION_MS]);
    if ((request_.debug & debug_audio_trace) != 0) {
        trace::line(trace::detail, "AF[%d]=%d, stamp=%" PRId64, static_cast<int>(info[AUDIO_FRAME_INFO_SPARE]), length, h.dts);
    }
    if (add_adts_ && adts_header_length(data, static_cast<size_t>(length)) == 0 &&
        length + platform::adts_header_bytes <= platform::adts_max_frame_bytes) {
        h.data.resize(platform::adts_header_bytes);
        platform::write_adts_header(h.data.data(), 0, aac_object_type_, aac_rate_index_, aac_channels_,
                                    length + platform::adts_header_bytes);
        h.data.insert(h.data.end(), data, data + length);
    } else {
        h.data.assign(data, data + length);
    }
    gop_.push_back(std::move(h));
}

// ---- One GOP ----------------------------------------------------------------------------------

void split_run::flush_gop(int64_t next_key) {
    std::vector<held_frame> frames = std::move(gop_);
    gop_.clear();
    // Audio stamped at or after the next key frame belongs with the next GOP.
    std::vector<held_frame> audio;
    std::vector<held_frame> video;
    for (held_frame& f : frames) {
        if (f.video) {
            video.push_back(std::move(f));
        } else if (f.dts >= next_key) {
            gop_.push_back(std::move(f));
        } else {
            audio.push_back(std::move(f));
        }
    }
    // Which frames lie in a range: by DTS (re-encode mode), or the whole GOP when its span [first
    // DTS, next key) meets a range (copy mode).
    std::vector<bool> dropped(video.size(), false);
    size_t removed = 0;
    if (!video.empty()) {
        const int64_t first = video.front().dts - origin_;
        const int64_t end = next_key == no_next_key ? no_next_key : next_key - origin_;
        bool meets = false;
        for (const split_range& r : ranges_) {
            meets = meets || ((r.start == 0 || end > r.start) && first < r.end);
        }
        for (size_t i = 0; i < video.size(); ++i) {
            const int64_t at = video[i].dts - origin_;
            dropped[i] = request_.copy ? meets : std::any_of(ranges_.begin(), ranges_.end(), [&](const split_range& r) {
                return r.holds(at);
            });
            removed += dropped[i] ? 1 : 0;
        }
    }
    std::vector<output_frame> out;
    if (!request_.copy && removed > 0 && removed < video.size() && encoder_ != nullptr) {
        reencode_gop(video, dropped, out);
    } else {
        for (size_t i = 0; i < video.size(); ++i) {
            copy_video(video[i], dropped[i], out);
        }
    }
    // Audio inside a removed stretch goes with it; the rest moves back with the video before it.
    std::vector<output_frame> sound;
    for (held_frame& a : audio) {
        int64_t shift = 0;
        if (!audio_shift(a.dts, &shift)) {
            continue;
        }
        output_frame o;
        o.pts = o.dts = out_stamp(a.dts, shift);
        o.data = std::move(a.data);
        wrote_audio_ = true;
        audio_end_ = std::max(audio_end_, o.pts + std::max(a.duration, 1));
        sound.push_back(std::move(o));
    }
    // Both media in one order, by output stamp.
    size_t v = 0;
    size_t s = 0;
    while (v < out.size() || s < sound.size()) {
        const bool take_video = s == sound.size() || (v < out.size() && out[v].dts <= sound[s].dts);
        write(take_video ? out[v++] : sound[s++]);
    }
}

// The cut state at one video frame: -1 for a dropped frame, else the time removed before it.
int64_t split_run::pass_video(int64_t dts, bool dropped, int sequence) {
    if (dropped) {
        if (!dropping_) {
            dropping_ = true;
            drop_start_ = dts;
            if ((request_.debug & debug_decisions) != 0) {
                std::printf("--- %d: abort frames from f[%d] @ %" PRId64 "\n", static_cast<int>(cuts_.size()), sequence, dts);
            }
        }
        return -1;
    }
    if (dropping_) {
        dropping_ = false;
        cut_total_ += dts - drop_start_;
        cuts_.push_back({drop_start_, dts, cut_total_});
        if ((request_.debug & debug_decisions) != 0) {
            std::printf("--- %d: resume frames  by f[%d] @ %" PRId64 ", dt=%" PRId64 "\n",
                        static_cast<int>(cuts_.size() - 1), sequence, dts, cut_total_);
        }
    }
    return cut_total_;
}

// False for audio inside a removed stretch; else the time removed before its stamp.
bool split_run::audio_shift(int64_t stamp, int64_t* shift) const {
    if (dropping_ && stamp >= drop_start_) {
        return false;
    }
    for (auto c = cuts_.rbegin(); c != cuts_.rend(); ++c) {
        if (stamp >= c->resume) {
            *shift = c->total;
            return true;
        }
        if (stamp >= c->start) {
            return false;
        }
    }
    *shift = 0;
    return true;
}

int64_t split_run::out_stamp(int64_t ms, int64_t shift) const { return std::max<int64_t>(0, ms - shift + offset_); }

void split_run::copy_video(held_frame& f, bool dropped, std::vector<output_frame>& out) {
    const int64_t shift = pass_video(f.dts, dropped, f.sequence);
    if (shift < 0) {
        return;
    }
    output_frame o;
    o.video = true;
    o.key = f.key;
    o.pts = out_stamp(f.pts, shift);
    o.dts = out_stamp(f.dts, shift);
    if (f.key != 0 && encoder_sets_in_use_ && !source_sets_.empty() && !holds_sps(f.data.data(), f.data.size())) {
        o.data = with_parameter_sets(source_sets_, f.data.data(), f.data.size());
    } else {
        o.data = std::move(f.data);
    }
    if (f.key != 0) {
        encoder_sets_in_use_ = false;
    }
    if ((request_.debug & debug_video_written) != 0) {
        std::printf("VW_s[%6d]=%6d @ %u\n", f.sequence, static_cast<int>(o.data.size()), static_cast<unsigned>(o.dts));
    }
    out.push_back(std::move(o));
}

// Every frame of the GOP is decoded; the pictures of kept frames are encoded again. A picture is
// matched to its own frame by PTS (with B-frames it comes out frames later), and the kept pictures
// take the kept frames' output DTS in order, so the output has the source's DTS less the removed ones.
void split_run::reencode_gop(std::vector<held_frame>& frames, const std::vector<bool>& dropped,
                             std::vector<output_frame>& out) {
    if ((request_.debug & debug_decisions) != 0) {
        std::printf("--- %d: decode frames from f[%d] @ %" PRId64 "\n", static_cast<int>(cuts_.size()),
                    frames.front().sequence, frames.front().dts);
    }
    if (encoder_ == nullptr) {
        encoder_ = zorv_open_videoencoder(video_param_);
    }
    // Re-encoded frames show as late behind their DTS as the source's did, so that they keep their
    // place among the copied frames around them.
    int64_t first_pts = frames.front().pts;
    int64_t first_dts = frames.front().dts;
    for (const held_frame& f : frames) {
        first_pts = std::min(first_pts, f.pts);
        first_dts = std::min(first_dts, f.dts);
    }
    presentation_delay_ = std::max<int64_t>(0, first_pts - first_dts);
    for (size_t i = 0; i < frames.size(); ++i) {
        const int64_t shift = pass_video(frames[i].dts, dropped[i], frames[i].sequence);
        if (shift >= 0) {
            kept_stamps_.insert(frames[i].dts - shift);
        }
        waiting_.push_back({frames[i].pts, shift >= 0});
        decode(frames[i], out);
    }
    av_picture picture;
    reset_av_picture(&picture);
    while (zorv_decode_videoframe(decoder_, nullptr, &picture) == 1) {
        take_picture(picture, out);
        reset_av_picture(&picture);
    }
    // Pictures the decoder never gave back: their stamps are not used.
    waiting_.clear();
    kept_stamps_.clear();
    drain_encoder(out);
    // A drained encoder takes no more pictures: the next span gets a new one.
    zorv_stop_videoencoder(encoder_, nullptr);
    encoder_ = zorv_open_videoencoder(video_param_);
    encoder_sets_in_use_ = true;
}

void split_run::decode(const held_frame& f, std::vector<output_frame>& out) {
    const bool add_sets = f.key != 0 && !source_sets_.empty() && !holds_sps(f.data.data(), f.data.size());
    decode_block_.clear();
    if (add_sets) {
        decode_block_.insert(decode_block_.end(), source_sets_.begin(), source_sets_.end());
    }
    decode_block_.insert(decode_block_.end(), f.data.begin(), f.data.end());
    const size_t size = decode_block_.size();
    decode_block_.resize(size + decoder_padding, 0);
    media_frame frame;
    reset_media_frame(&frame);
    frame.payload = decode_block_.data();
    frame.size = static_cast<uint32_t>(size);
    frame.media_type = 2;
    frame.stream_type = STREAM_TYPE_H264;
    frame.key = f.key;
    frame.timescale = 1;
    frame.pts = f.pts;
    frame.dts = f.dts;
    av_picture picture;
    reset_av_picture(&picture);
    if (zorv_decode_videoframe(decoder_, &frame, &picture) == 1) {
        take_picture(picture, out);
    }
}

void split_run::take_picture(av_picture& picture, std::vector<output_frame>& out) {
    const auto ms = static_cast<int64_t>(static_cast<uint32_t>(picture.stamp));
    auto own = std::find_if(waiting_.begin(), waiting_.end(), [&](const waiting_picture& w) {
        return static_cast<uint32_t>(w.pts) == static_cast<uint32_t>(ms);
    });
    if (own == waiting_.end()) {
        if (waiting_.empty()) {
            return;
        }
        own = waiting_.begin();  // a stamp the decoder made up: the earliest frame waiting
    }
    const bool kept = own->kept;
    waiting_.erase(own);
    if (!kept || kept_stamps_.empty()) {
        return;
    }
    const int64_t stamp = *kept_stamps_.begin();
    kept_stamps_.erase(kept_stamps_.begin());
    encode(&picture, stamp, out);
}

void split_run::encode(av_picture* picture, int64_t stamp, std::vector<output_frame>& out) {
    if (encoder_ == nullptr) {
        return;
    }
    video_param_[VIDEOENC_PTS_MS] = static_cast<zorv_word>(stamp);
    picture->stamp = stamp;
    const int result = zorv_encode_videoframe(encoder_, video_param_, picture);
    if (result < 0) {
        trace::line(trace::detail, "zorv_encode_videoframe fail, err=%d", result);
        return;
    }
    encoder_stamps_.push_back(stamp);
    if (result > 0) {
        take_encoded(out);
    }
}

// Frames leave an encoder without B-frames in the order their pictures went in.
void split_run::take_encoded(std::vector<output_frame>& out) {
    if (encoder_stamps_.empty()) {
        return;
    }
    const int64_t stamp = encoder_stamps_.front();
    encoder_stamps_.pop_front();
    const auto* data = reinterpret_cast<const uint8_t*>(video_param_[VIDEOENC_OUT_DATA]);
    const auto length = static_cast<size_t>(video_param_[VIDEOENC_OUT_LENGTH]);
    output_frame o;
    o.video = true;
    o.key = video_param_[VIDEOENC_OUT_KEY] != 0 ? 1 : 0;
    o.dts = std::max<int64_t>(0, stamp + offset_);
    o.pts = o.dts + presentation_delay_;
    if (o.key != 0) {
        // The output is described by the source's sets: a re-encoded key frame brings its own.
        byte_buffer sps;
        byte_buffer pps;
        any_encoder::get_sps_pps(to_encoder(encoder_), &sps, &pps);
        std::vector<uint8_t> sets;
        append_unit(sets, sps.data, sps.length);
        append_unit(sets, pps.data, pps.length);
        o.data = with_parameter_sets(sets, data, length);
    } else {
        o.data.assign(data, data + length);
    }
    if ((request_.debug & debug_video_written) != 0) {
        std::printf("VW_e[%6d]=%6u @ %u/%u\n", video_frames_, static_cast<unsigned>(o.data.size()),
                    static_cast<unsigned>(o.pts), static_cast<unsigned>(o.dts));
    }
    out.push_back(std::move(o));
}

void split_run::drain_encoder(std::vector<output_frame>& out) {
    while (encoder_ != nullptr && !encoder_stamps_.empty() && zorv_encode_videoframe(encoder_, video_param_, nullptr) > 0) {
        take_encoded(out);
    }
    encoder_stamps_.clear();
}

void split_run::write(const output_frame& f) {
    zorv_word* w = session_.writer;
    w[ZORV_WRITER_MEDIA] = f.video ? 2 : 1;
    w[ZORV_WRITER_KEY] = f.key;
    w[ZORV_WRITER_PTS_MS] = static_cast<zorv_word>(f.pts);
    w[ZORV_WRITER_DTS_MS] = f.video ? static_cast<zorv_word>(f.dts) : 0;
    w[ZORV_WRITER_DATA] = reinterpret_cast<zorv_word>(f.data.data());
    w[ZORV_WRITER_LENGTH] = static_cast<zorv_word>(f.data.size());
    w[ZORV_WRITER_AUDIO_ENCODER] = 0;
    w[ZORV_WRITER_VIDEO_ENCODER] = 0;
    w[ZORV_WRITER_READER] = reinterpret_cast<zorv_word>(reader_);
    zorv_write_writer(w);
    if (f.video) {
        wrote_video_ = true;
        last_video_dts_ = std::max(last_video_dts_, f.dts);
    } else if ((request_.debug & debug_audio_written) != 0) {
        std::printf("AW=%6u @ %u\n", static_cast<unsigned>(f.data.size()), static_cast<unsigned>(f.pts));
    }
}

}  // namespace

std::vector<split_range> parse_split_ranges(const char* text) {
    std::vector<split_range> ranges;
    if (text == nullptr) {
        return ranges;
    }
    const auto number = [](const char* at, const char* end) {
        uint64_t v = 0;
        for (; at < end && *at >= '0' && *at <= '9'; ++at) {
            v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(*at - '0'), UINT32_MAX);
        }
        return static_cast<uint32_t>(v);
    };
    const char* piece = text;
    while (static_cast<int>(ranges.size()) < split_max_ranges) {
        const char* comma = std::strchr(piece, ',');
        const char* end = comma != nullptr ? comma : piece + std::strlen(piece);
        const auto* dash = static_cast<const char*>(std::memchr(piece, '-', static_cast<size_t>(end - piece)));
        if (dash != nullptr) {
            const char* second_end = static_cast<const char*>(std::memchr(dash + 1, '-', static_cast<size_t>(end - dash - 1)));
            ranges.push_back({number(piece, dash), number(dash + 1, second_end != nullptr ? second_end : end)});
        }
        if (comma == nullptr) {
            break;
        }
        piece = comma + 1;
    }
    return ranges;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int split_source(const split_request& request, split_session& session) {
    split_run run(request, session);
    return run.run();
}

}  // namespace zorv
