// zorv_tmf2mp4: a ".tmf" recording to an MP4, 3GP or F4V file through mp4_writer, with progress
// reports (callback type 48) and the deletion of a recording that was converted whole.
//
// Each conversion keeps its reporting state to itself, so conversions on several threads at once
// each report all of their own states; nothing of a conversion is process-wide.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock/clock.h"
#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/codec/h264_sps.h"
#include "zandrelle/codec/library_switches.h"
#include "zandrelle/files/mp4_writer.h"
#include "zandrelle/files/tmf_streamio.h"
#include "zorv.h"

namespace zorv {
namespace {

constexpr unsigned read_block = 262144;
constexpr unsigned report_pause_ms = 10;
constexpr uint32_t estimated_frames_per_second = 25;
constexpr uint32_t estimated_extra_frames = 1024;

// The reporting state of one conversion.
class conversion_status {
public:
    explicit conversion_status(media_callback callback) : callback_(callback) {}

    void report(int state, int value) {
        if (state == ZORV_CONVERSION_PROGRESS) {
            platform::sleep_ms(report_pause_ms);
        }
        if (callback_ != nullptr) {
            callback_(MEDIA_CALLBACK_CONVERSION, nullptr, state, reinterpret_cast<void*>(static_cast<intptr_t>(value)),
                      nullptr);
        }
    }

    // A progress report whenever the integer percentage changes. It stays below 100 until the end,
    // whatever the header counted, so that there are never more than 100 reports and pauses.
    void progress(uint64_t done, uint64_t total) {
        if (total == 0) {
            return;
        }
        const auto percent = static_cast<int>(std::min<uint64_t>(done * 100 / total, last_running_percent));
        if (percent > last_percent_) {
            last_percent_ = percent;
            report(ZORV_CONVERSION_PROGRESS, percent);
        }
    }

