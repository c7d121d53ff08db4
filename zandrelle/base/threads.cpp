/*
 * Runs a caller's routine on a POSIX thread and supplies the mutex, condition variable and
 * deadline arithmetic that go with it. The constructor fills a start block and passes shared
 * ownership of it to the new thread, which applies its priority and then calls the routine. The
 * flags in that block connect both sides: the routine gets a pointer to them, and the destructor
 * reads them to choose between detaching, cancelling and joining.
 */
#include "zandrelle/base/threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "zandrelle/base/export_guard.h"

namespace zorv {

struct tmc_thread_type::start_block {
    routine_type routine;
    void* argument;
    int value;
    int priority;
    std::atomic<unsigned> flags;
};

namespace {

constexpr const char* thread_entry_name = "tmc_thread_type";

// A priority moves the thread's nice value from the process's: 15 (time-critical) by -15, negative
// priorities upwards. Best effort: raising needs a privilege the process may lack.
void apply_priority(int priority) {
    if (priority == 0) {
        return;
    }
    // On Linux the nice value belongs to the single thread, so this has to run on the new thread
    // itself and leaves the others alone.
    const auto thread = static_cast<id_t>(gettid());
    // From nice 0, priority 15 gives -15 and priority -5 gives 5; from nice 10, priority -15 gives
    // 25, which is cut to 19.
    const int nice = std::clamp(getpriority(PRIO_PROCESS, thread) - priority, -20, 19);
    setpriority(PRIO_PROCESS, thread, nice);
}

}  // namespace

tmc_thread_type::tmc_thread_type(routine_type routine, void* argument, int value, int priority, int flags,
                                 int stack_size)
    : start_(std::make_shared<start_block>()) {
    start_->routine = routine;
    start_->argument = argument;
    start_->value = value;
    start_->priority = priority;
    start_->flags = static_cast<unsigned>(flags);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (const size_t size = stack_size_for(stack_size); size != 0) {
        pthread_attr_setstacksize(&attr, size);
    }
    // pthread_create passes on one raw pointer, so the thread's share of the block travels in a
    // heap-allocated shared_ptr. thread_routine takes it over; if no thread starts, the error path
    // has to delete it.
    auto* handed_over = new std::shared_ptr<start_block>(start_);
    const int err = pthread_create(&thread_, &attr, &tmc_thread_type::thread_routine, handed_over);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete handed_over;
        char text[128];
        std::snprintf(text, sizeof text, "tmc_thread_type::pthread_create() fail, err=%d\n", err);
        throw tmc_exception_type(text);
    }
}

// For example, -1 gives 1048576, 16383 gives 0 and 16384 is used as it is.
size_t tmc_thread_type::stack_size_for(int requested) {
    if (requested < 0) {
        return default_stack_size;
    }
    return requested >= min_stack_size ? static_cast<size_t>(requested) : 0;
}

tmc_thread_type::~tmc_thread_type() {
    // This flag wins over flag_cancel. The routine may still be running after the return, so
    // whatever its argument points to must outlive it, not just this object.
    if (start_->flags.load() & flag_never_join) {
        pthread_detach(thread_);
        return;
    }
    // The bit is set before the join so that a running routine can see it through its flags
    // pointer. fetch_or returns the flags as they were just before.
    const unsigned flags = start_->flags.fetch_or(flag_joined);
    if (flags & flag_cancel) {
        pthread_cancel(thread_);
    }
    pthread_join(thread_, nullptr);
}

unsigned tmc_thread_type::flags() const { return start_->flags.load(); }

void* tmc_thread_type::thread_routine(void* object) {
    // Released also when the thread is cancelled (forced unwind).
    std::unique_ptr<std::shared_ptr<start_block>> holder(static_cast<std::shared_ptr<start_block>*>(object));
    start_block& start = **holder;
    apply_priority(start.priority);
    // A body that throws ends its thread here, traced; the owner joins or detaches it as usual.
    guard_export(thread_entry_name, false, [&start] {
        start.routine(start.argument, &start.flags, start.value);
        return true;
    });
    return nullptr;
}

tmc_mutex_type::tmc_mutex_type() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

tmc_mutex_type::~tmc_mutex_type() { pthread_mutex_destroy(&mutex_); }

tmc_cond_type::tmc_cond_type() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock make_abs_timeout reads; otherwise timed_wait would compare the deadline
    // with a different time base.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

tmc_cond_type::~tmc_cond_type() { pthread_cond_destroy(&cond_); }

timespec abs_timeout_after(time_t now_seconds, unsigned now_ms, unsigned ms) {
    // Reducing ms first keeps the sum small, so it cannot overflow. At 10 s 700 ms with ms = 2500,
    // a is 500 + 700 = 1200, which gives 10 + 2 + 1 = 13 s and 200 ms.
    const unsigned a = ms % 1000 + now_ms;
    timespec out{};
    out.tv_sec = now_seconds + static_cast<time_t>(ms / 1000) + static_cast<time_t>(a / 1000);
    out.tv_nsec = static_cast<long>(a % 1000) * 1000000L;
    return out;
}

void make_abs_timeout(timespec* out, unsigned ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *out = abs_timeout_after(now.tv_sec, static_cast<unsigned>(now.tv_nsec / 1000000L), ms);
}

}  // namespace zorv
