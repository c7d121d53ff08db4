/*
 * Runs real threads through a wrapper that starts a routine in its constructor and, depending on
 * its flags, joins, cancels or detaches it in its destructor; the mutex, condition and deadline
 * helpers are tested as well. Where the thread is joined, the closing brace of its inner block is
 * the join, and the results are read after it. The routine and the test share a probe of atomics:
 * results come out through it, and the release flag goes in. The probe must outlive the routine's
 * last access to it.
 */
#include "zandrelle/base/threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/clock/clock.h"
#include "tests/support/eventually.h"
#include "tests/support/sanitizers.h"

namespace zorv {
namespace {

size_t stack_size_of_current_thread() {
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so the size is the one it really got; attr then
    // has to be destroyed.
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

struct probe {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<size_t> stack_size{0};
    // Nice values run from -20 to 19, so -100 means that the routine stored nothing.
    std::atomic<int> nice{-100};
    std::atomic<unsigned> flags_seen{0};
    std::atomic<int> value_seen{0};
};

void record_and_wait(void* argument, std::atomic<unsigned>* flags, int value) {
    auto* p = static_cast<probe*>(argument);
    p->stack_size = stack_size_of_current_thread();
    errno = 0;
    // On Linux each thread has its own nice value, and a thread id passed here selects just that
    // thread's.
    p->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    p->flags_seen = flags->load() & ~tmc_thread_type::flag_joined;  // the destructor may have set it
    p->value_seen = value;
    while (!p->release) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stored last, so once it is true the other results are in place.
    p->finished = true;
}

void run_until_joined(void* argument, std::atomic<unsigned>* flags, int) {
    auto* p = static_cast<probe*>(argument);
    // Ends only when the destructor sets the flag before it joins; in the other order both sides
    // would wait for ever.
    while (!(flags->load() & tmc_thread_type::flag_joined)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p->finished = true;
}

void sleep_until_cancelled(void* argument, std::atomic<unsigned>*, int) {
    if (argument != nullptr) {
        // Here release travels the other way: the routine sets it to tell the test that it has
        // started.
        static_cast<probe*>(argument)->release = true;  // running
    }
    for (;;) {
        // Deferred cancellation takes effect only at cancellation points; this gives one in each
        // round of a loop that has no other end.
        pthread_testcancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(TmcThread, StackSizeRules) {
    struct Case {
        int requested;
        size_t set;  // 0: the system default
    };
    // Negative requests give 1 MiB. From 0 up to 16383 the system default stays, and from 16384 on
    // the size is taken as asked.
    const Case cases[] = {{-1, 1048576}, {-100, 1048576}, {0, 0}, {8192, 0}, {16383, 0}, {16384, 16384}, {262144, 262144}};
    for (const auto& c : cases) {
        EXPECT_EQ(tmc_thread_type::stack_size_for(c.requested), c.set) << "requested " << c.requested;
    }
}

TEST(TmcThread, ThreadsGetTheStackAskedFor) {
    for (int requested : {-1, 262144}) {
        probe p;
        // Set before the thread starts, so the routine does not block and the closing brace can
        // join it.
        p.release = true;
        { tmc_thread_type thread(&record_and_wait, &p, 0, 0, 0, requested); }
        EXPECT_TRUE(p.finished);
        // The threads library may hand out a larger cached stack, never a smaller one.
        EXPECT_GE(p.stack_size.load(), tmc_thread_type::stack_size_for(requested)) << "requested " << requested;
    }
}

TEST(TmcThread, RoutineGetsItsValueAndFlags) {
    probe p;
    p.release = true;
    { tmc_thread_type thread(&record_and_wait, &p, 0x40, 0, 0x30, -1); }
    // Value and flags were given different numbers, so swapping them on the way would show.
    EXPECT_EQ(p.value_seen.load(), 0x40);
    EXPECT_EQ(p.flags_seen.load(), 0x30u);
}

TEST(TmcThread, DestructorWaitsForTheBody) {
    probe p;
    {
        tmc_thread_type thread(&record_and_wait, &p, 0, 0, 0, -1);
        std::thread releaser([&p] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            p.release = true;
        });
        // Detaching is enough: the store to release is this thread's last use of p, and the
        // destructor below cannot return before it.
        releaser.detach();
    }
    EXPECT_TRUE(p.finished);
}

TEST(TmcThread, JoinedFlagIsSetBeforeTheJoin) {
    probe p;
    { tmc_thread_type thread(&run_until_joined, &p, 0, 0, 0, -1); }
    EXPECT_TRUE(p.finished);
}

TEST(TmcThread, NeverJoinDetachesAndReturnsAtOnce) {
    probe p;
    { tmc_thread_type thread(&record_and_wait, &p, 0, 0, tmc_thread_type::flag_never_join, -1); }
    // A destructor that joined would never get here, because release is set only on the next line.
    EXPECT_FALSE(p.finished);  // the body is still blocked
    p.release = true;
    // Nothing joins this thread, and p lives on the test's stack, so the routine gets some five
    // seconds to finish with p before it goes away.
    for (int i = 0; i < 5000 && !p.finished; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(p.finished);
}

TEST(TmcThread, CancelFlagCancelsBeforeJoining) {
    if (testing::address_sanitizer) {
        GTEST_SKIP() << "AddressSanitizer's runtime does not survive the forced unwind of a cancelled thread";
    }
    probe p;
    {
        tmc_thread_type thread(&sleep_until_cancelled, &p, 0, 0, tmc_thread_type::flag_cancel, -1);
        // Waits until the routine is running, so that the cancel meets a started body and not one
        // that has yet to begin.
        while (!p.release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }  // the body never returns by itself: the destructor returns only because it cancelled it
    EXPECT_FALSE(p.finished);
}

TEST(TmcThread, PriorityIsBestEffort) {
    // A new thread inherits this nice value, which makes it the starting point for the check
    // below.
    const int base = getpriority(PRIO_PROCESS, 0);
    {
        probe p;
        p.release = true;
        { tmc_thread_type thread(&record_and_wait, &p, 0, 15, 0, -1); }  // may be refused: never fails
        EXPECT_TRUE(p.finished);
    }
    {
        probe p;
        p.release = true;
        { tmc_thread_type thread(&record_and_wait, &p, 0, -2, 0, -1); }  // lowering is always allowed
        // Priority counts against niceness: -2 raises the nice value by 2, and 19 is the highest
        // there is.
        EXPECT_EQ(p.nice.load(), std::min(base + 2, 19));
    }
}

TEST(TmcThread, CreationFailureThrowsWithTheErrorNumber) {
    if (testing::address_sanitizer || testing::thread_sanitizer) {
        GTEST_SKIP() << "a sanitizer's shadow memory alone takes more address space than the cap the test sets";
    }
    rlimit saved{};
    getrlimit(RLIMIT_AS, &saved);
    rlimit tight = saved;
    tight.rlim_cur = 512ull << 20;  // too little address space for a 1 GiB stack
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    std::string message;
    try {
        // 1 << 30 bytes is 1 GiB, twice the 512 MiB cap, so the stack cannot be mapped. Should the
        // thread start after all, flag_cancel lets the destructor end it, and the test fails
        // without hanging.
        tmc_thread_type thread(&sleep_until_cancelled, nullptr, 0, 0, tmc_thread_type::flag_cancel, 1 << 30);
    } catch (const tmc_exception_type& e) {
        message = e.what();
    }
    // The cap holds for the whole process, so it is lifted before the checks allocate anything.
    setrlimit(RLIMIT_AS, &saved);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // error number open.
    EXPECT_EQ(message.rfind("tmc_thread_type::pthread_create() fail, err=", 0), 0u) << message;
    EXPECT_EQ(message.back(), '\n');
}

TEST(TmcMutex, SecondLockByTheOwnerFailsInsteadOfHanging) {
    tmc_mutex_type mutex;
    ASSERT_EQ(mutex.lock(), 0);
    EXPECT_EQ(mutex.lock(), EDEADLK);
    // The refused second lock added no ownership, so one unlock is enough.
    EXPECT_EQ(mutex.unlock(), 0);
}

// A waiter that is inside its wait when another thread signals, through wait and timed_wait. A
// wake-up that never comes fails the test at a deadline: the timed waiter times out, and a plain
// waiter still blocked then is left behind (it holds its own share of the state).
TEST(TmcCond, SignalWakesAWaiter) {
    constexpr unsigned wake_limit_ms = 10000;
    struct shared {
        tmc_mutex_type mutex;
        tmc_cond_type cond;
        bool waiting = false;  // under the mutex: set by the waiter just before it waits
        bool ready = false;
        int result = -1;       // of the last wait
        std::atomic<bool> woken{false};
    };
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "timed_wait" : "wait");
        auto s = std::make_shared<shared>();
        std::thread waiter([s, timed] {
            timespec deadline{};
            // The deadline is absolute and made once, so waking early and waiting again does not
            // extend the limit.
            make_abs_timeout(&deadline, wake_limit_ms);
            s->mutex.lock();
            s->waiting = true;
            // A wait may return without a signal, so ready decides; a timeout also ends the loop
            // and stays in result for the test to report.
            while (!s->ready && s->result != ETIMEDOUT) {
                s->result = timed ? s->cond.timed_wait(s->mutex, deadline) : s->cond.wait(s->mutex);
            }
            s->mutex.unlock();
            s->woken = true;
        });
        // The waiter holds the mutex from setting waiting until its wait releases it, so once this
        // thread has the mutex and sees waiting, the waiter is inside the wait.
        bool signalled = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wake_limit_ms);
        while (!signalled && std::chrono::steady_clock::now() < give_up) {
            s->mutex.lock();
            if (s->waiting) {
                // Changed under the mutex that guards the waiter's check, so it cannot slip in
                // between that check and the wait.
                s->ready = true;
                EXPECT_EQ(s->cond.signal(), 0);
                signalled = true;
            }
            s->mutex.unlock();
            std::this_thread::yield();
        }
        EXPECT_TRUE(signalled) << "the waiter never began to wait";
        // Twice the waiter's own limit, so a timed waiter whose signal was lost has time to run
        // out and be joined.
        const bool woken = testing::eventually([&] { return s->woken.load(); }, 2 * wake_limit_ms);
        if (!woken) {
            waiter.detach();
            FAIL() << "the signal did not wake the waiter within " << 2 * wake_limit_ms << " ms";
        }
        waiter.join();
        EXPECT_EQ(s->result, 0) << "the wait ended by its deadline, not by the signal";
        EXPECT_TRUE(s->ready);
    }
}

TEST(TmcCond, TimedWaitReturnsTimedOutNotBeforeTheDeadline) {
    tmc_mutex_type mutex;
    tmc_cond_type cond;
    timespec deadline{};
    const uint64_t before = platform::monotonic_ms();
    make_abs_timeout(&deadline, 40);
    mutex.lock();
    int result = 0;
    // Nobody signals here, so a 0 is a spurious wake-up and the wait goes on towards the same
    // deadline.
    while ((result = cond.timed_wait(mutex, deadline)) == 0) {
    }
    mutex.unlock();
    EXPECT_EQ(result, ETIMEDOUT);
    EXPECT_GE(platform::monotonic_ms() - before, 39u);  // the deadline is truncated to milliseconds
}

TEST(AbsTimeout, CarriesMillisecondsIntoSeconds) {
    struct Case {
        time_t now_s;
        unsigned now_ms, ms;
        time_t sec;
        long nsec;
    };
    // The milliseconds are summed and whole seconds carried: 250 + 2750 = 3000 takes 10 s to 13 s
    // with nothing left, and 999 + 999 = 1998 takes 5 s to 6 s with 998 ms, or 998,000,000 ns.
    const Case cases[] = {
        {10, 0, 0, 10, 0},
        {10, 999, 1, 11, 0},
        {10, 500, 1500, 12, 0},
        {10, 250, 2750, 13, 0},
        {5, 999, 999, 6, 998000000},
        {7, 1, 3004, 10, 5000000},
    };
    for (const auto& c : cases) {
        const timespec t = abs_timeout_after(c.now_s, c.now_ms, c.ms);
        EXPECT_EQ(t.tv_sec, c.sec) << c.now_s << "s " << c.now_ms << "ms + " << c.ms;
        EXPECT_EQ(t.tv_nsec, c.nsec) << c.now_s << "s " << c.now_ms << "ms + " << c.ms;
    }
}

}  // namespace
}  // namespace zorv