    // The recording was read to its end: 100 %.
    void complete() {
        if (last_percent_ < 100) {
            last_percent_ = 100;
            report(ZORV_CONVERSION_PROGRESS, 100);
        }
    }

private:
    static constexpr uint64_t last_running_percent = 99;
    media_callback callback_;
    int last_percent_ = 0;
};

int type_from_extension(const char* target) {
    const char* dot = std::strrchr(target, '.');
    if (dot == nullptr) {
        return -1;
    }
    const std::string ext(dot + 1, strnlen(dot + 1, 3));
    if (ext == "3gp" || ext == "3GP") {
        return mp4_target_3gp;
    }
    if (ext == "flv" || ext == "FLV" || ext == "f4v" || ext == "F4V") {
        return mp4_target_f4v;
    }
    return -1;
}

std::vector<uint8_t> item_bytes(const byte_buffer& item) {
    return std::vector<uint8_t>(item.data, item.data + item.length);
}

// An item holds an H.264 parameter set of the NAL type when its first byte says so: a numeric item
// of value 0 (what an empty set was stored as) is no parameter set.
bool is_parameter_set(const byte_buffer& item, int nal_type, int min_length) {
    return item.length >= min_length && (item.data[0] & 0x9F) == nal_type;
}

void apply_items(const tmf_header_info& header, mp4_writer& w) {
    for (const auto& item : header.items) {
        uint32_t v = 0;
        const bool numeric = tmf_item_number(*item, &v);
        const int n = static_cast<int>(v);
        switch (item->tag) {
            case tmf_item_audio_timescale: if (numeric) w.audio_timescale = n; break;
            case tmf_item_movie_timescale: if (numeric) w.movie_timescale = n; break;
            case tmf_item_audio_codec: if (numeric) w.audio_codec = n; break;
            case tmf_item_channels: if (numeric) w.channels = n; break;
            case tmf_item_samplerate: if (numeric) w.samplerate = n; break;
            case tmf_item_audio_bitrate: if (numeric) w.bitrate = n; break;
            case tmf_item_audio_config: if (item->length > 0) w.audio_config = item_bytes(*item); break;
            case tmf_item_video_codec: if (numeric) w.video_codec = n; break;
            case tmf_item_width: if (numeric) w.width = n; break;
            case tmf_item_height: if (numeric) w.height = n; break;
            case tmf_item_sps: if (is_parameter_set(*item, 7, 4)) w.sps = item_bytes(*item); break;
            case tmf_item_pps: if (is_parameter_set(*item, 8, 2)) w.pps = item_bytes(*item); break;
            case tmf_item_video_config: if (item->length > 0) w.video_config = item_bytes(*item); break;
            case tmf_item_h263_profile: if (numeric) w.h263_profile = n; break;
            case tmf_item_h263_level: if (numeric) w.h263_level = n; break;
            default: break;
        }
    }
}

bool known_audio_codec(int codec) {
    return codec == STREAM_TYPE_AAC || codec == STREAM_TYPE_AMR || codec == stream_type_amr_wb;
}

bool known_video_codec(int codec) {
    return codec == STREAM_TYPE_H264 || codec == STREAM_TYPE_H263 || codec == STREAM_TYPE_MPEG4_VISUAL;
}

// h264_parse_sps on an SPS (one NAL unit without start code).
int parse_sps(const std::vector<uint8_t>& sps, h264_sps_info* info) {
    std::vector<uint8_t> with_code{0, 0, 0, 1};
    with_code.insert(with_code.end(), sps.begin(), sps.end());
    return h264_parse_sps(with_code.data(), static_cast<int>(with_code.size()), info, 0);
}

// An SPS that is damaged rather than only beyond what the parser reads (scaling matrices, picture
// order counts of other types): no decoder could use it.
bool sps_damaged(const std::vector<uint8_t>& sps) {
    h264_sps_info info{};
    const int result = parse_sps(sps, &info);
    return result < 0 && result != sps_scaling_matrix && result != sps_unsupported_poc;
}

// The picture size an SPS gives, over a size the header lacks or that contradicts it.
void size_from_sps(mp4_writer& w) {
    h264_sps_info info{};
    if (w.sps.size() < 4 || parse_sps(w.sps, &info) < 0 || info.width <= 0 || info.height <= 0) {
        return;
    }
    if (w.width != info.width || w.height != info.height) {
        trace::line(trace::detail, "tmf2mp4::size from the sps: %dx%d, header %dx%d", info.width, info.height, w.width,
                    w.height);
        w.width = info.width;
        w.height = info.height;
    }
}

// What the header says of the streams, less what no track can be made of: a codec unknown here
// counts as missing, and the frames describe it.
void apply_header(const tmf_header_info& header, mp4_writer& w) {
    apply_items(header, w);
    if (!known_audio_codec(w.audio_codec)) {
        w.audio_codec = -1;
    }
    if (!known_video_codec(w.video_codec)) {
        w.video_codec = -1;
    }
    if (!w.sps.empty() && sps_damaged(w.sps)) {
        trace::line(trace::lifecycle, "tmf2mp4::the header's sps is damaged: not taken");
        w.sps.clear();
    }
    if (w.video_codec == STREAM_TYPE_H264) {
        size_from_sps(w);
    }
}

// Stream descriptions taken from the frames themselves where the header lacks them (a recording cut
// off before its close holds none), where its codec is unknown or where it contradicts them: AAC
// from the ADTS header of the first audio frame (profile, rate, channels), H.264 from its start
// codes and the parameter sets that key frames carry (the SPS gives the size).
// A configuration agrees with the one an ADTS header gives when it names the same rate index and
// channel configuration, and its object type is the ADTS profile's or extends AAC LC (SBR, PS).
// Escaped object types and rates are not compared.
bool config_agrees(const std::vector<uint8_t>& config, const uint8_t adts[2]) {
    if (config.size() < 2) {
        return false;
    }
    const auto type = [](const uint8_t* c) { return c[0] >> 3; };
    const auto index = [](const uint8_t* c) { return ((c[0] & 0x07) << 1) | (c[1] >> 7); };
    const auto channels = [](const uint8_t* c) { return (c[1] >> 3) & 0x0F; };
    const uint8_t* c = config.data();
    constexpr int escape_type = 31;
    constexpr int escape_index = 15;
    if (type(c) == escape_type || index(c) == escape_index) {
        return true;
    }
    constexpr int aac_lc = 2;
    constexpr int sbr = 5;
    constexpr int ps = 29;
    const bool type_agrees = type(c) == type(adts) || (type(adts) == aac_lc && (type(c) == sbr || type(c) == ps));
    return type_agrees && index(c) == index(adts) && channels(c) == channels(adts);
}

void describe_audio_from_frame(mp4_writer& w, const uint8_t* p, uint32_t n) {
    // An AMR frame begins with a byte whose top bit is 0, so no AMR frame holds an ADTS sync word.
    if (adts_header_length(p, n) == 0) {
        return;
    }
    w.audio_codec = STREAM_TYPE_AAC;
    int rate = 0;
    int channels = 0;
    adts_parse_header(p, static_cast<int>(n), &rate, &channels);
    if (rate > 0 && w.samplerate != rate) {
        w.samplerate = rate;
    }
    if (channels > 0 && w.channels != channels) {
        w.channels = channels;
    }
    uint8_t config[2];
    if (adts_audio_specific_config(p, static_cast<int>(n), config) && !config_agrees(w.audio_config, config)) {
        w.audio_config.assign(config, config + 2);
    }
}

void take_parameter_sets(mp4_writer& w, const uint8_t* p, uint32_t n) {
    for_each_nal_unit(p, n, [&w](const uint8_t* unit, size_t size) {
        const int type = unit[0] & 0x1F;
        if (type == 7 && w.sps.empty() && size >= 4) {
            w.sps.assign(unit, unit + size);
            size_from_sps(w);
        } else if (type == 8 && w.pps.empty() && size >= 2) {
            w.pps.assign(unit, unit + size);
        }
        return w.sps.empty() || w.pps.empty();
    });
}

// An H.264 access unit in start-code form: its first unit has the forbidden bit clear and a NAL type
// that begins an access unit. MPEG-4 Visual frames begin with start codes too, but with 0xB0 and
// above (or a type-0 unit for the 0x00-0x2F object codes); H.263 frames with no start code at all.
bool looks_like_h264(const uint8_t* p, uint32_t n) {
    bool h264 = false;
    if (starts_with_start_code(p, n)) {
        for_each_nal_unit(p, n, [&h264](const uint8_t* unit, size_t) {
            const int type = unit[0] & 0x1F;
            h264 = (unit[0] & 0x80) == 0 && ((type >= 1 && type <= 9) || type == 12 || type == 14 || type == 20);
            return false;
        });
    }
    return h264;
}

void describe_video_from_frame(mp4_writer& w, const uint8_t* p, uint32_t n, bool key) {
    if (w.video_codec != STREAM_TYPE_H264 && looks_like_h264(p, n)) {
        if (w.video_codec >= 0) {
            trace::line(trace::lifecycle, "tmf2mp4::video codec %d in the header, H.264 in the frames", w.video_codec);
        }
        w.video_codec = STREAM_TYPE_H264;
    }
    if (w.video_codec == STREAM_TYPE_H264 && key && (w.sps.empty() || w.pps.empty())) {
        take_parameter_sets(w, p, n);
    }
}

uint64_t file_size(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The target names the recording itself: the same file by another path, a link to it or a hard link.
bool same_file(const char* source, const char* target) {
    struct stat s {};
    struct stat t {};
    return stat(source, &s) == 0 && stat(target, &t) == 0 && s.st_dev == t.st_dev && s.st_ino == t.st_ino;
}

void trace_header(const tmf_header_info& header) {
    trace::block block(trace::detail, "tmf2mp4 header {");
    trace::prefixed(trace::detail, "headsize   =%u", header.header_length);
    trace::prefixed(trace::detail, "filesize   =%u", header.filesize);
    trace::prefixed(trace::detail, "duration   =%u", header.duration);
    trace::prefixed(trace::detail, "audioframes=%u", header.audio_frames);
    trace::prefixed(trace::detail, "videoframes=%u", header.video_frames);
}

void set_up_writer(mp4_writer& writer, const char* target, int type, const tmf_header_info& header) {
    writer.setup(target);
    uint32_t video_frames = header.video_frames;
    if (video_frames == 0 && estimate_video_frames() && header.duration > 0) {
        video_frames = static_cast<uint32_t>(uint64_t{header.duration} * estimated_frames_per_second / 1000 +
                                             estimated_extra_frames);
        trace::line(trace::lifecycle, "tmf2mp4::caculate videoframes=%u", video_frames);
    }
    writer.expected_video_frames = video_frames;
    writer.expected_audio_frames = header.audio_frames;
    writer.target_type = type;
    apply_header(header, writer);
}

// What the frame loop saw.
struct frame_counts {
    uint32_t audio = 0;
    uint32_t video = 0;
    uint32_t other = 0;  // frames of no medium a track can hold
    bool read_whole = false;
    bool h264_without_parameter_sets = false;  // no decoder could read the video track
};

frame_counts copy_frames(tmf_streamio& io, mp4_writer& writer, conversion_status& status, uint64_t total) {
    frame_counts counts;
    bool audio_described = false;
    const bool by_bytes = io.unfinished();
    uint64_t frames = 0;
    for (;;) {
        tmf_frame_header h;
        void* block = nullptr;
        const int r = io.read(&h, &block, 0, false);
        if (r != tmf_read_frame) {
            counts.read_whole = r == tmf_read_end;
            break;
        }
        const auto* data = static_cast<const uint8_t*>(block);
        const uint32_t n = h.payload_length();
        if (h.stream == tmf_stream_audio) {
            if (!audio_described) {
                describe_audio_from_frame(writer, data, n);
                audio_described = n > 0;
            }
            ++counts.audio;
        } else if (h.stream == tmf_stream_video) {
            describe_video_from_frame(writer, data, n, h.key == 1);
            ++counts.video;
        } else {
            ++counts.other;
        }
        writer.write_frame(h.stream, static_cast<int>(h.key), uint64_t{h.pts} * 90, uint64_t{h.dts} * 90, data, n);
        ++frames;
        status.progress(by_bytes ? uint64_t{h.position} * 16 + h.header_size + n : frames, total);
    }
    if (counts.read_whole) {
        status.complete();
    }
    counts.h264_without_parameter_sets =
        counts.video > 0 && writer.video_codec == STREAM_TYPE_H264 && (writer.sps.empty() || writer.pps.empty());
    return counts;
}

// Why the recording was not converted whole, or nothing.
const char* damage(const tmf_streamio& io, const frame_counts& counts, const mp4_writer& writer) {
    if (io.unfinished()) {
        return "never closed";
    }
    if (!counts.read_whole) {
        return "not read to its end";
    }
    if (io.header_damaged()) {
        return "damaged header item";
    }
    if (io.resyncs() > 0) {
        return "bytes between frames";
    }
    if (counts.other > 0) {
        return "frames of no medium";
    }
    if (writer.frames_left_out() > 0) {
        return "frames of a medium that could not be described";
    }
    if (writer.stamp_outliers() > 0) {
        return "stamps that cannot be right";
    }
    if (counts.h264_without_parameter_sets) {
        return "H.264 without its parameter sets";
    }
    return nullptr;
}

// The conversion: ZORV_TMF2MP4_DONE only when the recording was read to its end and every frame it
// held is in the completed target (or there was nothing to convert).
int convert(const char* source, const char* target, int type, conversion_status& status) {
    if (source == nullptr || target == nullptr) {
        return ZORV_TMF2MP4_NULL_PATH;
    }
    tmf_streamio io(0);
    if (io.open(source, read_block) != tmf_open_done) {
        return ZORV_TMF2MP4_CANNOT_OPEN;
    }
    if (same_file(source, target)) {
        trace::line(trace::lifecycle, "tmf2mp4::target<%s> is the recording itself", target);
        return ZORV_TMF2MP4_TARGET_FAILED;
    }
    if (type < 0) {
        type = type_from_extension(target);
    }
    const tmf_header_info& header = io.header();
    trace_header(header);
    // A closed recording that counts no frame has nothing to convert (a damaged header may have lost
    // its counts); one that was never closed counts nothing and is converted as far as its frames go.
    const bool unfinished = io.unfinished();
    if (!unfinished && !io.header_damaged() &&
        uint64_t{header.audio_frames} + header.video_frames + header.other_frames == 0) {
        return ZORV_TMF2MP4_DONE;
    }

    mp4_writer writer;
    set_up_writer(writer, target, type, header);
    status.report(ZORV_CONVERSION_STARTED, 0);
    trace::line(trace::lifecycle, "tmf2mp4::xchange start...");
    const uint64_t total = unfinished ? file_size(source) : uint64_t{header.audio_frames} + header.video_frames;
    const frame_counts counts = copy_frames(io, writer, status, total);
    trace::line(trace::lifecycle, "tmf2mp4::xchange over, vfrms=%u, afrms=%u", counts.video, counts.audio);
    const bool attempted = writer.created();
    const bool complete = writer.close();
    status.report(ZORV_CONVERSION_FINISHED, 0);
    if (attempted && !complete) {
        return ZORV_TMF2MP4_TARGET_FAILED;
    }
    const char* why = damage(io, counts, writer);
    if (why != nullptr) {
        trace::line(trace::lifecycle, "tmf2mp4::not converted whole: %s", why);
        return ZORV_TMF2MP4_DAMAGED;
    }
    return ZORV_TMF2MP4_DONE;
}

}  // namespace
}  // namespace zorv

ZORV_API int zorv_tmf2mp4(const char* source, const char* target, int type, int delete_source, media_callback callback) {
    using namespace zorv;
    // No memory: the target failed and the recording stays.
    const int result = guard_export<int>(__func__, ZORV_TMF2MP4_TARGET_FAILED, [&] {
        conversion_status status(callback);
        return convert(source, target, type, status);
    });
    if (result == ZORV_TMF2MP4_DONE && delete_source > 0) {
        trace::block block(trace::detail, (std::string("del tmf file<") + source + "> {").c_str());
        std::remove(source);
    }
    return result;
}
