/*
 * Checks the trace by sending it to a memory stream and comparing the captured text and the block
 * depth. The trace state is shared by the whole process, so each test holds a trace_capture that
 * sets the level and restores it at the end. The cases cover level filtering, indentation of
 * nested blocks, closing without an open block, long lines and writes from several threads.
 */
#include "zandrelle/base/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "zandrelle/base/tests/trace_capture.h"

namespace zorv {
namespace {

using testing::trace_capture;

TEST(Trace, LinesBelowTheLevelAreNotWrittenAndBlocksKeepThePrefix) {
    trace_capture capture(2);
    trace::line(2, "anyenc::w=%d, h=%d", 640, 480);
    trace::line(3, "hidden");
    {
        trace::block hidden(3, "new any_encoder {");
        EXPECT_EQ(trace::depth(), 0);
        EXPECT_EQ(trace::prefix(), "");
        trace::prefixed(3, "hidden too");
    }
    EXPECT_EQ(trace::depth(), 0);
    EXPECT_EQ(capture.text(), "anyenc::w=640, h=480\n");
}

TEST(Trace, NestedBlocksIndentFourSpacesPerLevel) {
    trace_capture capture(3);
    {
        trace::block outer(3, "new any_encoder {");
        trace::block inner(3, "new h264 {");
        EXPECT_EQ(trace::prefix(), "        ");
        trace::prefixed(3, "x264::open, w=%d", 320);
        trace::line(3, "plain, not indented");
        // The blocks are destroyed in reverse order, so inner closes first at one level of
        // indentation with the default text, then outer closes at the margin with this one.
        outer.set_close_text("} ENC");
    }
    EXPECT_EQ(capture.text(),
              "new any_encoder {\n"
              "    new h264 {\n"
              "        x264::open, w=320\n"
              "plain, not indented\n"
              "    }\n"
              "} ENC\n");
    EXPECT_EQ(trace::depth(), 0);
}

TEST(Trace, CloseNeverGoesBelowZero) {
    trace_capture capture(3);
    // A close at depth 0 still writes its text; only the count stays put, so the block opened
    // later starts at the margin.
    trace::close_block(3, "}");
    trace::close_block(3, "} fail");
    EXPECT_EQ(trace::depth(), 0);
    trace::open_block(3, "new a {");
    trace::prefixed(3, "inside");
    trace::close_block(3, "}");
    EXPECT_EQ(capture.text(), "}\n} fail\nnew a {\n    inside\n}\n");
}

TEST(Trace, BlockOpenedBelowTheLevelDoesNotCloseAfterItRises) {
    trace_capture capture(2);
    {
        trace::block quiet(3, "new quiet {");
        trace::set_level(3);
        // quiet was refused at level 2 and writes nothing at the end of the scope, although level
        // 3 is now enabled. This call has no scope object, so its depth lasts until the matching
        // close_block.
        trace::open_block(3, "new loud {");
    }
    EXPECT_EQ(trace::depth(), 1);  // only the explicit block is open
    trace::close_block(3, "}");
    EXPECT_EQ(capture.text(), "new loud {\n}\n");
}

TEST(Trace, LongLinesAreWrittenWhole) {
    trace_capture capture(3);
    const std::string long_text(3000, 'v');
    trace::line(3, "sdp=%s", long_text.c_str());
    EXPECT_EQ(capture.text(), "sdp=" + long_text + "\n");
}

TEST(Trace, ThreadsNeverTearLinesOrCorruptTheIndentation) {
    trace_capture capture(3);
    constexpr int threads = 8;
    constexpr int blocks_per_thread = 300;
    const std::string payload(700, 'p');  // longer than the on-stack format buffer
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; payload can be a reference
        // because the threads are joined before it is destroyed.
        workers.emplace_back([t, &payload] {
            for (int i = 0; i < blocks_per_thread; ++i) {
                trace::block b(3, "new worker {");
                trace::prefixed(3, "worker%d::step, i=%d, data=%s", t, i, payload.c_str());
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(trace::depth(), 0);

    // Each line is one whole line of one thread, behind some indentation.
    auto is_whole_line = [&payload](const std::string& line) {
        const std::string text = line.substr(line.find_first_not_of(' '));
        if (text == "new worker {" || text == "}") {
            return true;
        }
        int thread = -1, step = -1, consumed = 0;
        // %n is not counted in sscanf's result, so a full match returns 2. consumed stays 0 when
        // the text after the second number does not match, which is why it is tested separately.
        if (std::sscanf(text.c_str(), "worker%d::step, i=%d, data=%n", &thread, &step, &consumed) != 2 ||
            consumed == 0) {
            return false;
        }
        return thread >= 0 && thread < threads && text.substr(static_cast<size_t>(consumed)) == payload;
    };
    std::istringstream lines(capture.text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(is_whole_line(line)) << "torn line " << count << ": " << line.substr(0, 80);
    }
    // Each pass writes an opening, an inner and a closing line: 8 * 300 * 3 = 7200.
    EXPECT_EQ(count, threads * blocks_per_thread * 3);
}

}  // namespace
}  // namespace zorv
