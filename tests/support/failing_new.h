// Allocation failures on demand for the tests of failure paths: this file's .cpp replaces the
// global operator new and delete (the unaligned forms) of the executable it is linked into, so
// link it into a test executable of its own. Each thread arms its own failures; other threads
// allocate as usual.
#pragma once

namespace zorv::testing {

// While it lives, the nth operator new on this thread from its construction on (1: the next one)
// throws std::bad_alloc, also for the nothrow forms (which then give null); every other one
// succeeds.
class failing_new {
public:
    explicit failing_new(long nth);
    ~failing_new();
    failing_new(const failing_new&) = delete;
    failing_new& operator=(const failing_new&) = delete;

    // The nth allocation came and failed.
    bool failed() const;
    // The allocations this thread made since the construction, the failed one included.
    long calls() const;
};

// Throws std::bad_alloc from an allocation that really fails: the next operator new on this thread
// (a 16-byte block) is refused.
void throw_failed_allocation();

}  // namespace zorv::testing
