#include "zandrelle/files/mp4_writer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <functional>
#include <utility>

#include "platform/ap4/ap4.h"
#include "platform/clock/clock.h"
#include "zandrelle/base/byte_sink.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/files/amr_h263_descriptions.h"
#include "zorv.h"

namespace zorv {
namespace {

constexpr int64_t jump_limit_ms = 3000;  // a stamp further than this from the last one is a jump
constexpr int64_t audio_jump_step_ms = 20;
constexpr int64_t video_jump_step_ms = 40;
constexpr unsigned min_aac_frame = 8;
constexpr unsigned min_h264_frame = 5;
constexpr uint32_t mdat_header_bytes = 8;
constexpr uint32_t large_mdat_header_bytes = 16;
constexpr uint32_t box_header_bytes = 8;
// Beyond this the expected counts are not believed: the moov box then follows the media.
constexpr uint64_t max_reserved_room = 256u << 20;
constexpr uint32_t shift_spread_samples = 16;  // the start difference is spread over this many samples
// A chunk being collected is written early rather than grow past this; a sample of at least
// direct_sample_bytes is written at once as a chunk of its own. So a medium holds a few MiB at most,
// whatever the size of its frames.
constexpr size_t chunk_byte_limit = 8u << 20;
constexpr size_t direct_sample_bytes = 4u << 20;

// "damr" payload (3GPP TS 26.244 6.7): vendor "    ", decoder version 0, mode set 0x00FF, mode change
// period 0, one frame per sample.
constexpr uint8_t damr_payload[9] = {0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0xFF, 0x00, 0x01};

struct brands {
    uint32_t major;
    uint32_t minor;
    std::vector<uint32_t> compatible;
};

brands brands_for(int target_type) {
    const uint32_t isom = AP4_ATOM_TYPE('i', 's', 'o', 'm');
    const uint32_t avc1 = AP4_ATOM_TYPE('a', 'v', 'c', '1');
    const uint32_t mp41 = AP4_ATOM_TYPE('m', 'p', '4', '1');
    if (target_type == mp4_target_3gp) {
        const uint32_t gs6 = AP4_ATOM_TYPE('3', 'g', 's', '6');
        return {gs6, 0, {gs6, AP4_ATOM_TYPE('3', 'g', 'p', '6'), avc1, isom}};
    }
    if (target_type == mp4_target_f4v) {
        return {isom, 0, {isom, mp41, avc1}};
    }
    return {isom, 512, {isom, AP4_ATOM_TYPE('i', 's', 'o', '2'), avc1, mp41}};
}

std::vector<uint8_t> serialise(const AP4_Atom& atom) {
    AP4_MemoryByteStream stream;
    if (AP4_FAILED(atom.Write(stream))) {
        return {};
    }
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetDataSize());
}

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// The 2-byte AudioSpecificConfig of AAC LC for a rate and channel count; a rate without a
// sampling-frequency index is written with index 0.
std::vector<uint8_t> aac_lc_config(int samplerate, int channels) {
    constexpr int aac_lc = 2;
    const int index = aac_frequency_index(samplerate);
    std::vector<uint8_t> config(2);
    aac_audio_specific_config(aac_lc, index >= 0 ? index : 0, channels, config.data());
    return config;
}

// A box header (8 bytes, 16 for a 64-bit size) written at the output's position.
bool write_box_header(mp4_output& out, AP4_Atom::Type type, uint64_t size, bool large = false) {
    AP4_UI08 header[16];
    const AP4_Size n = AP4_FormatAtomHeader(header, type, size, large);
    return out.bytes(header, n);
}

AP4_DataBuffer data_buffer(const std::vector<uint8_t>& v) { return AP4_DataBuffer(v.data(), static_cast<AP4_Size>(v.size())); }

using shift_spread = mp4_start_spread;

shift_spread spread_for(uint64_t shift) {
    shift_spread s;
    s.shift = shift;
    s.step = shift < shift_spread_samples ? shift : shift / shift_spread_samples;
    return s;
}

// The records of one medium and where its chunks end.
struct track_records {
    const std::vector<mp4_sample_entry>& samples;
    const std::vector<uint32_t>& chunk_sizes;  // samples of each chunk, in order
};

// Adds the records to a new table, chunk by chunk: DTS shifted towards `shift` over the first
// samples, kept strictly rising. Returns the samples added; *duration gets the table's length in
// its units.
uint32_t add_samples(AP4_SyntheticSampleTable& table, AP4_ByteStream& no_data, const track_records& records,
                     shift_spread spread, uint64_t dts_scale_num, uint64_t dts_scale_den, const char* name,
                     uint64_t* duration) {
    uint64_t remaining = spread.shift;
    uint64_t previous = 0;
    uint32_t added = 0;
    uint64_t first = 0;
    size_t chunk = 0;
    size_t chunk_end = records.chunk_sizes.empty() ? 0 : records.chunk_sizes[0];
    for (size_t i = 0; i < records.samples.size(); ++i) {
        if (i == chunk_end && chunk + 1 < records.chunk_sizes.size()) {
            table.EndChunk();
            chunk_end += records.chunk_sizes[++chunk];
        }
        const mp4_sample_entry& r = records.samples[i];
        uint64_t dts = r.dts * dts_scale_num / dts_scale_den + (spread.shift - remaining);
        if (remaining > 0) {
            remaining = remaining > spread.step ? remaining - spread.step : 0;
            if (remaining < spread.step) {
                remaining = 0;
            }
        }
        if (added > 0 && dts <= previous) {
            dts = previous + 1;
        }
        const auto cts = static_cast<uint32_t>(uint64_t{r.composition_offset} * dts_scale_num / dts_scale_den);
        const AP4_Result result = table.AddSample(no_data, 0, r.size, 0, 0, dts, cts, r.sync);
        if (AP4_FAILED(result)) {
            trace::line(trace::detail, "mp4::%s_AddSample[%zu] Fail, hr=%d, dts=%" PRIu64 "/%" PRIu64, name, i, result,
                        dts, dts);
            continue;
        }
        if (added == 0) {
            first = dts;
        }
        previous = dts;
        ++added;
    }
    *duration = 0;
    if (added > 0) {
        AP4_Sample last;
        if (AP4_SUCCEEDED(table.GetSample(added - 1, last))) {
            *duration = last.GetDts() + last.GetDuration() - first;
        }
    }
    return added;
}

// Puts the file positions of the chunks into the track's chunk-offset box, a co64 box in the place
// of the stco box when a chunk lies beyond 4 GiB.
void patch_chunk_offsets(AP4_Track& track, const std::vector<uint64_t>& offsets, uint64_t head_size, const char* name) {
    auto* stbl = dynamic_cast<AP4_ContainerAtom*>(track.GetTrakAtom()->FindChild("mdia/minf/stbl"));
    auto* stco = stbl != nullptr ? dynamic_cast<AP4_StcoAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STCO)) : nullptr;
    if (stco == nullptr) {
        return;
    }
    trace::line(trace::detail, "%s_chunks =%u/%zu", name, stco->GetChunkCount(), offsets.size());
    if (stco->GetChunkCount() != offsets.size()) {
        return;
    }
    std::vector<uint64_t> absolute(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
        absolute[i] = offsets[i] + head_size;
    }
    if (!absolute.empty() && absolute.back() > 0xFFFFFFFFu) {
        const auto& children = stbl->GetChildren();
        const int position = static_cast<int>(std::find(children.begin(), children.end(), stco) - children.begin());
        stbl->RemoveChild(stco);
        stbl->AddChild(std::make_unique<AP4_Co64Atom>(std::move(absolute)), position);
        return;
    }
    for (size_t i = 0; i < absolute.size(); ++i) {
        stco->SetChunkOffset(static_cast<AP4_Ordinal>(i), static_cast<AP4_UI32>(absolute[i]));
    }
}

