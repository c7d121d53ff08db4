/*
 * Builds timed audio and video frames for tests and inspects the files made from them. The three
 * frame producers append their video first, then their audio, and finish with a sort by decoding
 * time. A frame carries its media twice: `data` is the form handed to a writer, `mp4_sample` the
 * bytes a test expects to read back, so a change to one usually needs the matching change to the
 * other. A failed ffmpeg run throws, while the stream lookup and layout checks report a mismatch
 * as null, an empty string or 0.
 */
#include "zandrelle/files/tests/mp4_test_support.h"

#include <opencore-amrnb/interf_enc.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/ap4/ap4.h"
#include "tests/support/audio_signal.h"
#include "tests/support/byte_helpers.h"
#include "tests/support/media_peers.h"
#include "tests/support/peer_programs.h"

namespace zorv::files_test {

using namespace zorv::testing;

namespace {

// Works in 64 bits so that a negative tick count is subtracted from start_ms before narrowing:
// -1024 ticks at 12800 per second with start 1000 give 920. The division drops fractions, so 1024
// ticks at 44100 give 23 ms.
uint32_t to_ms(int64_t ticks, int64_t per_second, uint32_t start_ms) {
    return static_cast<uint32_t>(static_cast<int64_t>(start_ms) + ticks * 1000 / per_second);
}

// The sort must be stable: the producers append video before audio, so at equal decoding times the
// video frame stays first. Sorting by pts instead would break the decoding order of B-frames.
void sort_by_time(std::vector<test_frame>& frames) {
    std::stable_sort(frames.begin(), frames.end(),
                     [](const test_frame& a, const test_frame& b) { return a.dts_ms < b.dts_ms; });
}

}  // namespace

std::vector<test_frame> fixture_frames(uint32_t start_ms) {
    const av_fixture& f = fixture();
    std::vector<test_frame> frames;
    for (size_t i = 0; i < f.video_units.size(); ++i) {
        test_frame t;
        t.media = 2;
        // Packets supply the times and key flags, units the bytes, matched by index; at() throws
        // if there are fewer packets than units.
        const probe_packet& p = f.video_packets.at(i);
        t.key = p.key ? 1 : 0;
        // Packet times count 12800 ticks per second here, so a step of 512 ticks becomes 40 ms.
        t.pts_ms = to_ms(p.pts, 12800, start_ms);
        t.dts_ms = to_ms(p.dts, 12800, start_ms);
        for (const bytes& nal : f.video_units[i]) {
            const int type = nal.at(0) & 0x1F;
            if (type == 7 || type == 8 || type == 9) {
                continue;
            }
            // Units with an even index get a leading zero, which turns the 3-byte start code below
            // into the 4-byte form; both forms therefore occur in one run.
            if (i % 2 == 0) {
                t.data.push_back(0);
            }
            t.data.insert(t.data.end(), {0, 0, 1});
            t.data.insert(t.data.end(), nal.begin(), nal.end());
        }
        t.mp4_sample = to_mp4_sample(f.video_units[i]);
        frames.push_back(std::move(t));
    }
    for (size_t i = 0; i < f.adts_frames.size(); ++i) {
        test_frame t;
        t.media = 1;
        // The audio frames made here keep key at 0, unlike those of the other two producers, which
        // set it to 1.
        t.pts_ms = t.dts_ms = to_ms(f.audio_packets.at(i).dts, f.sample_rate, start_ms);
        t.data = f.adts_frames[i];
        // The header length is taken from the frame itself, and only the raw AAC payload behind it
        // is expected in the sample.
        t.mp4_sample.assign(t.data.begin() + static_cast<long>(adts_header_size(t.data)), t.data.end());
        frames.push_back(std::move(t));
    }
    sort_by_time(frames);
    return frames;
}

std::vector<test_frame> h263_amr_frames(int video_frames, int audio_frames, uint32_t start_ms) {
    temp_folder dir;
    const std::string h263 = dir.file("pattern.h263");
    std::string errors;
    if (run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=25", "-frames:v",
                     std::to_string(video_frames), "-c:v", "h263", "-g", "12", "-f", "h263", h263},
                    nullptr, &errors) != 0) {
        throw std::runtime_error("ffmpeg h263: " + errors);
    }
    const bytes stream = read_file(h263);
    // Pictures begin at the byte-aligned picture start code 0000 0000 0000 0000 1000 00.
    std::vector<size_t> starts;
    // The start code is 22 bits long, so the mask leaves out the low two bits of the third byte,
    // which belong to the next field: 0x80 to 0x83 all match.
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && (stream[i + 2] & 0xFC) == 0x80) {
            starts.push_back(i);
        }
    }
    // The stream's end serves as a last boundary, so the final picture also has an end. Without
    // any start code it is the sole entry and the loop makes no frames.
    starts.push_back(stream.size());
    std::vector<test_frame> frames;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        test_frame t;
        t.media = 2;
        t.data.assign(stream.begin() + static_cast<long>(starts[k]), stream.begin() + static_cast<long>(starts[k + 1]));
        // Picture coding type: bit 9 of PTYPE, the 27th bit after the start code's first byte.
        t.key = (t.data.size() > 4 && (t.data[4] & 0x02) == 0) ? 1 : 0;
        // 25 pictures per second are 40 ms apart: with start 1000, picture 3 gets 1120. Decoding
        // and presentation times are equal as nothing is reordered.
        t.pts_ms = t.dts_ms = start_ms + static_cast<uint32_t>(k) * 40;
        t.mp4_sample = t.data;
        frames.push_back(std::move(t));
    }

    // One AMR-NB frame covers 160 samples, 20 ms at 8000 Hz, so 100 frames need 16000 samples.
    const std::vector<int16_t> pcm = make_sine(8000, 1, static_cast<size_t>(audio_frames) * 160, {440.0}, {0.5});
    const std::vector<bytes> amr = amr_nb_frames(pcm, MR122);
    for (size_t k = 0; k < amr.size(); ++k) {
        test_frame t;
        t.media = 1;
        t.key = 1;
        t.pts_ms = t.dts_ms = start_ms + static_cast<uint32_t>(k) * 20;
        t.data = amr[k];
        t.mp4_sample = t.data;
        frames.push_back(std::move(t));
    }
    sort_by_time(frames);
    return frames;
}

