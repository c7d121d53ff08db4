/*
 * Turns H.264, AAC and ffprobe output into pieces that tests can compare, and builds one shared
 * set of sample media from them. The first call of fixture() runs make_fixture(), where ffmpeg
 * encodes an MP4 and two stream copies take its video out as Annex B and its audio as ADTS. The
 * splitters cut those files into access units and frames, from which the parameter sets and the
 * audio config are then taken. Packet times come from ffprobe reading the MP4 itself, so they
 * belong to the same encoded frames. A failed program or a broken ADTS stream ends in an
 * exception.
 */
#include "tests/support/av_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zorv::testing {

bytes hex_dump_bytes(const std::string& dump) {
    bytes out;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        // A line without ": " carries no bytes and is skipped. The hex ends at the first double
        // space, which keeps the text column out: in "00000000: 0164 000d  .d.." the colon is at 8
        // and the gap at 19, so 9 characters from position 10 are taken and give 01 64 00 0d.
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        const size_t end = line.find("  ", colon + 2);
        const std::string hex = line.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2);
        std::string digits;
        for (char c : hex) {
            if (c != ' ') {
                digits += c;
            }
        }
        // A lone last digit is dropped, and a pair that does not start with a hex digit makes
        // std::stoi throw.
        for (size_t i = 0; i + 1 < digits.size(); i += 2) {
            out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
    }
    return out;
}

std::vector<probe_packet> probe_packets(const std::string& path, const char* stream_selector) {
    const Json::Value probe = ffprobe_json(
        {"-ignore_editlist", "1", "-select_streams", stream_selector, "-show_entries", "packet=pts,dts,size,pos,flags"},
        path);
    std::vector<probe_packet> packets;
    for (const Json::Value& p : probe["packets"]) {
        probe_packet packet;
        packet.pts = p["pts"].asInt64();
        packet.dts = p["dts"].asInt64();
        packet.size = std::stoll(p["size"].asString());
        // The position is -1 when ffprobe gives none, which keeps it apart from offset 0.
        packet.pos = p["pos"].isString() && p["pos"].asString() != "N/A" ? std::stoll(p["pos"].asString()) : -1;
        packet.key = p["flags"].asString().find('K') != std::string::npos;
        packets.push_back(packet);
    }
    return packets;
}

std::vector<hashed_packet> probe_packets_hashed(const std::string& path, const char* stream_selector) {
    const Json::Value probe =
        ffprobe_json({"-ignore_editlist", "1", "-select_streams", stream_selector, "-show_data_hash", "MD5",
                      "-show_entries", "packet=pts_time,dts_time,size,flags,data_hash"},
                     path);
    // Rounds to the nearest millisecond instead of cutting: "0.069660" gives 70, not 69. A missing
    // time gives -1.
    const auto ms = [](const Json::Value& time) {
        return time.isString() ? static_cast<int64_t>(std::llround(std::stod(time.asString()) * 1000)) : int64_t{-1};
    };
    std::vector<hashed_packet> packets;
    for (const Json::Value& p : probe["packets"]) {
        hashed_packet packet;
        packet.pts_ms = ms(p["pts_time"]);
        // A packet without a decoding time is taken to be decoded when it is shown.
        packet.dts_ms = p["dts_time"].isString() ? ms(p["dts_time"]) : packet.pts_ms;
        packet.size = std::stoll(p["size"].asString());
        packet.key = p["flags"].asString().find('K') != std::string::npos;
        packet.hash = p["data_hash"].asString();
        packets.push_back(packet);
    }
    return packets;
}