// Adds a track (if any) to the movie and patches its chunk offsets.
void add_track(AP4_Movie& movie, std::unique_ptr<AP4_Track> track, const std::vector<uint64_t>& offsets,
               uint64_t head_size, const char* name) {
    AP4_Track* added = track.get();
    if (added != nullptr && AP4_SUCCEEDED(movie.AddTrack(std::move(track)))) {
        patch_chunk_offsets(*added, offsets, head_size, name);
    }
}

}  // namespace

mp4_writer::mp4_writer() { reset(); }

mp4_writer::~mp4_writer() { close(); }

uint64_t mp4_writer::reserved_room(uint64_t v, uint64_t a) {
    return 5136 + 20 * v + 4 * (v / 10) + 16 * (v / samples_per_chunk) + 12 * a + 16 * (a / samples_per_chunk + 1);
}

void mp4_writer::on_state(int /*kind*/, int /*state*/, int /*value*/) {}

std::unique_ptr<mp4_output> mp4_writer::open_output(const std::string& path) { return mp4_file_output::create(path); }

void mp4_writer::reset() {
    out_.reset();
    created_ = false;
    failed_ = false;
    target_type = -1;
    video_codec = -1;
    audio_codec = -1;
    audio_timescale = -1;
    h263_profile = -1;
    h263_level = -1;
    movie_timescale = 1000;
    expected_video_frames = 0;
    expected_audio_frames = 0;
    write_position_ = 0;
    ftyp_size_ = 0;
    head_size_ = 0;
    start_tick_ = 0;
    audio_ = medium{};
    video_ = medium{};
    video_timer_ = 0;
}