// The bitrate is a fixed figure; the other fields are copied from the fixture.
stream_info fixture_info() {
    const av_fixture& f = fixture();
    stream_info info;
    info.sps = f.sps;
    info.pps = f.pps;
    info.width = f.width;
    info.height = f.height;
    info.sample_rate = f.sample_rate;
    info.channels = f.channels;
    info.audio_bitrate = 96000;
    return info;
}

// Leaves source.mp4 in the caller's folder, and a second call with the same folder overwrites it.
// `info` must not be null, and width and height must be even for yuv420p.
std::vector<test_frame> ffmpeg_frames(const temp_folder& folder, int seconds, int width, int height, uint32_t start_ms,
                                      stream_info* info) {
    const std::string path = folder.file("source.mp4");
    std::string errors;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // The explicit bframes=2 is needed because the ultrafast preset turns B-frames off, and
    // without them no frame would have differing pts and dts.
    if (run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds),
                     "-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "bframes=2:keyint=50", "-pix_fmt",
                     "yuv420p", "-c:a", "aac", "-b:a", "96k", "-ac", "2", path},
                    nullptr, &errors) != 0) {
        throw std::runtime_error("ffmpeg: " + errors);
    }
    // The stream is reference counted. The inner block destroys the AP4_File reading from it
    // before Release gives up this reference.
    auto* stream = new AP4_FileByteStream(path.c_str(), AP4_FileByteStream::STREAM_MODE_READ);
    std::vector<test_frame> frames;
    {
        AP4_File file(*stream);
        AP4_Track* video = file.GetMovie()->GetTrack(AP4_Track::TYPE_VIDEO);
        AP4_Track* audio = file.GetMovie()->GetTrack(AP4_Track::TYPE_AUDIO);
        auto* avc = dynamic_cast<AP4_AvcSampleDescription*>(video->GetSampleDescription(0));
        auto* aac = dynamic_cast<AP4_MpegAudioSampleDescription*>(audio->GetSampleDescription(0));
        const AP4_DataBuffer& sps = avc->GetSequenceParameters().at(0);
        const AP4_DataBuffer& pps = avc->GetPictureParameters().at(0);
        info->sps.assign(sps.GetData(), sps.GetData() + sps.GetDataSize());
        info->pps.assign(pps.GetData(), pps.GetData() + pps.GetDataSize());
        info->width = width;
        info->height = height;
        info->sample_rate = static_cast<int>(aac->GetSampleRate());
        info->channels = aac->GetChannelCount();
        info->audio_bitrate = 96000;
        // MP4 samples hold bare AAC, so the track's decoder configuration is kept to rebuild an
        // ADTS header for each frame.
        const bytes config(aac->GetDecoderInfo().GetData(), aac->GetDecoderInfo().GetData() + aac->GetDecoderInfo().GetDataSize());
        const int64_t vscale = video->GetMediaTimeScale();
        for (AP4_Ordinal i = 0; i < video->GetSampleCount(); ++i) {
            AP4_Sample s;
            AP4_DataBuffer data;
            video->ReadSample(i, s, data);
            test_frame t;
            t.media = 2;
            t.key = s.IsSync() ? 1 : 0;
            t.dts_ms = start_ms + static_cast<uint32_t>(static_cast<int64_t>(s.GetDts()) * 1000 / vscale);
            t.pts_ms = start_ms + static_cast<uint32_t>(static_cast<int64_t>(s.GetCts()) * 1000 / vscale);
            const uint8_t* p = data.GetData();
            size_t at = 0;
            while (at + 4 <= data.GetDataSize()) {
                // Units lie behind 4-byte big-endian lengths: 00 00 01 02 means 258 bytes, so the
                // next length starts 262 bytes further on.
                const size_t n = (size_t{p[at]} << 24) | (size_t{p[at + 1]} << 16) | (size_t{p[at + 2]} << 8) | p[at + 3];
                const int type = p[at + 4] & 0x1F;
                // A dropped unit is left out of both forms, which keeps them describing the same
                // units. The kept ones retain their length prefix in mp4_sample and get a start
                // code in data.
                if (type != 7 && type != 8 && type != 9) {
                    t.data.insert(t.data.end(), {0, 0, 0, 1});
                    t.data.insert(t.data.end(), p + at + 4, p + at + 4 + n);
                    t.mp4_sample.insert(t.mp4_sample.end(), p + at, p + at + 4 + n);
                }
                at += 4 + n;
            }
            frames.push_back(std::move(t));
        }
        const int64_t ascale = audio->GetMediaTimeScale();
        for (AP4_Ordinal i = 0; i < audio->GetSampleCount(); ++i) {
            AP4_Sample s;
            AP4_DataBuffer data;
            audio->ReadSample(i, s, data);
            test_frame t;
            t.media = 1;
            t.key = 1;
            t.pts_ms = t.dts_ms = start_ms + static_cast<uint32_t>(static_cast<int64_t>(s.GetDts()) * 1000 / ascale);
            t.data = adts_header(config, data.GetDataSize());
            t.data.insert(t.data.end(), data.GetData(), data.GetData() + data.GetDataSize());
            t.mp4_sample.assign(data.GetData(), data.GetData() + data.GetDataSize());
            frames.push_back(std::move(t));
        }
    }
    stream->Release();
    sort_by_time(frames);
    return frames;
}

