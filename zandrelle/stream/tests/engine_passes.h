// A wait for the socket engine to go round: a check that something did not happen, made after it,
// held for that many whole passes of the engine however slowly the machine ran.
#pragma once

#include <cstdint>

#include "tests/support/eventually.h"
#include "zandrelle/stream/transaction.h"

namespace zorv::testing {

// Waits until the engine's thread has finished `count` passes that began after the call (the pass
// running at the call does not count); false when they did not come within timeout_ms, which only
// an engine that stopped or hangs reaches.
inline bool engine_passes_after(const transaction* engine, int count, int timeout_ms = 60000) {
    const uint64_t target = engine->passes() + static_cast<uint64_t>(count) + 1;
    return eventually([&] { return engine->passes() >= target; }, timeout_ms);
}

}  // namespace zorv::testing