void mp4_writer::setup(const char* path) {
    if (path == nullptr) {
        return;
    }
    reset();
    path_ = path;
    configured_ = true;
    frames_left_out_ = 0;
    stamp_outliers_ = 0;
    samples_refused_ = 0;
}

void mp4_writer::create() {
    created_ = true;
    if (path_.empty()) {
        return;
    }
    trace::block block(trace::detail, ("mp4::create file<" + path_ + "> {").c_str());
    out_ = open_output(path_);
    if (!out_) {
        trace::line(trace::detail, "create file fail");
        return;
    }
    const brands b = brands_for(target_type);
    const AP4_FtypAtom ftyp(b.major, b.minor, b.compatible.data(), static_cast<AP4_Cardinal>(b.compatible.size()));
    const std::vector<uint8_t> ftyp_bytes = serialise(ftyp);
    ftyp_size_ = static_cast<uint32_t>(ftyp_bytes.size());
    write_position_ = ftyp_size_;
    start_tick_ = platform::monotonic_ms();
    head_size_ = std::min(reserved_room(expected_video_frames, expected_audio_frames), max_reserved_room);
    trace::line(trace::detail, "samples =%u/%u", expected_video_frames, expected_audio_frames);
    trace::line(trace::detail, "headsize=%" PRIu64, head_size_);
    // The room reads as zeros until close; the mdat size stays 0 ("to the end of the file") until then.
    const bool ok = out_->bytes(ftyp_bytes.data(), ftyp_bytes.size()) && out_->seek(ftyp_size_ + head_size_) &&
                    write_box_header(*out_, AP4_ATOM_TYPE_MDAT, 0);
    if (!ok) {
        trace::line(trace::lifecycle, "mp4::write fail, r=0/%u", mdat_header_bytes);
        failed_ = true;
        return;
    }
    write_position_ += mdat_header_bytes;
}

void mp4_writer::write_frame(int media, int key, uint64_t pts, uint64_t dts, const uint8_t* data, unsigned length) {
    if (!configured_ || failed_) {
        return;
    }
    if (!created_) {
        create();
    }
    if (!out_ || failed_) {
        return;
    }
    const auto pts_ms = static_cast<uint32_t>(pts / 90);
    const auto dts_ms = static_cast<uint32_t>(dts / 90);
    if (data == nullptr) {
        length = 0;
    }
    if (media == 1) {
        write_audio(data, length, pts_ms);
    } else if (media == 2) {
        uint32_t composition_offset = pts_ms > dts_ms ? pts_ms - dts_ms : 0;
        if (distance(dts_ms, pts_ms) > jump_limit_ms) {
            // No picture is shown seconds apart from its decoding: one of the stamps is damaged.
            trace::line(trace::lifecycle, "!mp4::video_timer::OUTLIER: pts=%u, dts=%u", pts_ms, dts_ms);
            ++stamp_outliers_;
            composition_offset = 0;
        }
        write_video(data, length, dts_ms, composition_offset, key == 1);
    }
}

void mp4_writer::step_clock(medium& m, uint32_t t, int64_t jump_step, const char* name) {
    if (m.jumped && distance(t, m.before_jump.last_stamp) <= jump_limit_ms) {
        // Back beside the stamps before the jump: the frame that jumped was an outlier. It keeps its
        // step; the clock runs on from where it stood before it.
        trace::line(trace::lifecycle, "!mp4::%s_timer::OUTLIER: %" PRId64 "-->%" PRId64 "-->%u", name,
                    m.before_jump.last_stamp, m.last_stamp, t);
        ++stamp_outliers_;
        m.jumped = false;
        m.cs = m.before_jump.cs;
        m.ds = m.before_jump.ds;
        m.last_stamp = m.before_jump.last_stamp;
        if (t > m.last_stamp) {
            m.cs += t - m.last_stamp;
            m.last_stamp = t;
        }
        return;
    }
    m.jumped = false;
    if (m.last_stamp != 0 && distance(t, m.last_stamp) > jump_limit_ms) {
        if (m.frames == 2) {
            rebase_first_frame(m, t, jump_step, name);
            return;
        }
        m.before_jump = clock_state{m.cs, m.ds, m.last_stamp};
        m.jumped = true;
        m.ds += m.cs;
        trace::line(trace::detail, "!mp4::%s_timer::JUMP: %" PRId64 "-->%u, cs=%" PRId64 ", ds=%" PRId64, name,
                    m.last_stamp, t, m.cs, m.ds);
        m.cs = jump_step;
        m.last_stamp = t;
    } else if (t > m.last_stamp) {
        m.cs += t - m.last_stamp;
        m.last_stamp = t;
    }
}

