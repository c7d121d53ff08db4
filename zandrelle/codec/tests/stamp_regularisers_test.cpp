/*
 * Drives two stamp regularisers, one for video pictures and one for PCM blocks, through fixed
 * stamp sequences and compares the stamps they return, their log lines and a few record fields.
 * Both kinds of record take a first stamp as base, compute later stamps from it, and correct
 * themselves when the input drifts or jumps. The step tables are data: a loop creates a fresh
 * record per sequence and feeds it in order, since a result depends on the steps before it. The
 * log tests rely on a file being closed or flushed before it is read back.
 */
#include "zandrelle/codec/stamp_regularisers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/peer_programs.h"
#include "zandrelle/base/tests/trace_capture.h"

namespace zorv {
namespace {

// Lets a unique_ptr own a record that a C-style create function returned, so a failing ASSERT that
// leaves the test early still destroys it. unique_ptr skips its deleter for null, which is why the
// null calls to destroy are written out separately in the tests.
struct frm_deleter {
    void operator()(frm_cacu* r) const { frm_cacu_destroy(r); }
};
struct pcm_deleter {
    void operator()(pcm_cacu* r) const { pcm_cacu_destroy(r); }
};
using frm_ptr = std::unique_ptr<frm_cacu, frm_deleter>;
using pcm_ptr = std::unique_ptr<pcm_cacu, pcm_deleter>;

// The result a step gives when the picture should be left out. The same value stands in a new
// record's expected field, where it means that no base has been set yet.
constexpr uint32_t drop = cacu_no_stamp;

// Returns an empty string when the file cannot be opened, so a missing file and an empty one look
// alike to the caller. Data still in a writer's buffer is not seen either; callers close the log
// or rely on a flush first.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

// Replaces every local time "YYYY-MM-DD HH:MM:SS" by "<time>".
std::string without_times(const std::string& text) {
    // Static, so the pattern is compiled once. Only the jump and mismatch lines in the expected
    // logs carry a time, and replacing it is what makes them comparable between runs.
    static const std::regex time_text(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    return std::regex_replace(text, time_text, "<time>");
}

// ---- frm_cacu ----------------------------------------------------------------------------------

struct frm_sequence {
    const char* name;
    // The interval and the match distance are in milliseconds, while check_interval counts steps.
    // A check_interval of 0 turns the drift checks off, so unmatched input then leaves the
    // computed stamps running evenly.
    unsigned interval, match_distance, check_interval;
    std::vector<std::pair<uint32_t, uint32_t>> steps;  // input stamp, result
};

// A match returns the computed stamp, not the input, but moves the base to the input. With
// interval 40 and distance 5, input 1043 matches 1040 and returns 1040, and the next stamp becomes
// 1043 + 40 = 1083. Input 1078 is exactly 5 away, still matches, and makes the one after it 1118.
TEST(FrmCacu, StepSequences) {
    // The corrections show one step late. Input 1130 against 1040 is 90 ahead, more than two
    // intervals of 40, so 1040 is still returned and the next stamp is 1090 instead of 1080. Input
    // 1170 is then exactly 80 ahead and changes nothing. In the drop case, 990 against 1040 is 50
    // behind; the picture is dropped and 1040 is offered again to the next input.
    const frm_sequence sequences[] = {
        {"steady, every step a match", 40, 0, 0, {{1000, 1000}, {1040, 1040}, {1080, 1080}}},
        {"jitter without checks runs even", 40, 0, 0, {{1000, 1000}, {1045, 1040}, {1075, 1080}, {1125, 1120}}},
        {"a match within the distance follows the input from there",
         40,
         5,
         0,
         {{1000, 1000}, {1043, 1040}, {1078, 1083}, {1121, 1118}}},
        {"a jump of 501 ms re-bases at the next differing stamp",
         40,
         0,
         32,
         {{1000, 1000}, {1040, 1040}, {1541, 1080}, {1541, 1120}, {1581, 1581}, {1621, 1621}}},
        {"a jump of 500 ms is no jump", 40, 0, 32, {{1000, 1000}, {1040, 1040}, {1540, 1080}, {1580, 1120}}},
        {"computed 50 ms ahead at a check drops the picture and pulls back one interval",
         40,
         0,
         1,
         {{1000, 1000}, {990, drop}, {1030, 1040}}},
        {"input more than two intervals ahead at a check adds 10 ms",
         40,
         0,
         1,
         {{1000, 1000}, {1130, 1040}, {1170, 1090}}},
        {"input 600 ms away at a check re-bases",
         40,
         0,
         1,
         {{1000, 1000}, {1450, 1040}, {1900, 1090}, {1940, 1940}}},
        // A stamp of 0 while a reset waits keeps the computed stamps running; the next real stamp
        // re-bases.
        {"a stamp of 0 after a jump", 40, 0, 32, {{1000, 1000}, {1040, 1040}, {1541, 1080}, {0, 1120}, {1581, 1581}}},
    };
    for (const auto& seq : sequences) {
        frm_ptr r(frm_cacu_create(seq.interval, seq.match_distance, seq.check_interval, "seq"));
        ASSERT_NE(r, nullptr) << seq.name;
        for (size_t i = 0; i < seq.steps.size(); ++i) {
            // Flags of 0 choose no log lines, so these sequences test the returned stamps alone.
            // EXPECT rather than ASSERT lets the remaining steps run and shows how far a wrong
            // stamp carries on.
            EXPECT_EQ(frm_cacu_step(r.get(), seq.steps[i].first, 0), seq.steps[i].second)
                << seq.name << ", step " << i;
        }
    }
}

TEST(FrmCacu, CreationResetAndNullRecord) {
    // An interval of 0 is refused, as no later stamp could be computed from it. The calls after
    // this one show that a null record is accepted throughout, and that a step without a record
    // passes its input through unchanged.
    EXPECT_EQ(frm_cacu_create(0, 0, 0, "x"), nullptr);
    EXPECT_EQ(frm_cacu_step(nullptr, 1234, 0xFF), 1234u);
    frm_cacu_destroy(nullptr);
    frm_cacu_reset(nullptr);
    EXPECT_EQ(frm_cacu_open_log(nullptr, "x"), nullptr);

    frm_ptr r(frm_cacu_create(40, 0, 0, "a name much longer than thirty-one characters"));
    ASSERT_NE(r, nullptr);
    // The name is cut to its first 31 characters, and the result is still a terminated string, as
    // the conversion to std::string needs.
    EXPECT_EQ(std::string(r->name), "a name much longer than thirty-");
    EXPECT_EQ(r->expected, cacu_no_stamp);
    frm_ptr unnamed(frm_cacu_create(40, 0, 0, nullptr));
    EXPECT_EQ(std::string(unnamed->name), "");

    frm_cacu_step(r.get(), 1000, 0);
    frm_cacu_step(r.get(), 1040, 0);
    // Without the reset the next result would be the computed 1080. After it, 5000 comes back as
    // the new base, and 5100, which does not match, gives the even 5040.
    frm_cacu_reset(r.get());
    EXPECT_EQ(frm_cacu_step(r.get(), 5000, 0), 5000u);  // a fresh base
    EXPECT_EQ(frm_cacu_step(r.get(), 5100, 0), 5040u);
}

// ---- pcm_cacu ----------------------------------------------------------------------------------

struct pcm_step {
    // The byte count describes the block that comes with this stamp, so it affects the results of
    // later steps and not its own.
    uint32_t stamp;
    unsigned bytes;
    uint32_t result;
    int drop = 0;  // expected drop report, when the sequence gives one
};

struct pcm_sequence {
    const char* name;
    unsigned rate, channels, match_distance, check_interval;
    // Decides whether the step gets a pointer for its report or null. That changes the behaviour
    // and not just the output: a block that is behind at a check is dropped from the count only
    // when there is a report to say so.
    bool with_drop_report;
    std::vector<pcm_step> steps;
};

// Computed stamps are the base plus the sample frames counted so far, in milliseconds. At 44100
// stereo, 4096 bytes are 4096 / 4 = 1024 frames, or 23.2 ms, which gives 5000, 5023 and 5046. With
// a match distance of 2, input 1021 matches 1020 and re-bases there, so the next 20 ms block is
// expected at 1041.
TEST(PcmCacu, StepSequences) {
    // The two sequences that run behind share their input. Each 1920-byte mono block lasts 20 ms,
    // and 955 against 1040 fails the check. Without a report the following stamp is pulled back 10
    // ms, from 1060 to 1050; with one it stays at 1040, because the dropped block was not counted.
    // With a check interval of 1, the step right after a check goes unchecked: 1900 against 1030
    // passes, and 2350 against 1040 then re-bases.
    const pcm_sequence sequences[] = {
        {"44100 stereo, one stamp for three 1024-frame steps",
         44100, 2, 0, 0, false,
         {{5000, 4096, 5000}, {5000, 4096, 5023}, {5000, 4096, 5046}}},
        {"stamps of 0 before a base give 0 and count nothing",
         44100, 2, 0, 0, false,
         {{0, 4096, 0}, {0, 4096, 0}, {7000, 4096, 7000}, {7000, 4096, 7023}}},
        {"every block stamped on time matches",
         48000, 2, 0, 32, false,
         {{1000, 3840, 1000}, {1020, 3840, 1020}, {1040, 3840, 1040}}},
        {"jitter within the match distance",
         48000, 2, 2, 0, false,
         {{1000, 3840, 1000}, {1021, 3840, 1020}, {1039, 3840, 1041}, {1061, 3840, 1059}}},
        {"input over 40 ms ahead at a check: the stamps after run 10 ms later",
         48000, 1, 0, 2, false,
         {{1000, 960, 1000}, {1060, 960, 1010}, {1070, 960, 1020}, {1080, 960, 1040}}},
        {"input over 40 ms behind at a check: the stamps after run 10 ms earlier",
         48000, 1, 0, 2, false,
         {{1000, 1920, 1000}, {950, 1920, 1020}, {955, 1920, 1040}, {960, 1920, 1050}}},
        {"behind at a check with a drop report: the block is dropped from the count",
         48000, 1, 0, 2, true,
         {{1000, 1920, 1000, 0}, {950, 1920, 1020, 0}, {955, 1920, 1040, -1}, {960, 1920, 1040, 0}}},
        {"a jump of 600 ms re-bases at the next differing stamp",
         44100, 2, 0, 32, false,
         {{5000, 4096, 5000}, {5600, 4096, 5023}, {5600, 4096, 5046}, {5700, 4096, 5700}}},
        {"600 ms apart at a check re-bases",
         48000, 1, 0, 1, false,
         {{1000, 960, 1000}, {1450, 960, 1010}, {1900, 960, 1030}, {2350, 960, 1040}, {2400, 960, 2400}}},
        // A stamp of 0 while a reset waits keeps the computed stamps running.
        {"a stamp of 0 after a jump",
         44100, 2, 0, 32, false,
         {{5000, 4096, 5000}, {5600, 4096, 5023}, {0, 4096, 5046}, {5700, 4096, 5700}}},
        // Bytes become sample frames at 2 bytes per channel, whatever the channel count.
        {"six channels", 48000, 6, 0, 0, false, {{1000, 5760, 1000}, {1000, 5760, 1010}, {1000, 5760, 1020}}},
        {"three channels", 48000, 3, 0, 0, false, {{1000, 2880, 1000}, {1000, 2880, 1010}, {1000, 2880, 1020}}},
        {"mono", 8000, 1, 0, 0, false, {{1000, 320, 1000}, {1000, 320, 1020}, {1000, 321, 1040}, {1000, 2, 1060}}},
    };
    for (const auto& seq : sequences) {
        pcm_ptr r(pcm_cacu_create(seq.rate, seq.channels, seq.match_distance, seq.check_interval, "seq"));
        ASSERT_NE(r, nullptr) << seq.name;
        for (size_t i = 0; i < seq.steps.size(); ++i) {
            const pcm_step& s = seq.steps[i];
            // A value that no sequence expects. The step therefore has to write its report each
            // time, including a 0 when nothing is dropped, or the comparison below fails.
            int report = 12345;
            EXPECT_EQ(pcm_cacu_step(r.get(), s.stamp, s.bytes, seq.with_drop_report ? &report : nullptr, 0), s.result)
                << seq.name << ", step " << i;
            if (seq.with_drop_report) {
                EXPECT_EQ(report, s.drop) << seq.name << ", step " << i;
            }
        }
    }
}

TEST(PcmCacu, ReanchorMakesTheNextStampTheBase) {
    pcm_ptr r(pcm_cacu_create(44100, 2, 0, 0, "a"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(pcm_cacu_step(r.get(), 5000, 4096, nullptr, 0), 5000u);
    EXPECT_EQ(pcm_cacu_step(r.get(), 5000, 4096, nullptr, 0), 5023u);
    // Only a request: the base stays until a stamp other than 0 arrives. The step with stamp 0
    // still counts its block and returns 5046, which is 2048 frames after 5000.
    pcm_cacu_reanchor(r.get());
    EXPECT_EQ(pcm_cacu_step(r.get(), 0, 4096, nullptr, 0), 5046u);  // waits for a real stamp
    EXPECT_EQ(pcm_cacu_step(r.get(), 7000, 4096, nullptr, 0), 7000u);
    EXPECT_EQ(r->base, 7000u);
    EXPECT_EQ(pcm_cacu_step(r.get(), 7000, 4096, nullptr, 0), 7023u);

    // A reset keeps the request.
    pcm_cacu_reanchor(r.get());
    pcm_cacu_reset(r.get());
    // The reset clears the base but must not lose a pending request, so a caller may use the two
    // in either order and still get the next real stamp as base.
    EXPECT_EQ(r->reanchor_request, 1);
    EXPECT_EQ(r->base, 0u);
    EXPECT_EQ(pcm_cacu_step(r.get(), 9000, 4096, nullptr, 0), 9000u);
}

TEST(PcmCacu, CreationAndNullRecord) {
    EXPECT_EQ(pcm_cacu_create(0, 2, 0, 0, "x"), nullptr);
    EXPECT_EQ(pcm_cacu_create(44100, 0, 0, 0, "x"), nullptr);
    int report = 7;
    EXPECT_EQ(pcm_cacu_step(nullptr, 1234, 4096, &report, 0xFF), 1234u);
    pcm_cacu_destroy(nullptr);
    pcm_cacu_reset(nullptr);
    pcm_cacu_reanchor(nullptr);
    EXPECT_EQ(pcm_cacu_open_log(nullptr, "x"), nullptr);
}

// ---- logs --------------------------------------------------------------------------------------

TEST(CacuLog, FrmLinesInTheLogFile) {
    zorv::testing::temp_folder dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("frm.log");
    frm_ptr r(frm_cacu_create(40, 0, 1, "cam"));
    ASSERT_NE(frm_cacu_open_log(r.get(), path.c_str()), nullptr);
    // Chosen so that each kind of line appears, with checks at every unmatched step. 990 is
    // dropped and gets no c_stamp line, so the output index falls one behind the input index from
    // there on. 1700 is 530 after 1170 and counts as a jump; 1740 then re-bases, and both indices
    // start again after it, the input line having been written before the new base was set.
    for (uint32_t s : {1000u, 1040u, 990u, 1170u, 1700u, 1740u, 2200u, 2650u}) {
        frm_cacu_step(r.get(), s, 0xFF);
    }
    frm_cacu_open_log(r.get(), "");  // closes
    EXPECT_EQ(r->log_file, nullptr);
    EXPECT_EQ(without_times(read_file(path)),
              "frm_cacu[cam]::i_stamp[0]=1000\n"
              "frm_cacu[cam]::stampbase=1000, matchdist=0, frameintv=40\n"
              "frm_cacu[cam]::*stamp=[1000|1000|0]\n"
              "frm_cacu[cam]::c_stamp[0]=1000\n"
              "frm_cacu[cam]::i_stamp[1]=1040\n"
              "frm_cacu[cam]::stamp matched @ 0\n"
              "frm_cacu[cam]::*stamp=[1040|1040|0]\n"
              "frm_cacu[cam]::c_stamp[1]=1040\n"
              "frm_cacu[cam]::i_stamp[2]=990\n"
              "frm_cacu[cam]::*stamp=[990|1080|-90]\n"
              "frm_cacu[cam]::-stamp=[990/1080]\n"
              "frm_cacu[cam]::i_stamp[3]=1170\n"
              "frm_cacu[cam]::*stamp=[1170|1080|90]\n"
              "frm_cacu[cam]::+stamp=[1170/1080]\n"
              "frm_cacu[cam]::c_stamp[2]=1080\n"
              "frm_cacu[cam]::i_stamp[4]=1700\n"
              "frm_cacu[cam]::stamp jump 1170 --> 1700 @ <time>\n"
              "frm_cacu[cam]::c_stamp[3]=1130\n"
              "frm_cacu[cam]::i_stamp[5]=1740\n"
              "frm_cacu[cam]::stampbase=1740, matchdist=0, frameintv=40\n"
              "frm_cacu[cam]::*stamp=[1740|1740|0]\n"
              "frm_cacu[cam]::c_stamp[0]=1740\n"
              "frm_cacu[cam]::i_stamp[0]=2200\n"
              "frm_cacu[cam]::*stamp=[2200|1780|420]\n"
              "frm_cacu[cam]::+stamp=[2200/1780]\n"
              "frm_cacu[cam]::c_stamp[1]=1780\n"
              "frm_cacu[cam]::i_stamp[1]=2650\n"
              "frm_cacu[cam]::*stamp=[2650|1830|820]\n"
              "frm_cacu[cam]::stamp mismatch, 2650/1830 @ <time>\n"
              "frm_cacu[cam]::c_stamp[2]=1830\n");
}

TEST(CacuLog, PcmLinesInTheLogFile) {
    zorv::testing::temp_folder dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("pcm.log");
    pcm_ptr r(pcm_cacu_create(48000, 1, 0, 1, "aenc.0"));
    ASSERT_NE(pcm_cacu_open_log(r.get(), path.c_str()), nullptr);
    // The stamps pass through a match, both corrections, a jump and a mismatch. 1000 against 1040
    // comes right after a check and leaves no check line. 1005 against 1050 is 45 behind, so the
    // following stamp is 1050 again instead of 1060. The 0 while the re-base waits writes no
    // i_stamp line but still gets its output, 1060.
    for (uint32_t s : {1000u, 1010u, 1070u, 1000u, 1005u, 1600u, 0u, 1650u, 2100u, 2550u, 2990u}) {
        pcm_cacu_step(r.get(), s, 960, nullptr, 0xFF);
    }
    // release() gives up ownership first, otherwise the unique_ptr would destroy the record a
    // second time. The destroy has to come before the read, since it writes out what is still
    // buffered.
    pcm_cacu_destroy(r.release());  // closes the file
    EXPECT_EQ(without_times(read_file(path)),
              "pcm_cacu[aenc.0]::i_stamp[0]=1000\n"
              "pcm_cacu[aenc.0]::~stampbase=1000, matchdist=0, sampleunit=480\n"
              "pcm_cacu[aenc.0]::c_stamp[0]=1000\n"
              "pcm_cacu[aenc.0]::i_stamp[1]=1010\n"
              "pcm_cacu[aenc.0]::stamp matched @ 1\n"
              "pcm_cacu[aenc.0]::c_stamp[1]=1010\n"
              "pcm_cacu[aenc.0]::i_stamp[2]=1070\n"
              "pcm_cacu[aenc.0]::stamp=[1070|1020]\n"
              "pcm_cacu[aenc.0]::+stamp=1070/1020\n"
              "pcm_cacu[aenc.0]::c_stamp[2]=1020\n"
              "pcm_cacu[aenc.0]::i_stamp[3]=1000\n"
              "pcm_cacu[aenc.0]::c_stamp[3]=1040\n"
              "pcm_cacu[aenc.0]::i_stamp[4]=1005\n"
              "pcm_cacu[aenc.0]::stamp=[1005|1050]\n"
              "pcm_cacu[aenc.0]::-stamp=1005/1050\n"
              "pcm_cacu[aenc.0]::c_stamp[4]=1050\n"
              "pcm_cacu[aenc.0]::i_stamp[5]=1600\n"
              "pcm_cacu[aenc.0]::stamp jump 1005 --> 1600 @ <time>\n"
              "pcm_cacu[aenc.0]::c_stamp[5]=1050\n"
              "pcm_cacu[aenc.0]::c_stamp[6]=1060\n"
              "pcm_cacu[aenc.0]::i_stamp[7]=1650\n"
              "pcm_cacu[aenc.0]::~stampbase=1650, matchdist=0, sampleunit=480\n"
              "pcm_cacu[aenc.0]::c_stamp[0]=1650\n"
              "pcm_cacu[aenc.0]::i_stamp[0]=2100\n"
              "pcm_cacu[aenc.0]::stamp=[2100|1660]\n"
              "pcm_cacu[aenc.0]::+stamp=2100/1660\n"
              "pcm_cacu[aenc.0]::c_stamp[1]=1660\n"
              "pcm_cacu[aenc.0]::i_stamp[1]=2550\n"
              "pcm_cacu[aenc.0]::c_stamp[2]=1680\n"
              "pcm_cacu[aenc.0]::i_stamp[2]=2990\n"
              "pcm_cacu[aenc.0]::stamp=[2990|1690]\n"
              "pcm_cacu[aenc.0]::stamp mismatch, 2990/1690 @ <time>\n"
              "pcm_cacu[aenc.0]::c_stamp[3]=1690\n");
}

TEST(CacuLog, FlagsChooseTheLinesAndMarkedLinesAreFlushed) {
    zorv::testing::temp_folder dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("flags.log");
    pcm_ptr r(pcm_cacu_create(48000, 1, 0, 0, "f"));
    ASSERT_NE(pcm_cacu_open_log(r.get(), path.c_str()), nullptr);
    // This step sets the base, yet only its output line is written: the flags filter the lines and
    // do not change what the step does. The next step matches, but input and events together do
    // not choose the match line.
    pcm_cacu_step(r.get(), 1000, 960, nullptr, cacu_log_output);
    pcm_cacu_step(r.get(), 1010, 960, nullptr, cacu_log_input | cacu_log_events);
    pcm_cacu_step(r.get(), 1020, 960, nullptr, 0);
    // The base line is flushed at once, and everything written before it with it; the file is still
    // open while it is read.
    pcm_cacu_reset(r.get());
    pcm_cacu_step(r.get(), 2000, 960, nullptr, cacu_log_output | cacu_log_base);
    const std::string flushed =
        "pcm_cacu[f]::c_stamp[0]=1000\n"
        "pcm_cacu[f]::i_stamp[1]=1010\n"
        "pcm_cacu[f]::~stampbase=2000, matchdist=0, sampleunit=480\n";
    // Compares only the beginning, because the output line written after the base line may or may
    // not have reached the file yet. The full text is checked once the log is closed.
    EXPECT_EQ(read_file(path).substr(0, flushed.size()), flushed);
    pcm_cacu_open_log(r.get(), "");
    EXPECT_EQ(read_file(path), flushed + "pcm_cacu[f]::c_stamp[0]=2000\n");
}

TEST(CacuLog, OpenLogKeepsTheFirstFileAndAnEmptyPathCloses) {
    zorv::testing::temp_folder dir;
    ASSERT_TRUE(dir.ok());
    const std::string first = dir.file("first.log");
    const std::string second = dir.file("second.log");
    frm_ptr r(frm_cacu_create(40, 0, 0, "o"));
    std::FILE* f = frm_cacu_open_log(r.get(), first.c_str());
    ASSERT_NE(f, nullptr);
    // With a log already open, the call returns the current file and ignores the new path. To
    // switch files a caller has to close first, with a null or an empty path.
    EXPECT_EQ(frm_cacu_open_log(r.get(), second.c_str()), f);
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_EQ(frm_cacu_open_log(r.get(), nullptr), nullptr);
    EXPECT_EQ(r->log_file, nullptr);

    // Appending: a second record adds to what the first wrote.
    ASSERT_NE(frm_cacu_open_log(r.get(), first.c_str()), nullptr);
    frm_cacu_step(r.get(), 1000, cacu_log_base);
    // Closing here puts the first record's line in the file before the second record opens the
    // same path, which keeps the order of the two lines fixed.
    frm_cacu_open_log(r.get(), "");
    frm_ptr again(frm_cacu_create(40, 0, 0, "p"));
    ASSERT_NE(frm_cacu_open_log(again.get(), first.c_str()), nullptr);
    frm_cacu_step(again.get(), 2000, cacu_log_base);
    frm_cacu_open_log(again.get(), "");
    EXPECT_EQ(read_file(first),
              "frm_cacu[o]::stampbase=1000, matchdist=0, frameintv=40\n"
              "frm_cacu[p]::stampbase=2000, matchdist=0, frameintv=40\n");

    // A file that cannot be opened leaves the record without one.
    EXPECT_EQ(frm_cacu_open_log(r.get(), dir.file("missing/folder.log").c_str()), nullptr);
    EXPECT_EQ(r->log_file, nullptr);
}

TEST(CacuLog, WithoutAFileLinesGoToTheTraceAtLevelThree) {
    struct level_case {
        int level;
        bool written;
    } cases[] = {{2, false}, {3, true}, {4, true}};
    for (const auto& c : cases) {
        // Declared before the record, so it is destroyed after it and is still capturing for as
        // long as the record exists.
        zorv::testing::trace_capture capture(c.level);
        frm_ptr r(frm_cacu_create(40, 0, 0, "t"));
        frm_cacu_step(r.get(), 1000, cacu_log_base | cacu_log_output);
        frm_cacu_step(r.get(), 1040, cacu_log_base);  // no base line now, and its other lines are not chosen
        const std::string expected = c.written ? "frm_cacu[t]::stampbase=1000, matchdist=0, frameintv=40\n"
                                                 "frm_cacu[t]::c_stamp[0]=1000\n"
                                               : "";
        EXPECT_EQ(capture.text(), expected) << c.level;
    }
}

}  // namespace
}  // namespace zorv
