// The program as a person uses it, on a display of the test's own, against real peers.
#include "program_e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using brelvantopc::testing::program_e2e;
using namespace std::chrono_literals;

// The harness's own eyes and hands: a window put up by an X client of the test's is found by its
// name at the place and in the colour it asked for.
TEST(ProgramHarness, FindsAWindowWhereTheServerShowsIt) {
    program_e2e e2e;
    ASSERT_EQ(e2e.problem(), "");
    zorv::testing::background_process probe({"env", "DISPLAY=" + e2e.display(), "xmessage", "-title", "e2e probe",
                                             "-geometry", "300x120+200+150", "-bg", "#2060a0", "-fg", "#2060a0",
                                             "-buttons", "", "probe"});
    const std::string window = e2e.wait_for_window({"--name", "^e2e probe$"}, 20s);
    ASSERT_FALSE(window.empty()) << probe.log();
    EXPECT_EQ(e2e.title(window), "e2e probe");
    const auto box = e2e.geometry(window);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->x, 200);
    EXPECT_EQ(box->y, 150);
    const auto shot = e2e.screenshot("probe");
    ASSERT_TRUE(shot.valid()) << shot.png;
    EXPECT_EQ(shot.width, 1280);
    EXPECT_EQ(shot.height, 800);
    EXPECT_EQ(shot.pixel(box->x + box->width / 2, box->y + box->height - 3), 0x2060a0u);
    EXPECT_NE(shot.pixel(box->x - 5, box->y - 5), 0x2060a0u) << "outside the window";
    EXPECT_TRUE(e2e.program_windows().empty()) << "no program runs";
}

// The recording checks tell the broadcast the tests expect from the faults they look for: a black
// picture, a silent or wrong sound, a short file.
TEST(ProgramHarness, RecordingChecksSeeBlackPicturesAndMissingTones) {
    struct row {
        const char* name;
        const char* video;
        const char* audio;
        bool black;
        bool tone;
    };
    const row rows[] = {
        {"test pattern and the tone", "testsrc2=size=320x180:rate=15", "sine=frequency=440:sample_rate=48000", false, true},
        {"black and silent", "color=black:size=320x180:rate=15", "anullsrc=r=48000:cl=mono", true, false},
        {"test pattern and another tone", "testsrc2=size=320x180:rate=15", "sine=frequency=1000:sample_rate=48000", false,
         false},
    };
    zorv::testing::temp_folder folder;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = folder.file(std::string(r.name) + ".mp4");
        std::string errors;
        ASSERT_EQ(zorv::testing::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", r.video, "-f", "lavfi", "-i",
                                              r.audio, "-t", "8", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                              "aac", path},
                                             nullptr, &errors),
                  0)
            << errors;
        const auto report = brelvantopc::testing::examine_recording(path);
        EXPECT_EQ(report.videoCodec, "h264");
        EXPECT_EQ(report.audioCodec, "aac");
        EXPECT_NEAR(report.duration, 8.0, 0.1);
        EXPECT_EQ(report.decodeErrors, "");
        if (r.black) {
            EXPECT_GT(report.blackSeconds, 7.5);
        } else {
            EXPECT_EQ(report.blackSeconds, 0.0);
        }
        const bool tone = report.toneLevel > 0.02 && report.toneLevel > 10 * report.otherLevel;
        EXPECT_EQ(tone, r.tone) << "tone " << report.toneLevel << ", elsewhere " << report.otherLevel;
    }
}

}  // namespace