// A medium's second stamp lies seconds away from its first: the first is the outlier (a medium
// does not jump right after it begins). The medium starts one step before the second stamp.
void mp4_writer::rebase_first_frame(medium& m, uint32_t t, int64_t jump_step, const char* name) {
    trace::line(trace::lifecycle, "!mp4::%s_timer::OUTLIER: first stamp %" PRId64 ", second %u", name, m.base_stamp, t);
    ++stamp_outliers_;
    m.base_stamp = static_cast<int64_t>(t) - jump_step;
    m.cs = jump_step;
    m.ds = 0;
    m.last_stamp = t;
    if (m.samples.size() == 1) {
        const bool audio = &m == &audio_;
        const int64_t start = std::max<int64_t>(m.base_stamp, 0);
        m.samples[0].dts = audio ? static_cast<uint64_t>(start) * static_cast<uint64_t>(audio_timescale) / 1000
                                 : static_cast<uint64_t>(start);
    }
}

void mp4_writer::write_audio(const uint8_t* data, unsigned length, uint32_t t) {
    medium& m = audio_;
    if (m.frames == 0) {
        m.base_stamp = m.last_stamp = t;
        trace::line(trace::detail, "mp4::audio_basestamp=%u", t);
        if (audio_timescale < 0) {
            audio_timescale = samplerate;
        }
        if (audio_timescale <= 0) {
            audio_timescale = 1000;  // no rate known: milliseconds keep the track readable
        }
    }
    ++m.frames;
    step_clock(m, t, audio_jump_step_ms, "audio");
    int64_t time = m.base_stamp + m.cs + m.ds;
    if (video_timer_ != 0 && distance(time, video_timer_) > jump_limit_ms) {
        // Take the video clock over so that the audio time equals the video time.
        m.cs = video_.cs;
        m.ds = video_.ds + video_.base_stamp - m.base_stamp;
        trace::line(trace::detail, "!mp4::audio_timer::REST: cs=%" PRId64 ", ds=%" PRId64, m.cs, m.ds);
        time = m.base_stamp + m.cs + m.ds;
    }

    const uint8_t* payload = data;
    unsigned size = length;
    if (audio_codec == STREAM_TYPE_AAC) {
        if (length < min_aac_frame) {
            return;  // a bare ADTS header at most: nothing to store
        }
        // The ADTS header goes (9 bytes when a CRC follows); a frame without one loses 7 bytes all the same.
        const unsigned adts = adts_header_length(data, length);
        const unsigned header = adts != 0 ? adts : unsigned{platform::adts_header_bytes};
        payload = data + header;
        size = length - header;
    } else if (audio_codec != STREAM_TYPE_AMR && audio_codec != stream_type_amr_wb) {
        leave_out("audio", length);
        return;
    }
    if (size == 0) {
        return;
    }
    mp4_sample_entry record;
    record.size = size;
    record.dts = static_cast<uint64_t>(std::max<int64_t>(time, 0)) * static_cast<uint64_t>(audio_timescale) / 1000;
    record.sync = true;  // every AAC and AMR frame decodes on its own
    if (size >= direct_sample_bytes) {
        write_direct_sample(m, record, [&](const direct_put& put) { return put(payload, size); });
        return;
    }
    if (!make_room(m, size)) {
        return;
    }
    m.chunk.insert(m.chunk.end(), payload, payload + size);
    end_sample(m, record);
}

void mp4_writer::leave_out(const char* name, unsigned length) {
    if (length == 0) {
        return;  // an empty frame holds nothing to lose
    }
    if (frames_left_out_ == 0) {
        trace::line(trace::lifecycle, "mp4::%s frame left out: no stored form for its codec, length=%u", name, length);
    }
    ++frames_left_out_;
}