// Without -count_packets ffprobe gives no nb_read_packets and `frames` would be 0. Fields a stream
// lacks also read as 0 or empty, such as the width of an audio stream.
std::vector<probed_stream> probe_streams(const std::string& path) {
    const Json::Value v = ffprobe_json({"-count_packets", "-show_streams"}, path);
    std::vector<probed_stream> out;
    for (const Json::Value& s : v["streams"]) {
        probed_stream p;
        p.codec = s["codec_name"].asString();
        p.handler = s["tags"]["handler_name"].asString();
        p.width = s["width"].asInt();
        p.height = s["height"].asInt();
        p.sample_rate = std::atoi(s["sample_rate"].asString().c_str());
        p.channels = s["channels"].asInt();
        p.frames = std::atoll(s["nb_read_packets"].asString().c_str());
        p.duration = std::atof(s["duration"].asString().c_str());
        p.rate = s["r_frame_rate"].asString();
        out.push_back(p);
    }
    return out;
}

// Returns the first match as a pointer into `streams`, valid only while that vector lives
// unchanged; null if no stream has the codec.
const probed_stream* find_stream(const std::vector<probed_stream>& streams, const std::string& codec) {
    for (const probed_stream& s : streams) {
        if (s.codec == codec) {
            return &s;
        }
    }
    return nullptr;
}

std::string major_brand(const std::string& path) {
    const bytes b = read_file(path);
    if (b.size() < 12) {
        return "";
    }
    return std::string(b.begin() + 8, b.begin() + 12);
}

namespace {

// A box starts with a 4-byte size and a 4-byte type. True also means that both lie within the
// file, so the size can then be read.
bool box_type_at(const bytes& b, size_t at, const char* type) {
    return at + 8 <= b.size() && std::equal(type, type + 4, b.begin() + static_cast<long>(at) + 4);
}

}  // namespace

// Example: a 32-byte ftyp puts moov at 32; with size 15988 its children start at 40 and must end
// at 16020, where mdat begins, and the result is 15988.
uint64_t filled_room(const bytes& file) {
    if (!box_type_at(file, 0, "ftyp")) {
        return 0;
    }
    const uint64_t moov = read_be(file, 0, 4);
    if (!box_type_at(file, moov, "moov")) {
        return 0;
    }
    const uint64_t end = moov + read_be(file, moov, 4);
    uint64_t at = moov + 8;
    uint64_t last = 0;
    while (at + 8 <= end) {
        const uint64_t size = read_be(file, at, 4);
        // A size below the 8-byte header cannot be stepped over; 0 would keep the loop in place
        // forever.
        if (size < 8) {
            return 0;
        }
        last = at;
        at += size;
    }
    // `at` differs from `end` when the last child overruns moov or leaves a few stray bytes too
    // short for a header.
    if (at != end || last == 0 || !box_type_at(file, last, "skip") || !box_type_at(file, end, "mdat")) {
        return 0;
    }
    return end - moov;
}

}  // namespace zorv::files_test
