// The one guard at the library's C boundary and at thread entry: no exception leaves an export or
// ends the process from a thread body. What was caught is traced at the failure level.
#pragma once

#include <cxxabi.h>

#include <utility>

namespace zorv {

// Traces the exception being handled as "<where>: <what()>", or "<where>: unknown exception" for
// one that is no std::exception, at trace::lifecycle. Call it from a catch handler only; it never
// throws.
void trace_caught_exception(const char* where) noexcept;

// Runs body() and returns its result; when body throws, traces what it threw and returns failure,
// the export's documented failure value. The forced unwind of a cancelled thread is passed on:
// swallowing it would abort the process.
template <typename Result, typename Body>
Result guard_export(const char* where, Result failure, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        trace_caught_exception(where);
        return failure;
    }
}

}  // namespace zorv