void mp4_writer::append_h264(medium& m, const uint8_t* data, unsigned length) {
    if (!starts_with_start_code(data, length)) {
        // Not Annex B: one unit behind four bytes, which become its length.
        const size_t at = m.chunk.size();
        m.chunk.insert(m.chunk.end(), data, data + length);
        byte_sink(m.chunk.data() + at, 4).wb32(length - 4);
        return;
    }
    // Each NAL unit behind its own 4-byte length (ISO/IEC 14496-15 5.3.4.2).
    for_each_nal_unit(data, length, [&m](const uint8_t* unit, size_t n) {
        const size_t at = m.chunk.size();
        m.chunk.resize(at + 4);
        byte_sink(m.chunk.data() + at, 4).wb32(static_cast<uint32_t>(n));
        m.chunk.insert(m.chunk.end(), unit, unit + n);
        return true;
    });
}

// The same stored form as append_h264, written straight to the output.
bool mp4_writer::put_h264(const direct_put& put, const uint8_t* data, unsigned length) {
    uint8_t prefix[4];
    if (!starts_with_start_code(data, length)) {
        byte_sink(prefix, 4).wb32(length - 4);
        return put(prefix, 4) && put(data + 4, length - 4);
    }
    bool ok = true;
    for_each_nal_unit(data, length, [&](const uint8_t* unit, size_t n) {
        byte_sink(prefix, 4).wb32(static_cast<uint32_t>(n));
        ok = put(prefix, 4) && put(unit, n);
        return ok;
    });
    return ok;
}

void mp4_writer::write_video(const uint8_t* data, unsigned length, uint32_t t, uint32_t composition_offset, bool sync) {
    medium& m = video_;
    if (m.frames == 0) {
        m.base_stamp = m.last_stamp = t;
        trace::line(trace::detail, "mp4::video_basestamp=%u", t);
    }
    ++m.frames;
    step_clock(m, t, video_jump_step_ms, "video");
    video_timer_ = m.base_stamp + m.cs + m.ds;

    const bool h264 = video_codec == STREAM_TYPE_H264;
    if (h264 && length < min_h264_frame) {
        leave_out("video", length);
        return;
    }
    if (!h264 && video_codec != STREAM_TYPE_H263 && video_codec != STREAM_TYPE_MPEG4_VISUAL) {
        leave_out("video", length);
        return;
    }
    if (length == 0) {
        return;
    }
    mp4_sample_entry record;
    record.composition_offset = composition_offset;
    record.dts = static_cast<uint64_t>(video_timer_);
    record.sync = sync;
    if (length >= direct_sample_bytes) {
        write_direct_sample(m, record, [&](const direct_put& put) {
            return h264 ? put_h264(put, data, length) : put(data, length);
        });
        return;
    }
    if (!make_room(m, length)) {
        return;
    }
    const size_t before = m.chunk.size();
    if (h264) {
        append_h264(m, data, length);
    } else {
        m.chunk.insert(m.chunk.end(), data, data + length);
    }
    if (m.chunk.size() == before) {
        return;  // start codes only
    }
    record.size = static_cast<uint32_t>(m.chunk.size() - before);
    end_sample(m, record);
}

bool mp4_writer::make_room(medium& m, size_t sample_bytes) {
    if (m.chunk_samples > 0 && m.chunk.size() + sample_bytes > chunk_byte_limit) {
        return write_chunk(m);
    }
    return true;
}

bool mp4_writer::end_sample(medium& m, const mp4_sample_entry& record) {
    m.samples.push_back(record);
    if (++m.chunk_samples < samples_per_chunk) {
        return true;
    }
    return write_chunk(m);
}

void mp4_writer::write_direct_sample(medium& m, mp4_sample_entry record,
                                     const std::function<bool(const direct_put&)>& write_sample) {
    if (!write_chunk(m)) {
        return;
    }
    uint64_t written = 0;
    const direct_put put = [&](const void* bytes, size_t n) {
        const size_t done = out_->write(bytes, n);
        written += done;
        return done == n;
    };
    const bool ok = write_sample(put);
    if (!ok) {
        trace::line(trace::lifecycle, "mp4::write fail, r=%" PRIu64 "/sample", written);
        write_position_ += written;
        failed_ = true;
        return;
    }
    if (written == 0) {
        return;  // start codes only
    }
    record.size = static_cast<uint32_t>(written);
    m.chunk_offsets.push_back(write_position_);
    m.chunk_sizes.push_back(1);
    write_position_ += written;
    m.samples.push_back(record);
    m.chunk_first_record = m.samples.size();
}

