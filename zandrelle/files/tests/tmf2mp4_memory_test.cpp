// The memory a conversion takes for large frames: three H.264 access units of 64 MiB (the largest
// frame a recording holds), each a real picture behind a filler unit. The conversion runs in a
// process of its own (tmf2mp4_peak_memory), whose peak resident size must stay within two frames
// of what it held before.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/peer_programs.h"
#include "zandrelle/files/tests/tmf_recording.h"
#include "zandrelle/files/tmf_format.h"
#include "zorv.h"

namespace {

using namespace zorv::files_test;
using zorv::testing::temp_folder;

constexpr size_t frame_bytes = zorv::tmf_max_payload;

// The fixture's video frame, then a filler unit (type 12: 0xFF bytes and the stop bit) up to
// frame_bytes.
bytes large_frame(const test_frame& picture) {
    bytes frame = picture.data;
    frame.insert(frame.end(), {0, 0, 0, 1, 0x0C});
    frame.resize(frame_bytes - 1, 0xFF);
    frame.push_back(0x80);
    return frame;
}

TEST(Tmf2Mp4Memory, PeakStaysWithinTwoFrames) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps several bytes of shadow for every byte touched; the bound is "
                    "checked in the other builds";
#endif
    temp_folder dir;
    std::vector<test_frame> frames;
    for (const test_frame& f : fixture_frames(1000)) {
        if (f.media == 2 && frames.size() < 3) {
            frames.push_back(f);
            frames.back().data = large_frame(f);
        }
    }
    ASSERT_EQ(frames.size(), 3u);
    const std::string source = dir.file("large.tmf");
    const std::string target = dir.file("large.mp4");
    ASSERT_TRUE(write_recording(source, frames, fixture_info(), {false, true}));
    frames.clear();
    frames.shrink_to_fit();

    std::string output;
    ASSERT_EQ(zorv::testing::run_program({TMF2MP4_PEAK_MEMORY, source, target}, &output), 0) << output;
    int result = 1;
    long before_kib = 0;
    long peak_kib = 0;
    ASSERT_EQ(std::sscanf(output.c_str(), "result=%d before_kib=%ld peak_kib=%ld", &result, &before_kib, &peak_kib), 3)
        << output;
    EXPECT_EQ(result, ZORV_TMF2MP4_DONE);
    ASSERT_GT(before_kib, 0);
    const long frame_kib = static_cast<long>(frame_bytes / 1024);
    RecordProperty("peak_kib_above_start", std::to_string(peak_kib - before_kib));
    EXPECT_LE(peak_kib - before_kib, 2 * frame_kib) << "before " << before_kib << " KiB, peak " << peak_kib << " KiB";
    const std::vector<probed_stream> streams = probe_streams(target);
    const probed_stream* video = find_stream(streams, "h264");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->frames, 3);
}

}  // namespace
