/*
 * Produces lists of frames, sends them through a tmf_streamio and collects them again, so that a
 * test can compare the list it wrote with the list it read. For real frames, ffmpeg writes an
 * elementary stream into the caller's folder and the makers cut that file into frames; synthetic
 * frames come from a seeded generator. The makers return either exactly the wanted number of
 * frames or an empty list. Stream 1 is audio and stream 2 video throughout, and interleave relies
 * on that order.
 */
#include "zandrelle/files/tests/tmf_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/av_fixture.h"

namespace zorv::testing {
namespace {

// True only on exit status 0. The last argument is the output file, which -y overwrites without a
// question, and -nostdin keeps ffmpeg off the test's input.
bool run_ffmpeg(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, nullptr) == 0;
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it must stay in sample_frame's namespace.
void PrintTo(const sample_frame& f, std::ostream* out) {
    *out << "{stream " << f.stream << ", key " << f.key << ", pts " << f.pts << ", dts " << f.dts << ", "
         << f.bytes.size() << " bytes}";
}

std::vector<sample_frame> make_h264_frames(const temp_folder& folder, int count, uint32_t first_ms) {
    const std::string path = folder.file("video.h264");
    // aud=1 puts a delimiter before each access unit, which the cutting below depends on.
    // bframes=0 keeps decoding order equal to display order, so one stamp can serve as both PTS
    // and DTS.
    if (!run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", std::to_string(count), "-c:v",
                     "libx264", "-x264-params", "aud=1:keyint=10:bframes=0", "-f", "h264", path})) {
        return {};
    }
    const std::vector<uint8_t> stream = read_file(path);
    const std::vector<nal_unit> units = nal_unit_positions(stream.data(), stream.size());
    std::vector<sample_frame> frames;
    for (size_t c = 0; c < units.size(); ++c) {
        if (units[c].type != 9) {
            continue;  // an access unit begins at its delimiter
        }
        sample_frame f;
        f.stream = 2;
        size_t end = stream.size();
        // The frame runs to the next delimiter or the end of the stream: delimiters at 0 and 900
        // in 1500 bytes give 0-900 and 900-1500. An IDR slice met on the way makes it a key frame.
        for (size_t d = c + 1; d < units.size(); ++d) {
            if (units[d].type == 9) {
                end = units[d].position;
                break;
            }
            if (units[d].type == 5) {
                f.key = 1;
            }
        }
        f.bytes.assign(stream.begin() + static_cast<long>(units[c].position), stream.begin() + static_cast<long>(end));
        f.pts = f.dts = first_ms + static_cast<uint32_t>(frames.size()) * 40;
        frames.push_back(std::move(f));
    }
    if (frames.size() != static_cast<size_t>(count)) {
        return {};
    }
    return frames;
}

std::vector<sample_frame> make_aac_frames(const temp_folder& folder, int count, uint32_t first_ms) {
    const std::string path = folder.file("audio.aac");
    // Four frames more than wanted are asked for as a margin; the loop below drops the surplus.
    const double seconds = (count + 4) * 1024.0 / 44100.0;
    if (!run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-ac",
                     "1", "-c:a", "aac", "-b:a", "64k", "-f", "adts", path})) {
        return {};
    }
    std::vector<bytes> adts;
    try {
        adts = split_adts_frames(read_file(path));
    } catch (const std::runtime_error&) {
        return {};  // sync lost or a frame cut
    }
    std::vector<sample_frame> frames;
    for (size_t i = 0; i < adts.size() && frames.size() < static_cast<size_t>(count); ++i) {
        sample_frame f;
        f.stream = 1;
        f.bytes = std::move(adts[i]);
        // Computed from the frame's number, not summed, so rounding never adds up: offsets 0, 23,
        // 46, 69 ms. dts keeps its default 0.
        f.pts = first_ms + static_cast<uint32_t>(frames.size() * 1024 * 1000 / 44100);
        frames.push_back(std::move(f));
    }
    if (frames.size() != static_cast<size_t>(count)) {
        return {};
    }
    return frames;
}

std::vector<sample_frame> interleave(const std::vector<sample_frame>& a, const std::vector<sample_frame>& b) {
    std::vector<sample_frame> all(a);
    all.insert(all.end(), b.begin(), b.end());
    // Being stable, the sort keeps the input order of frames that share both stamp and stream.
    std::stable_sort(all.begin(), all.end(), [](const sample_frame& x, const sample_frame& y) {
        return x.pts < y.pts || (x.pts == y.pts && x.stream < y.stream);
    });
    return all;
}

std::vector<uint8_t> synthetic_payload(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
        if (b == 'f') {
            b = 'g';  // no "frm " can form
        }
    }
    return bytes;
}

sample_frame synthetic_frame(int stream, uint32_t key, uint32_t pts, size_t size, uint32_t seed) {
    sample_frame f;
    f.stream = stream;
    f.key = key;
    f.pts = pts;
    f.dts = pts;
    f.bytes = synthetic_payload(size, seed);
    return f;
}

bool write_frames(tmf_streamio& io, const std::vector<sample_frame>& frames) {
    for (const auto& f : frames) {
        // Stops at the first negative result; the frames before it have already been written.
        if (io.write(f.stream, f.key, 0, f.pts, f.dts, f.bytes.data(), static_cast<unsigned>(f.bytes.size())) < 0) {
            return false;
        }
    }
    return true;
}

read_back read_all(const std::string& path, unsigned block, unsigned headroom, bool give_away) {
    read_back r;
    tmf_streamio io(0);
    r.open_result = io.open(path.c_str(), block);
    // After a failed open, last_result is still 0 and the lists are empty, so check open_result
    // first.
    if (r.open_result != tmf_open_done) {
        return r;
    }
    r.unfinished = io.unfinished();
    for (;;) {
        tmf_frame_header h;
        void* block_data = nullptr;
        const int result = io.read(&h, &block_data, headroom, give_away);
        // The end of the file and a read error both stop the loop; last_result tells them apart.
        if (result != tmf_read_frame) {
            r.last_result = result;
            break;
        }
        sample_frame f;
        f.stream = h.stream;
        f.key = h.key;
        f.pts = h.pts;
        f.dts = h.dts;
        // The payload begins `headroom` bytes into the block.
        const auto* p = static_cast<const uint8_t*>(block_data) + headroom;
        f.bytes.assign(p, p + h.payload_length());
        r.frames.push_back(std::move(f));
        r.positions.push_back(h.position);
        // With give_away the block belongs to this caller, who frees it after copying the payload
        // out.
        if (give_away) {
            std::free(block_data);
        }
    }
    return r;
}

const byte_buffer* find_item(const header_item_list& items, int type) {
    for (const auto& item : items) {
        // With duplicates, the first item of the type wins.
        if (item->tag == type) {
            return item.get();
        }
    }
    return nullptr;
}

std::vector<uint8_t> item_bytes(const header_item_list& items, int type) {
    const byte_buffer* item = find_item(items, type);
    // A missing item and one without data both give an empty vector; use find_item to tell them
    // apart.
    return item == nullptr || item->data == nullptr ? std::vector<uint8_t>{}
                                                    : std::vector<uint8_t>(item->data, item->data + item->length);
}

}  // namespace zorv::testing
