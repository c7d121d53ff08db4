// zorv_tmf2mp4: a ".tmf" recording to an MP4, 3GP or F4V file through mp4_writer, with progress
// reports (callback type 48) and the deletion of a recording that was converted whole.
//
// Each conversion keeps its reporting state to itself, so conversions on several threads at once
// each report all of their own states; nothing of a conversion is process-wide.
#include <sys/stat.h>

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

    // A progress report whenever the integer percentage changes.
    void progress(uint64_t done, uint64_t total) {
        if (total == 0) {
            return;
        }
        const auto percent = static_cast<int>(done * 100 / total);
        if (percent != last_percent_) {
            last_percent_ = percent;
            report(ZORV_CONVERSION_PROGRESS, percent);
        }
    }

private:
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

// Stream descriptions the header lacks (a recording cut off before its close holds none) taken from
// the frames themselves: AAC from its ADTS header, H.264 from its start codes and the parameter
// sets that key frames carry.
void describe_audio_from_frame(mp4_writer& w, const uint8_t* p, uint32_t n) {
    if (w.audio_codec >= 0 || adts_header_length(p, n) == 0) {
        return;
    }
    w.audio_codec = STREAM_TYPE_AAC;
    int rate = 0;
    int channels = 0;
    adts_parse_header(p, static_cast<int>(n), &rate, &channels);
    if (w.samplerate <= 0) {
        w.samplerate = rate;
    }
    if (w.channels <= 0) {
        w.channels = channels;
    }
    uint8_t config[2];
    if (w.audio_config.empty() && adts_audio_specific_config(p, static_cast<int>(n), config)) {
        w.audio_config.assign(config, config + 2);
    }
}

void take_parameter_sets(mp4_writer& w, const uint8_t* p, uint32_t n) {
    for_each_nal_unit(p, n, [&w](const uint8_t* unit, size_t size) {
        const int type = unit[0] & 0x1F;
        if (type == 7 && w.sps.empty() && size >= 4) {
            w.sps.assign(unit, unit + size);
            std::vector<uint8_t> with_code{0, 0, 0, 1};
            with_code.insert(with_code.end(), w.sps.begin(), w.sps.end());
            h264_sps_info info{};
            if (h264_parse_sps(with_code.data(), static_cast<int>(with_code.size()), &info, 0) >= 0 &&
                (w.width <= 0 || w.height <= 0)) {
                w.width = info.width;
                w.height = info.height;
            }
        } else if (type == 8 && w.pps.empty() && size >= 2) {
            w.pps.assign(unit, unit + size);
        }
        return w.sps.empty() || w.pps.empty();
    });
}

void describe_video_from_frame(mp4_writer& w, const uint8_t* p, uint32_t n, bool key) {
    if (w.video_codec < 0 && starts_with_start_code(p, n)) {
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

// The conversion: ZORV_TMF2MP4_DONE only when the recording was read to its end and the target
// completed (or there was nothing to convert).
int convert(const char* source, const char* target, int type, conversion_status& status) {
    if (source == nullptr || target == nullptr) {
        return ZORV_TMF2MP4_NULL_PATH;
    }
    tmf_streamio io(0);
    if (io.open(source, read_block) != tmf_open_done) {
        return ZORV_TMF2MP4_CANNOT_OPEN;
    }
    if (type < 0) {
        type = type_from_extension(target);
    }
    const tmf_header_info& header = io.header();
    {
        trace::block block(trace::detail, "tmf2mp4 header {");
        trace::prefixed(trace::detail, "headsize   =%u", header.header_length);
        trace::prefixed(trace::detail, "filesize   =%u", header.filesize);
        trace::prefixed(trace::detail, "duration   =%u", header.duration);
        trace::prefixed(trace::detail, "audioframes=%u", header.audio_frames);
        trace::prefixed(trace::detail, "videoframes=%u", header.video_frames);
    }
    // A closed recording that counts no frame has nothing to convert; one that was never closed
    // counts nothing and is converted as far as its frames go.
    const bool unfinished = io.unfinished();
    if (!unfinished && uint64_t{header.audio_frames} + header.video_frames == 0) {
        return ZORV_TMF2MP4_DONE;
    }

    mp4_writer writer;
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
    apply_items(header, writer);

    status.report(ZORV_CONVERSION_STARTED, 0);
    trace::line(trace::lifecycle, "tmf2mp4::xchange start...");
    const uint64_t total_frames = uint64_t{header.audio_frames} + header.video_frames;
    const uint64_t total_bytes = unfinished ? file_size(source) : 0;
    int result = unfinished ? ZORV_TMF2MP4_DAMAGED : ZORV_TMF2MP4_DONE;
    uint64_t frames = 0;
    uint32_t audio = 0;
    uint32_t video = 0;
    for (;;) {
        tmf_frame_header h;
        void* block = nullptr;
        const int r = io.read(&h, &block, 0, false);
        if (r == tmf_read_end) {
            break;
        }
        if (r != tmf_read_frame) {
            result = ZORV_TMF2MP4_DAMAGED;
            break;
        }
        const auto* data = static_cast<const uint8_t*>(block);
        const uint32_t n = h.payload_length();
        if (h.stream == tmf_stream_audio) {
            describe_audio_from_frame(writer, data, n);
            ++audio;
        } else if (h.stream == tmf_stream_video) {
            describe_video_from_frame(writer, data, n, h.key == 1);
            ++video;
        }
        writer.write_frame(h.stream, static_cast<int>(h.key), uint64_t{h.pts} * 90, uint64_t{h.dts} * 90, data, n);
        ++frames;
        if (unfinished) {
            status.progress(uint64_t{h.position} * 16 + h.header_size + n, total_bytes);
        } else {
            status.progress(frames, total_frames);
        }
    }
    trace::line(trace::lifecycle, "tmf2mp4::xchange over, vfrms=%u, afrms=%u", video, audio);
    const bool attempted = writer.created();
    const bool complete = writer.close();
    status.report(ZORV_CONVERSION_FINISHED, 0);
    if (attempted && !complete) {
        return ZORV_TMF2MP4_TARGET_FAILED;
    }
    return result;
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