bool mp4_writer::write_chunk(medium& m) {
    if (m.chunk_samples == 0) {
        return !failed_;
    }
    const size_t written = out_->write(m.chunk.data(), m.chunk.size());
    if (written != m.chunk.size()) {
        trace::line(trace::lifecycle, "mp4::write fail, r=%zu/%zu", written, m.chunk.size());
        // The chunk's samples are not in the file: they leave the tables. Bytes that did land stay
        // inside the mdat box, described by nothing.
        m.samples.resize(m.chunk_first_record);
        write_position_ += written;
        failed_ = true;
    } else {
        m.chunk_offsets.push_back(write_position_);
        m.chunk_sizes.push_back(m.chunk_samples);
        write_position_ += written;
    }
    m.chunk.clear();
    m.chunk_samples = 0;
    m.chunk_first_record = m.samples.size();
    return !failed_;
}

bool mp4_writer::place_moov(const std::vector<uint8_t>& moov) {
    const uint64_t data_bytes = write_position_ - ftyp_size_ - mdat_header_bytes;
    const bool large = mdat_header_bytes + data_bytes > 0xFFFFFFFFu;
    // A 16-byte mdat header takes its first 8 bytes from the end of the room.
    const uint64_t room = head_size_ - (large ? large_mdat_header_bytes - mdat_header_bytes : 0);
    const uint64_t m = moov.size();
    if (!moov.empty() && m + box_header_bytes <= room) {
        trace::line(trace::detail, "moovsize=%" PRIu64, m);
        trace::line(trace::detail, "skipsize=%" PRIu64, room - m);
        // The moov box covers the whole room; the skip box is its last child.
        return out_->seek(ftyp_size_) && out_->bytes(moov.data(), moov.size()) &&
               write_box_header(*out_, AP4_ATOM_TYPE_SKIP, room - m) && out_->seek(ftyp_size_) &&
               write_box_header(*out_, AP4_ATOM_TYPE_MOOV, room);
    }
    trace::line(trace::detail, "preassigned head_size too small, headsize=%" PRIu64 ", moovsize=%" PRIu64, head_size_, m);
    if (moov.empty()) {
        return false;
    }
    // The room becomes a free box and the moov box follows the media.
    return out_->seek(ftyp_size_) && write_box_header(*out_, AP4_ATOM_TYPE_FREE, room) &&
           out_->seek(write_position_ + head_size_) && out_->bytes(moov.data(), moov.size());
}

bool mp4_writer::write_mdat_size() {
    const uint64_t data_bytes = write_position_ - ftyp_size_ - mdat_header_bytes;
    trace::line(trace::detail, "ftypsize=%u", ftyp_size_);
    trace::line(trace::detail, "mdatsize=%" PRIu64, mdat_header_bytes + data_bytes);
    const uint64_t mdat_at = ftyp_size_ + head_size_;
    if (mdat_header_bytes + data_bytes <= 0xFFFFFFFFu) {
        return out_->seek(mdat_at) && write_box_header(*out_, AP4_ATOM_TYPE_MDAT, mdat_header_bytes + data_bytes);
    }
    const uint64_t large_at = mdat_at - (large_mdat_header_bytes - mdat_header_bytes);
    return out_->seek(large_at) && write_box_header(*out_, AP4_ATOM_TYPE_MDAT, large_mdat_header_bytes + data_bytes, true);
}

bool mp4_writer::close() {
    if (!created_ || !out_) {
        return false;
    }
    configured_ = false;
    created_ = false;
    on_state(2, 1, 0);
    bool complete = false;
    {
        trace::block block(trace::lifecycle, "mp4::close file {");
        complete = finish_file();
    }
    if (complete) {
        on_state(2, 2, 0);
    }
    reset();
    on_state(2, 0, 0);
    return complete;
}

