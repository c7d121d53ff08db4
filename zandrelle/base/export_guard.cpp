#include "zandrelle/base/export_guard.h"

#include <exception>

#include "zandrelle/base/trace.h"

namespace zorv {

void trace_caught_exception(const char* where) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            trace::line(trace::lifecycle, "%s: %s", where, e.what());
        } catch (...) {
            trace::line(trace::lifecycle, "%s: unknown exception", where);
        }
    } catch (...) {
        // The trace itself failed (no memory for a long line): nothing more can be told.
    }
}

}  // namespace zorv
