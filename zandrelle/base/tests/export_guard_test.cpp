/*
 * Checks that a guarded body gives its own result or, when it throws, the failure value and one
 * trace line. Each row makes its own trace capture, so the text compared belongs to that row
 * alone.
 */
#include "zandrelle/base/export_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/base/trace.h"

namespace zorv {
namespace {

TEST(ExportGuard, GivesTheBodysResultOrTheFailureValueWithTheTraceLine) {
    struct row {
        const char* name;
        std::function<int()> body;
        int result;
        const char* line;  // null: nothing traced
    };
    // A body may return -3 itself; only the trace line tells that from an exception that was
    // caught.
    const row rows[] = {
        {"returns", [] { return 42; }, 42, nullptr},
        {"returns the failure value itself", [] { return -3; }, -3, nullptr},
        {"std::exception", []() -> int { throw std::runtime_error("disk on fire"); }, -3, "zorv_x: disk on fire\n"},
        {"other type", []() -> int { throw 7; }, -3, "zorv_x: unknown exception\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        testing::trace_capture capture(trace::lifecycle);
        EXPECT_EQ(guard_export("zorv_x", -3, r.body), r.result);
        EXPECT_EQ(capture.text(), r.line != nullptr ? r.line : "");
    }
}

TEST(ExportGuard, TracesAtTheFailureLevelOnly) {
    testing::trace_capture capture(trace::lifecycle - 1);
    const auto lost = []() -> const char* { throw std::runtime_error("lost"); };
    // Result is named because nullptr alone would not give const char*. One level below the
    // failure level the line is dropped, yet the failure value still comes back.
    EXPECT_EQ(guard_export<const char*>("zorv_x", nullptr, lost), nullptr);
    EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace zorv
