/*
 * Packs H.264 and AAC frames into an MPEG transport stream and writes it to a file. The stream
 * list is taken once from the reader's selected program and creates the packer; until that has
 * succeeded, every frame is refused. Each accepted frame is copied into a reused block behind free
 * headroom, with parameter sets added where a key frame lacks them, and the packer hands its
 * finished packets back through a callback that writes them to disk. That callback reports no
 * error itself: a failed write sets a lasting flag, which the frame path reads before and after
 * packing.
 */
#include "zandrelle/files/tspacker.h"

#include "zandrelle/base/byte_sink.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/files/mpg_reader.h"
#include "zandrelle/files/reader.h"
#include "zandrelle/stream/ts_format.h"
#include "zandrelle/stream/ts_packer.h"

namespace zorv {
namespace {

// Free bytes in front of every frame handed to the packer, which writes the PES header there.
constexpr int frame_headroom = 32;
static_assert(frame_headroom >= ts::min_headroom);
// The largest frame taken, as for recordings.
constexpr zorv_word max_frame_bytes = 64 << 20;
// An audio PES is bounded: its length field counts the flag bytes, the PTS and the payload.
constexpr zorv_word max_audio_frame_bytes = ts::pes_max_length - ts::pes_length_after_field - ts::pes_stamp_size;
// Output goes to the disk in blocks of this size.
constexpr size_t file_buffer_bytes = 262144;

// Values of the low five bits of a NAL unit's first byte. The range 1 to 5 covers the slice data,
// which ends the scan for parameter sets.
enum h264_unit_type : int {
    h264_unit_first_slice = 1,
    h264_unit_last_slice = 5,  // IDR
    h264_unit_sps = 7,
    h264_unit_pps = 8,
    h264_unit_delimiter = 9,
};

// The object word is only a number, so the kind word must match before it is cast; a null handle
// or another kind gives null.
mpg_reader* mpg_reader_of(zorv_word* reader) {
    if (reader == nullptr || reader[ZORV_READER_TYPE] != reader_kind_mpg) {
        return nullptr;
    }
    return reinterpret_cast<mpg_reader*>(reader[ZORV_READER_OBJECT]);
}

}  // namespace

// The path must not be null, since its first character is read at once. With "" the file stays
// null and packets are dropped without setting the failure flag, so frames still count as taken.
std::unique_ptr<tspacker> tspacker::open(const char* path) {
    std::unique_ptr<tspacker> packer(new tspacker);
    if (path[0] == '\0') {
        return packer;
    }
    packer->file_ = std::fopen(path, "wb");
    if (packer->file_ == nullptr) {
        trace::line(trace::lifecycle, "zorv::writer::create<%s> fail", path);
        return nullptr;
    }
    packer->file_buffer_ = std::make_unique<char[]>(file_buffer_bytes);
    // setvbuf has to come before any other operation on the file. The file keeps using this buffer
    // until it is closed, so the buffer is a member, released only after the destructor's body has
    // run.
    std::setvbuf(packer->file_, packer->file_buffer_.get(), _IOFBF, file_buffer_bytes);
    return packer;
}

// close() is called here and not left to the base destructor, because by then the call to
// on_packed_data would no longer reach this class. fclose writes out what is still buffered, so an
// error there can only be traced.
tspacker::~tspacker() {
    close();  // the packets still pending reach the file while it is open
    if (file_ != nullptr && std::fclose(file_) != 0) {
        trace::line(trace::lifecycle, "zorv::writer::close TS fail");
    }
}

// The result is 0 even after a failed write; ts_writer::write learns of it through failed(). A
// short write counts as a failure, and nothing more is written after it, so the file gets no later
// packets behind a gap. As output is buffered, a disk error may appear some packets late.
int tspacker::on_packed_data(int, int, int, int, int, uint8_t* data, int length, int offset) {
    if (data == nullptr || length <= 0 || file_ == nullptr || failed_) {
        return 0;
    }
    if (std::fwrite(data + offset, 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length)) {
        failed_ = true;
    }
    return 0;
}

void ts_writer::take_streams(zorv_word* reader) {
    mpg_reader* r = mpg_reader_of(reader);
    if (r == nullptr) {
        return;
    }
    const ts_psi_table& table = r->table();
    const int program = table.program_index;
    if (program < 0 || program >= ts::max_programs) {
        return;
    }
    std::vector<ts_stream_config> entries;
    for (int s = 0; s < table.stream_count[program] && s < ts::max_streams; ++s) {
        const int at = ts_psi_table::at(program, s);
        trace::line(trace::detail, "zorv::writer::pid=%d, streamtype=0x%x", table.stream_pid[at], table.stream_type[at]);
        // The derived type is set before the comparisons below read the type again, so a private
        // stream that turns out to be AAC or H.264 still gets its entry.
        if (table.stream_type[at] == ts::stream_type_private_pes) {
            r->set_stream_type(at, private_stream_type(table.descriptor_value[at]));
        }
        if (table.stream_type[at] == STREAM_TYPE_AAC) {
            entries.push_back({ts::pes_audio, STREAM_TYPE_AAC});
            audio_stream_ = true;
        } else if (table.stream_type[at] == STREAM_TYPE_H264) {
            entries.push_back({ts::pes_video | ts::entry_pcr_flag, STREAM_TYPE_H264});
            video_stream_ = true;
        }
    }
    if (entries.empty()) {
        return;
    }
    const int created = packer_->create(ZORV_PACKER_MPEG_TS, 0, static_cast<int>(entries.size()), entries.data());
    trace::line(trace::detail, "zorv::writer::create TS %s", created == 0 ? "success" : "fail");
    // Clearing both flags makes has_stream_for refuse every frame after a failed creation.
    if (created != 0) {
        video_stream_ = audio_stream_ = false;
    }
}

// Any medium other than 1 and 2 is refused here, which lets write treat whatever is not video as
// AAC.
bool ts_writer::has_stream_for(zorv_word media) const {
    return (media == 2 && video_stream_) || (media == 1 && audio_stream_);
}

// Returns the offset just behind a leading delimiter, or 0 without one. If the delimiter is the
// two bytes at offsets 4 and 5, the result is 6, where the next start code begins. Sets are
// remembered from non-key frames too, and a later one replaces an earlier one.
size_t ts_writer::scan_video_frame(const ts_writer_frame& frame, bool* needs_sets) {
    bool has_sps = false;
    bool first = true;
    size_t insert_at = 0;
    // The parameter sets precede the slices of an access unit: the scan ends at the first slice.
    for_each_nal_unit(frame.data, static_cast<size_t>(frame.length), [&](const uint8_t* unit, size_t length) {
        const int type = unit[0] & 0x1F;
        if (first && type == h264_unit_delimiter) {
            insert_at = static_cast<size_t>(unit + length - frame.data);
        }
        first = false;
        if (type == h264_unit_sps) {
            has_sps = true;
            seen_sps_.assign(unit, unit + length);
        } else if (type == h264_unit_pps) {
            seen_pps_.assign(unit, unit + length);
        }
        // True continues the scan: units of types 9, 7, 8, 5 are all visited, and the 5 ends it.
        return type < h264_unit_first_slice || type > h264_unit_last_slice;
    });
    *needs_sets = (frame.key & 1) != 0 && !has_sps;
    return insert_at;
}

// SPS and PPS come from the same source, never one from each, and either both are set or neither
// is. The pointers are borrowed from the encoder or from the remembered sets, so they must be
// copied before the next scan.
ts_writer::parameter_sets ts_writer::sets_for_key_frame(const any_encoder* video_encoder) const {
    parameter_sets sets;
    if (video_encoder != nullptr && video_encoder->video.sps.length > 0 && video_encoder->video.pps.length > 0) {
        sets.sps = video_encoder->video.sps.data;
        sets.sps_length = static_cast<size_t>(video_encoder->video.sps.length);
        sets.pps = video_encoder->video.pps.data;
        sets.pps_length = static_cast<size_t>(video_encoder->video.pps.length);
    } else if (!seen_sps_.empty() && !seen_pps_.empty()) {
        sets.sps = seen_sps_.data();
        sets.sps_length = seen_sps_.size();
        sets.pps = seen_pps_.data();
        sets.pps_length = seen_pps_.size();
    }
    return sets;
}

void ts_writer::fill_block(const ts_writer_frame& frame, const any_encoder* video_encoder) {
    const size_t length = static_cast<size_t>(frame.length);
    size_t insert_at = 0;
    parameter_sets sets;
    if (frame.media == 2) {
        bool needs_sets = false;
        insert_at = scan_video_frame(frame, &needs_sets);
        if (needs_sets) {
            sets = sets_for_key_frame(video_encoder);
        }
    }
    // Must equal exactly what is written below, as it sizes the block. A 10-byte SPS and a 4-byte
    // PPS add 2 * 4 + 14 = 22 bytes, so a 1000-byte frame needs a block of 32 + 1022.
    const size_t added = sets.sps_length > 0 ? 2 * start_code_length + sets.sps_length + sets.pps_length : 0;
    block_.resize(frame_headroom + length + added);
    byte_sink out(block_.data() + frame_headroom, length + added);
    out.bytes(frame.data, insert_at);
    if (added > 0) {
        out.wb32(1);
        out.bytes(sets.sps, sets.sps_length);
        out.wb32(1);
        out.bytes(sets.pps, sets.pps_length);
    }
    out.bytes(frame.data + insert_at, length - insert_at);
}

zorv_word ts_writer::write(const ts_writer_frame& frame, const any_encoder* video_encoder) {
    if (!packer_->created() || !has_stream_for(frame.media)) {
        return ZORV_WRITER_REFUSED;
    }
    if (frame.length < 0 || (frame.data == nullptr && frame.length > 0) || frame.length > max_frame_bytes ||
        (frame.media == 1 && frame.length > max_audio_frame_bytes)) {
        return ZORV_WRITER_REFUSED;
    }
    if (packer_->failed()) {
        return ZORV_WRITER_DISK_ERROR;
    }
    // Tested after the failure check, so an empty frame still reports an earlier disk error.
    if (frame.length == 0) {
        return static_cast<zorv_word>(payload_total_);  // nothing to pack
    }
    fill_block(frame, video_encoder);
    zorv_word info[ts::info_words] = {};
    // The info words carry 90 kHz ticks, so 40 ms becomes 3600, while the packer's own stamp
    // argument below stays in milliseconds.
    info[ts::info_pts] = frame.pts_ms * ts::ticks_per_ms;
    info[ts::info_dts] = frame.dts_ms * ts::ticks_per_ms;
    info[ts::info_key] = frame.key & 1;
    const int packed_length = static_cast<int>(block_.size()) - frame_headroom;
    const int key = static_cast<int>(frame.key & 1);
    const int stream_type = frame.media == 2 ? STREAM_TYPE_H264 : STREAM_TYPE_AAC;
    if (packer_->write(block_.data(), packed_length, frame_headroom, static_cast<int>(frame.media), stream_type, key,
                       frame.pts_ms, 0, info) < 0) {
        return ZORV_WRITER_REFUSED;
    }
    // Packets of this very frame may have failed to reach the file; it is then left out of the
    // total.
    if (packer_->failed()) {
        return ZORV_WRITER_DISK_ERROR;
    }
    // Counts the caller's bytes only: inserted parameter sets and start codes are not included.
    payload_total_ += frame.length;
    return static_cast<zorv_word>(payload_total_);
}

}  // namespace zorv
