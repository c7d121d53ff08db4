/*
 * Replaces the global operator new and delete so that one chosen allocation on a thread fails. A
 * failing_new object sets three thread-local values, which allocate() reads and updates on each
 * call and which failed() and calls() report. The state belongs to the thread, not the object, so
 * only one object per thread should live at a time.
 */
#include "tests/support/failing_new.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace {

// Plain thread-local values: reading them allocates nothing. failing_at 0: disarmed.
thread_local long failing_at = 0;
thread_local long counted = 0;
thread_local bool came = false;

void* allocate(std::size_t size) {
    // Counts only while armed, and the equality lets later allocations succeed.
    if (failing_at > 0 && ++counted == failing_at) {
        came = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but operator new must not, so one byte is requested.
    if (void* block = std::malloc(size != 0 ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}

// Goes through allocate() so that nothrow requests are counted and refused too.
void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace zorv::testing {

failing_new::failing_new(long nth) {
    counted = 0;
    came = false;
    failing_at = nth;
}

// Only disarms; the count stays until the next construction.
failing_new::~failing_new() { failing_at = 0; }

bool failing_new::failed() const { return came; }
long failing_new::calls() const { return counted; }

void throw_failed_allocation() {
    // The unwinding destroys this object, so the thread is disarmed again when the caller catches
    // the exception.
    const failing_new next(1);
    const auto block = std::make_unique<char[]>(16);
    (void)block;
}

}  // namespace zorv::testing
