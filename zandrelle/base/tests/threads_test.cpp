#include "zandrelle/base/threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/clock/clock.h"

namespace zorv {
namespace {

size_t stack_size_of_current_thread() {
    pthread_attr_t attr;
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
    std::atomic<int> nice{-100};
    std::atomic<unsigned> flags_seen{0};
    std::atomic<int> value_seen{0};
};

void record_and_wait(void* argument, std::atomic<unsigned>* flags, int value) {
    auto* p = static_cast<probe*>(argument);
    p->stack_size = stack_size_of_current_thread();
    errno = 0;
    p->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    p->flags_seen = flags->load() & ~tmc_thread_type::flag_joined;  // the destructor may have set it
    p->value_seen = value;
    while (!p->release) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p->finished = true;
}

void run_until_joined(void* argument, std::atomic<unsigned>* flags, int) {
    auto* p = static_cast<probe*>(argument);
    while (!(flags->load() & tmc_thread_type::flag_joined)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p->finished = true;
}

[[maybe_unused]] void sleep_until_cancelled(void* argument, std::atomic<unsigned>*, int) {
    if (argument != nullptr) {
        static_cast<probe*>(argument)->release = true;  // running
    }
    for (;;) {
        pthread_testcancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(TmcThread, StackSizeRules) {
    struct Case {
        int requested;
        size_t set;  // 0: the system default
    };
    const Case cases[] = {{-1, 1048576}, {-100, 1048576}, {0, 0}, {8192, 0}, {16383, 0}, {16384, 16384}, {262144, 262144}};
    for (const auto& c : cases) {
        EXPECT_EQ(tmc_thread_type::stack_size_for(c.requested), c.set) << "requested " << c.requested;
    }
}

TEST(TmcThread, ThreadsGetTheStackAskedFor) {
    for (int requested : {-1, 262144}) {
        probe p;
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
    EXPECT_FALSE(p.finished);  // the body is still blocked
    p.release = true;
    for (int i = 0; i < 5000 && !p.finished; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(p.finished);
}

// AddressSanitizer's runtime does not survive the forced unwind of a cancelled thread.
#if !defined(__SANITIZE_ADDRESS__)
TEST(TmcThread, CancelFlagCancelsBeforeJoining) {
    probe p;
    {
        tmc_thread_type thread(&sleep_until_cancelled, &p, 0, 0, tmc_thread_type::flag_cancel, -1);
        while (!p.release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }  // the body never returns by itself: the destructor returns only because it cancelled it
    EXPECT_FALSE(p.finished);
}
#endif

TEST(TmcThread, PriorityIsBestEffort) {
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
        EXPECT_EQ(p.nice.load(), std::min(base + 2, 19));
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(TmcThread, CreationFailureThrowsWithTheErrorNumber) {
    rlimit saved{};
    getrlimit(RLIMIT_AS, &saved);
    rlimit tight = saved;
    tight.rlim_cur = 512ull << 20;  // too little address space for a 1 GiB stack
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    std::string message;
    try {
        tmc_thread_type thread(&sleep_until_cancelled, nullptr, 0, 0, tmc_thread_type::flag_cancel, 1 << 30);
    } catch (const tmc_exception_type& e) {
        message = e.what();
    }
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(message.rfind("tmc_thread_type::pthread_create() fail, err=", 0), 0u) << message;
    EXPECT_EQ(message.back(), '\n');
}
#endif

TEST(TmcMutex, SecondLockByTheOwnerFailsInsteadOfHanging) {
    tmc_mutex_type mutex;
    ASSERT_EQ(mutex.lock(), 0);
    EXPECT_EQ(mutex.lock(), EDEADLK);
    EXPECT_EQ(mutex.unlock(), 0);
}

TEST(TmcCond, SignalWakesAWaiter) {
    tmc_mutex_type mutex;
    tmc_cond_type cond;
    bool ready = false;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mutex.lock();
        ready = true;
        cond.signal();
        mutex.unlock();
    });
    mutex.lock();
    while (!ready) {
        cond.wait(mutex);
    }
    mutex.unlock();
    signaller.join();
    EXPECT_TRUE(ready);
}

TEST(TmcCond, TimedWaitReturnsTimedOutNotBeforeTheDeadline) {
    tmc_mutex_type mutex;
    tmc_cond_type cond;
    timespec deadline{};
    const uint64_t before = platform::monotonic_ms();
    make_abs_timeout(&deadline, 40);
    mutex.lock();
    int result = 0;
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