bool mp4_writer::finish_file() {
    write_last_chunks();
    // A jump in the last stamp of a medium has no later stamp to confirm it.
    for (const medium* m : {&audio_, &video_}) {
        if (m->jumped) {
            trace::line(trace::lifecycle, "!mp4::timer::OUTLIER: last stamp %" PRId64, m->last_stamp);
            ++stamp_outliers_;
        }
    }
    trace::line(trace::detail, "interval=%" PRIu64, platform::monotonic_ms() - start_tick_);
    const bool has_audio = !audio_.samples.empty();
    const bool has_video = !video_.samples.empty();
    trace_durations(has_audio, has_video);
    const start_spreads spreads = has_audio && has_video ? start_alignment() : start_spreads{};
    const uint64_t movie_scale = movie_timescale > 0 ? static_cast<uint64_t>(movie_timescale) : 1000;

    // Every box, table and track has an owner from its making (a track its pointer here until the
    // movie takes it), so an allocation failing on the way frees what was built.
    AP4_ByteStreamReference no_data(new AP4_MemoryByteStream());
    // Timescale 0 takes the first track's; a movie without tracks keeps the movie timescale.
    AP4_Movie movie(has_audio || has_video ? 0 : static_cast<AP4_UI32>(movie_scale));
    std::unique_ptr<AP4_Track> video_track =
        has_video ? make_video_track(*no_data, spreads.video, movie_scale) : nullptr;
    std::unique_ptr<AP4_Track> audio_track = has_audio ? make_audio_track(*no_data, spreads.audio) : nullptr;
    no_data.reset();
    add_track(movie, std::move(video_track), video_.chunk_offsets, head_size_, "video");
    add_track(movie, std::move(audio_track), audio_.chunk_offsets, head_size_, "audio");

    const std::vector<uint8_t> moov = serialise(*movie.GetMoovAtom());
    bool ok = place_moov(moov);
    ok = write_mdat_size() && ok;
    const bool finished = out_->finish();
    out_.reset();
    return ok && finished && !failed_ && samples_refused_ == 0;
}

// The chunks still being collected; after a failure the samples of the chunks that were not
// written leave the tables.
void mp4_writer::write_last_chunks() {
    if (!failed_) {
        write_chunk(video_);
    }
    if (!failed_) {
        write_chunk(audio_);
    }
    video_.samples.resize(video_.chunk_first_record);
    audio_.samples.resize(audio_.chunk_first_record);
}

void mp4_writer::trace_durations(bool has_audio, bool has_video) const {
    if (has_audio) {
        trace::line(trace::lifecycle, "audio_duration=%" PRId64 ", stamp=%" PRId64 " --%" PRId64 ", scale=%d",
                    audio_.cs + audio_.ds, audio_.base_stamp, audio_.last_stamp, audio_timescale);
    }
    if (has_video) {
        trace::line(trace::lifecycle, "video_duration=%" PRId64 ", stamp=%" PRId64 " --%" PRId64, video_.cs + video_.ds,
                    video_.base_stamp, video_.last_stamp);
    }
}

// Start alignment: the later medium's first samples take up the difference.
mp4_writer::start_spreads mp4_writer::start_alignment() const {
    start_spreads spreads;
    uint64_t audio_shift = 0;
    uint64_t video_shift = 0;
    if (video_.base_stamp > audio_.base_stamp) {
        video_shift = static_cast<uint64_t>(video_.base_stamp - audio_.base_stamp);
    } else {
        audio_shift = static_cast<uint64_t>(audio_.base_stamp - video_.base_stamp);
    }
    trace::line(trace::detail, "audio_diffstamp=%" PRIu64, audio_shift);
    trace::line(trace::detail, "video_diffstamp=%" PRIu64, video_shift);
    if (audio_shift != 0) {
        spreads.audio = spread_for(audio_shift * static_cast<uint64_t>(audio_timescale) / 1000);
        trace::line(trace::detail, "audio_dtsappend=%" PRIu64, spreads.audio.shift);
        trace::line(trace::detail, "audio_diffunitl=%" PRIu64, spreads.audio.step);
    } else if (video_shift != 0) {
        spreads.video = spread_for(video_shift);
        trace::line(trace::detail, "video_diffunitl=%" PRIu64, spreads.video.step);
    }
    return spreads;
}

std::unique_ptr<AP4_SampleDescription> mp4_writer::avc_description() const {
    trace::line(trace::detail, "spsbuff=%zu", sps.size());
    trace::line(trace::detail, "ppsbuff=%zu", pps.size());
    std::vector<AP4_DataBuffer> sps_list;
    std::vector<AP4_DataBuffer> pps_list;
    if (!sps.empty()) {
        sps_list.push_back(data_buffer(sps));
    }
    if (!pps.empty()) {
        pps_list.push_back(data_buffer(pps));
    }
    // Profile, compatibility and level are SPS bytes 1 to 3.
    const bool header = sps.size() >= 4;
    return std::make_unique<AP4_AvcSampleDescription>(static_cast<AP4_UI16>(width), static_cast<AP4_UI16>(height), 24,
                                                      "avc1", 1, header ? sps[1] : 0, header ? sps[3] : 0,
                                                      header ? sps[2] : 0, 4, sps_list, pps_list);
}

