// Thread, mutex and condition-variable wrappers over POSIX threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

namespace zorv {

// Thrown when a thread cannot be created (and by the socket layer's checks).
class tmc_exception_type : public std::exception {
public:
    explicit tmc_exception_type(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// One thread running routine(argument, &flags, value) from construction to destruction.
// The body decides itself when to return, usually by watching a running flag of its owner; the
// destructor never asks it to stop. A body that throws ends its thread: the exception is traced
// (trace::lifecycle) and the thread returns as if the body had, so the owner joins it as usual.
class tmc_thread_type {
public:
    using routine_type = void (*)(void* argument, std::atomic<unsigned>* flags, int value);

    enum flag_bits : unsigned {
        flag_joined = 1u << 0,      // set by the destructor before it joins
        flag_cancel = 1u << 1,      // cancel the thread before joining it
        flag_never_join = 1u << 3,  // the destructor detaches the thread instead of joining it
    };
    static constexpr int default_stack_size = 1048576;  // used for a negative stack size
    static constexpr int min_stack_size = 16384;        // smaller sizes keep the system default

    // Priority 0 is normal, up to 15 time-critical, negative values lower; best effort: a priority
    // the system refuses leaves the thread at normal priority. Throws tmc_exception_type with
    // "tmc_thread_type::pthread_create() fail, err=%d\n" when the thread cannot be created.
    tmc_thread_type(routine_type routine, void* argument, int value, int priority, int flags, int stack_size);
    ~tmc_thread_type();
    tmc_thread_type(const tmc_thread_type&) = delete;
    tmc_thread_type& operator=(const tmc_thread_type&) = delete;

    unsigned flags() const;

    // The stack size set on a new thread for a requested size; 0 keeps the system default.
    static size_t stack_size_for(int requested);

private:
    struct start_block;  // shared with the running thread, so a detached body never outlives it
    static void* thread_routine(void* object);

    std::shared_ptr<start_block> start_;
    pthread_t thread_{};
};

// An error-checking mutex: a second lock by the owning thread fails instead of deadlocking.
class tmc_mutex_type {
public:
    tmc_mutex_type();
    ~tmc_mutex_type();
    tmc_mutex_type(const tmc_mutex_type&) = delete;
    tmc_mutex_type& operator=(const tmc_mutex_type&) = delete;

    int lock() { return pthread_mutex_lock(&mutex_); }
    int unlock() { return pthread_mutex_unlock(&mutex_); }
    pthread_mutex_t* native() { return &mutex_; }

private:
    pthread_mutex_t mutex_;
};

// A condition variable on the monotonic clock; deadlines come from make_abs_timeout.
class tmc_cond_type {
public:
    tmc_cond_type();
    ~tmc_cond_type();
    tmc_cond_type(const tmc_cond_type&) = delete;
    tmc_cond_type& operator=(const tmc_cond_type&) = delete;

    int signal() { return pthread_cond_signal(&cond_); }
    int wait(tmc_mutex_type& mutex) { return pthread_cond_wait(&cond_, mutex.native()); }
    // 0 when signalled, ETIMEDOUT when the deadline passed.
    int timed_wait(tmc_mutex_type& mutex, const timespec& deadline) {
        return pthread_cond_timedwait(&cond_, mutex.native(), &deadline);
    }

private:
    pthread_cond_t cond_;
};

// The absolute monotonic time ms milliseconds after now, for tmc_cond_type::timed_wait.
void make_abs_timeout(timespec* out, unsigned ms);
// The same from a given current time in seconds and milliseconds.
timespec abs_timeout_after(time_t now_seconds, unsigned now_ms, unsigned ms);

}  // namespace zorv
