// What the packer benchmarks share: their streams, made once by ffmpeg (1280x720 H.264 at 25
// frames/s, 2.5 Mbit/s, a key frame every 3 s, as access units of NAL units; 44.1 kHz stereo AAC at
// 128 kbit/s as ADTS frames), and the memory output of their libavformat peers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/av_fixture.h"
#include "tests/support/peer_programs.h"

namespace bench {

struct h264_aac_streams {
    std::vector<std::vector<zorv::testing::bytes>> access_units;  // NAL units without start codes
    std::vector<zorv::testing::bytes> adts;                       // whole ADTS frames
};

inline h264_aac_streams make_h264_aac_streams(int seconds) {
    zorv::testing::temp_folder folder;
    const std::string video = folder.file("video.h264");
    const std::string audio = folder.file("audio.aac");
    const std::string duration = std::to_string(seconds);
    zorv::testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=1280x720:rate=25:duration=" + duration, "-c:v", "libx264", "-preset",
                                "ultrafast", "-b:v", "2500k", "-g", "75", "-f", "h264", video},
                               nullptr);
    zorv::testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=44100:duration=" + duration, "-ac", "2", "-c:a", "aac",
                                "-b:a", "128k", "-f", "adts", audio},
                               nullptr);
    h264_aac_streams out;
    out.access_units =
        zorv::testing::group_access_units(zorv::testing::split_nal_units(zorv::testing::read_file(video)));
    out.adts = zorv::testing::split_adts_frames(zorv::testing::read_file(audio));
    return out;
}

// The write callback of an AVIOContext into memory, for the libavformat peers: counts the bytes and
// copies each block once, as a writer into a send queue would.
struct memory_sink {
    size_t bytes = 0;
    std::vector<uint8_t> block;
    static int on_write(void* opaque, uint8_t* data, int length) {
        auto* s = static_cast<memory_sink*>(opaque);
        if (s->block.size() < static_cast<size_t>(length)) s->block.resize(static_cast<size_t>(length));
        std::memcpy(s->block.data(), data, static_cast<size_t>(length));
        s->bytes += static_cast<size_t>(length);
        return length;
    }
};

}  // namespace bench