std::unique_ptr<AP4_SampleDescription> mp4_writer::h263_description() const {
    const std::vector<uint8_t> payload{0x20, 0x20, 0x20, 0x20, 0x00,
                                       static_cast<uint8_t>(h263_level > 10 ? h263_level : 10),
                                       static_cast<uint8_t>(h263_profile > 0 ? h263_profile : 0)};
    const AP4_DataBuffer d263 = data_buffer(payload);
    return std::make_unique<AP4_S263VideoSampleDescription>(static_cast<AP4_UI16>(width),
                                                            static_cast<AP4_UI16>(height), "h263", &d263);
}

std::unique_ptr<AP4_SampleDescription> mp4_writer::mpeg4_video_description() const {
    trace::line(trace::detail, "mpeg4_config = %zu", video_config.size());
    const AP4_DataBuffer config = data_buffer(video_config);
    const auto rate = static_cast<AP4_UI32>(bitrate);
    return std::make_unique<AP4_MpegVideoSampleDescription>(0x20, static_cast<AP4_UI16>(width),
                                                            static_cast<AP4_UI16>(height), 24, nullptr, &config, 0,
                                                            rate, rate);
}

std::unique_ptr<AP4_SampleDescription> mp4_writer::aac_description() const {
    std::vector<uint8_t> config = audio_config;
    if (!config.empty()) {
        trace::line(trace::detail, "adecinfo=%zu", config.size());
    } else {
        config = aac_lc_config(samplerate, channels);
    }
    const AP4_DataBuffer info = data_buffer(config);
    const auto rate = static_cast<AP4_UI32>(bitrate);
    return std::make_unique<AP4_MpegAudioSampleDescription>(0x40, static_cast<AP4_UI32>(samplerate), 16,
                                                            static_cast<AP4_UI16>(channels), &info, 6144, rate, rate);
}

std::unique_ptr<AP4_SampleDescription> mp4_writer::amr_description() const {
    const AP4_DataBuffer damr(damr_payload, sizeof damr_payload);
    return std::make_unique<AP4_SAMRAudioSampleDescription>(audio_codec == STREAM_TYPE_AMR,
                                                            static_cast<AP4_UI32>(samplerate), 16,
                                                            static_cast<AP4_UI16>(channels), &damr);
}

std::unique_ptr<AP4_Track> mp4_writer::make_video_track(AP4_ByteStream& no_data, shift_spread spread,
                                                        uint64_t movie_scale) {
    auto table = std::make_unique<AP4_SyntheticSampleTable>(samples_per_chunk);
    if (video_codec == STREAM_TYPE_H264) {
        table->AddSampleDescription(avc_description());
    } else if (video_codec == STREAM_TYPE_H263) {
        table->AddSampleDescription(h263_description());
    } else {
        table->AddSampleDescription(mpeg4_video_description());
    }
    uint64_t duration = 0;
    const uint32_t added = add_samples(*table, no_data, {video_.samples, video_.chunk_sizes}, spread, movie_scale, 1000,
                                       "v", &duration);
    trace::line(trace::detail, "video_samples=%u", added);
    samples_refused_ += static_cast<uint32_t>(video_.samples.size() - added);
    const auto scale = static_cast<AP4_UI32>(movie_scale);
    return std::make_unique<AP4_Track>(AP4_Track::TYPE_VIDEO, std::move(table), 1, scale, duration, scale, duration,
                                       "eng", static_cast<AP4_UI32>(width) << 16, static_cast<AP4_UI32>(height) << 16);
}

std::unique_ptr<AP4_Track> mp4_writer::make_audio_track(AP4_ByteStream& no_data, shift_spread spread) {
    auto table = std::make_unique<AP4_SyntheticSampleTable>(samples_per_chunk);
    table->AddSampleDescription(audio_codec == STREAM_TYPE_AAC ? aac_description() : amr_description());
    uint64_t duration = 0;
    const uint32_t added = add_samples(*table, no_data, {audio_.samples, audio_.chunk_sizes}, spread, 1, 1, "a", &duration);
    trace::line(trace::detail, "audio_samples=%u", added);
    samples_refused_ += static_cast<uint32_t>(audio_.samples.size() - added);
    const auto scale = static_cast<AP4_UI32>(audio_timescale);
    return std::make_unique<AP4_Track>(AP4_Track::TYPE_AUDIO, std::move(table), 2, scale, duration, scale, duration,
                                       "eng", 0, 0);
}

}  // namespace zorv