// Scans for 00 00 01 and closes the open unit at each new start code. From 00 00 00 01 67 AA 00 00
// 01 68 it finds codes at 1 and 6 and returns 67 AA and 68. Bytes before the first code are
// dropped, and two codes in a row give an empty unit, which group_access_units() skips.
std::vector<bytes> split_nal_units(const bytes& stream) {
    std::vector<bytes> units;
    size_t i = 0;
    size_t start = std::string::npos;
    while (i + 3 <= stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && stream[end - 1] == 0) {
                    --end;  // the zero byte of a 4-byte start code, trailing zeros
                }
                units.emplace_back(stream.begin() + static_cast<long>(start), stream.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit runs to the end of the stream and keeps any zeros there.
    if (start != std::string::npos && start < stream.size()) {
        units.emplace_back(stream.begin() + static_cast<long>(start), stream.end());
    }
    return units;
}

std::vector<nal_unit> nal_unit_positions(const uint8_t* data, size_t size) {
    std::vector<nal_unit> units;
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            nal_unit u;
            // A zero just before 00 00 01 belongs to the start code, so 00 00 00 01 67 gives
            // position 0, code length 4 and type 7.
            const bool four = i > 0 && data[i - 1] == 0;
            u.position = four ? i - 1 : i;
            u.code_length = four ? 4 : 3;
            u.type = i + 3 < size ? data[i + 3] & 0x1F : -1;
            // A unit's length is known only once the next one is found. The units therefore lie
            // end to end, and extra zeros between them count towards the earlier one.
            if (!units.empty()) {
                units.back().length = u.position - units.back().position;
            }
            units.push_back(u);
            i += 2;
        }
    }
    if (!units.empty()) {
        units.back().length = size - units.back().position;
    }
    return units;
}

std::vector<std::vector<bytes>> group_access_units(const std::vector<bytes>& nal_units) {
    std::vector<std::vector<bytes>> access_units;
    bool previous_was_slice = false;
    for (const bytes& nal : nal_units) {
        if (nal.empty()) {
            continue;
        }
        const int type = nal[0] & 0x1F;
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice directly follows the one-byte NAL header as an Exp-Golomb number, in
        // which 0 is the single bit 1. The top bit of the second byte is therefore enough to tell.
        const bool first_mb_zero = slice && nal.size() > 1 && (nal[1] & 0x80) != 0;
        bool starts = access_units.empty();
        // Only the first of these after a slice opens a unit. In the type order 9 7 8 6 5 9 1 the
        // second 9 starts the second unit, while 7, 8, 6 and 5 stay with the first 9.
        if (previous_was_slice && (type == 9 || type == 7 || type == 8 || type == 6)) {
            starts = true;
        }
        if (previous_was_slice && first_mb_zero) {
            starts = true;
        }
        if (starts) {
            access_units.emplace_back();
        }
        access_units.back().push_back(nal);
        previous_was_slice = slice;
    }
    return access_units;
}

std::vector<bytes> split_adts_frames(const bytes& stream) {
    std::vector<bytes> frames;
    size_t i = 0;
    while (i + 7 <= stream.size()) {
        if (stream[i] != 0xFF || (stream[i + 1] & 0xF0) != 0xF0) {
            throw std::runtime_error("ADTS sync lost");
        }
        // The 13-bit frame length, header included, is spread over three bytes: 80 2E 7F gives 0 +
        // 368 + 3 = 371.
        const size_t length = ((stream[i + 3] & 0x03u) << 11) | (stream[i + 4] << 3) | (stream[i + 5] >> 5);
        // A length below the header size is refused, which also means that each pass moves i
        // forward.
        if (length < 7 || i + length > stream.size()) {
            throw std::runtime_error("ADTS frame cut");
        }
        frames.emplace_back(stream.begin() + static_cast<long>(i), stream.begin() + static_cast<long>(i + length));
        i += length;
    }
    return frames;
}

size_t adts_header_size(const bytes& frame) { return (frame[1] & 0x01) != 0 ? 7 : 9; }

bytes adts_header(const bytes& audio_specific_config, size_t payload) {
    // The config holds 5 bits of object type, 4 of rate index and 4 of channels: 12 10 gives 2, 4
    // and 2. A config shorter than two bytes throws from at().
    const int object_type = audio_specific_config.at(0) >> 3;
    const int index = ((audio_specific_config.at(0) & 7) << 1) | (audio_specific_config.at(1) >> 7);
    const int channels = (audio_specific_config.at(1) >> 3) & 15;
    // The length field has 13 bits, so the payload may be at most 8184 bytes.
    const size_t length = payload + 7;
    // With the config 12 10 and a payload of 364 the length is 371 and the header is FF F1 50 80
    // 2E 7F FC. The object type is stored less one, and the set bits of the last two bytes fill
    // the buffer fullness field, which marks a variable bit rate.
    return {0xFF,
            0xF1,
            static_cast<uint8_t>(((object_type - 1) << 6) | (index << 2) | (channels >> 2)),
            static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
            static_cast<uint8_t>(length >> 3),
            static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
            0xFC};
}

bytes to_mp4_sample(const std::vector<bytes>& unit) {
    bytes sample;
    for (const bytes& nal : unit) {
        // Each NAL unit must hold at least one byte, as those from group_access_units() do.
        const int type = nal[0] & 0x1F;
        if (type == 7 || type == 8 || type == 9) {
            continue;
        }
        const auto n = static_cast<uint32_t>(nal.size());
        sample.push_back(static_cast<uint8_t>(n >> 24));
        sample.push_back(static_cast<uint8_t>(n >> 16));
        sample.push_back(static_cast<uint8_t>(n >> 8));
        sample.push_back(static_cast<uint8_t>(n));
        sample.insert(sample.end(), nal.begin(), nal.end());
    }
    return sample;
}

namespace {

// Runs a program to its end and throws with its error output unless it exits with 0.
void must_run(const std::vector<std::string>& argv) {
    std::string errors;
    if (run_program(argv, nullptr, &errors) != 0) {
        throw std::runtime_error("failed: " + argv.at(0) + "\n" + errors);
    }
}

std::unique_ptr<av_fixture> make_fixture() {
    auto f = std::make_unique<av_fixture>();
    f->mp4 = f->dir.file("src.mp4");
    const std::string h264 = f->dir.file("v.h264");
    const std::string adts = f->dir.file("a.aac");
    // The B-frames make presentation and decoding times differ, so a test that mixes them up can
    // notice.
    must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f",
              "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "2", "-pix_fmt", "yuv420p", "-c:v",
              "libx264", "-g", "25", "-bf", "2", "-c:a", "aac", "-ac", "2", "-b:a", "96k", f->mp4});
    // The MP4 holds NAL units behind lengths; the filter puts start codes there, which
    // split_nal_units() needs.
    must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", f->mp4, "-map", "0:v", "-c", "copy", "-bsf:v",
              "h264_mp4toannexb", "-f", "h264", h264});
    must_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", f->mp4, "-map", "0:a", "-c", "copy", "-f", "adts", adts});

    f->video_units = group_access_units(split_nal_units(read_file(h264)));
    for (const auto& unit : f->video_units) {
        for (const bytes& nal : unit) {
            // Keeps the first SPS and PPS only; the units themselves still contain theirs.
            if ((nal[0] & 0x1F) == 7 && f->sps.empty()) {
                f->sps = nal;
            } else if ((nal[0] & 0x1F) == 8 && f->pps.empty()) {
                f->pps = nal;
            }
        }
    }
    f->adts_frames = split_adts_frames(read_file(adts));
    // AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) from the ADTS header: object type, rate index,
    // channel configuration.
    const bytes& first = f->adts_frames.at(0);
    // The reverse of adts_header(): header bytes 50 80 give object type 2, rate index 4 and 2
    // channels, packed as 12 10.
    const int object_type = ((first[2] >> 6) & 0x03) + 1;
    const int rate_index = (first[2] >> 2) & 0x0F;
    const int channel_config = ((first[2] & 0x01) << 2) | (first[3] >> 6);
    f->audio_config = {static_cast<uint8_t>((object_type << 3) | (rate_index >> 1)),
                       static_cast<uint8_t>(((rate_index & 1) << 7) | (channel_config << 3))};
    f->video_packets = probe_packets(f->mp4, "v");
    f->audio_packets = probe_packets(f->mp4, "a");
    return f;
}

}  // namespace

const av_fixture& fixture() {
    // Initialised once even when threads race for it. If make_fixture() throws, the next call
    // tries again.
    static const std::unique_ptr<av_fixture> instance = make_fixture();
    return *instance;
}

}  // namespace zorv::testing
