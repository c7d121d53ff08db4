/*
 * Checks the reader/writer lock's rules: readers share, a waiting writer shuts out new readers and
 * goes in before them, and a try never waits. The ordering tests park threads on a held lock, use
 * waiting_writers to know that the writer is queued, release the lock and read the order of entry
 * from a shared log. The last test runs readers and a writer freely and counts the times they were
 * inside together.
 */
#include "brelvantopc/core/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;

bool soon(const std::function<bool()>& done) { return zorv::testing::eventually(done, 2000); }

// Entries from several threads in the order they were made. get returns a copy under the mutex, so
// the log can be read while threads still write to it.
struct order_log {
    std::mutex lock;
    std::vector<std::string> entries;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> hold(lock);
        entries.push_back(e);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> hold(lock);
        return entries;
    }
};

TEST(RWLock, WriterWaitingBehindReadersShutsOutNewReaders) {
    CRWLock lock;
    lock.ReadLock();
    lock.ReadLock();  // two readers (the lock counts holders, not threads)
    order_log log;
    std::thread writer([&] {
        lock.WriteLock();
        log.add("writer in");
        // Holds the lock for a while, so that a reader let in too early would put its entry
        // between the writer's two.
        std::this_thread::sleep_for(20ms);
        log.add("writer out");
        lock.Unlock();
    });
    // The writer has to be queued first; with only readers on the lock the try below would
    // succeed.
    ASSERT_TRUE(soon([&] { return lock.waiting_writers() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.TryReadLock());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
    std::thread third([&] {
        lock.ReadLock();
        log.add("third reader in");
        lock.Unlock();
    });
    // Time for the third reader to get in wrongly; the log is still empty only if both threads
    // wait.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log.get().empty());
    // One call for each ReadLock above; the writer can enter only after the second.
    lock.Unlock();
    lock.Unlock();
    writer.join();
    third.join();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"writer in", "writer out", "third reader in"}));
    EXPECT_EQ(lock.holders(), 0);
}

TEST(RWLock, NextWriterEntersBeforeWaitingReaders) {
    CRWLock lock;
    lock.WriteLock();
    order_log log;
    std::thread second_writer([&] {
        lock.WriteLock();
        log.add("writer");
        lock.Unlock();
    });
    ASSERT_TRUE(soon([&] { return lock.waiting_writers() == 1; }));
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            lock.ReadLock();
            log.add("reader");
            lock.Unlock();
        });
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log.get().empty());
    lock.Unlock();
    second_writer.join();
    for (std::thread& t : readers) {
        t.join();
    }
    const std::vector<std::string> order = log.get();
    // The three readers log the same word, so only the writer's place at the front is checked.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "writer");
}

TEST(RWLock, TryReadLockSucceedsOnAFreeOrReadHeldLock) {
    CRWLock lock;
    EXPECT_TRUE(lock.TryReadLock());
    EXPECT_TRUE(lock.TryReadLock());
    std::atomic<bool> other{false};
    std::thread t([&] { other = lock.TryReadLock(); });
    t.join();
    EXPECT_TRUE(other);
    // Two holds from this thread and one from a thread that has ended. As holds belong to no
    // thread, the loop below gives back all three from here.
    EXPECT_EQ(lock.holders(), 3);
    for (int i = 0; i < 3; ++i) {
        lock.Unlock();
    }
    lock.WriteLock();
    EXPECT_FALSE(lock.TryReadLock());
    lock.Unlock();
    EXPECT_TRUE(lock.TryReadLock());
    lock.Unlock();
}

TEST(RWLock, UnlockWithoutHolderChangesNothing) {
    CRWLock lock;
    testing::internal::CaptureStdout();
    lock.Unlock();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot unlock reader/writer lock\n");
    // The count must not drop to -1, and the lock has to work normally afterwards.
    EXPECT_EQ(lock.holders(), 0);
    lock.WriteLock();
    EXPECT_EQ(lock.writer_active(), 1);
    lock.Unlock();
    EXPECT_EQ(lock.writer_active(), 0);
}

// Camera-like readers that give up behind a writer, against a writer that changes the guarded
// state: no reader is ever inside with the writer, and both sides get in.
TEST(RWLock, StressTryReadersAgainstAWriter) {
    CRWLock lock;
    std::atomic<int> readers_inside{0}, writers_inside{0}, overlaps{0};
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, dropped{0}, writes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                if (!lock.TryReadLock()) {
                    ++dropped;
                    continue;
                }
                // Each side counts itself in before it looks at the other's counter. If both are
                // inside together, at least one of them sees the other.
                readers_inside.fetch_add(1);
                if (writers_inside.load() != 0) {
                    ++overlaps;
                }
                ++reads;
                readers_inside.fetch_sub(1);
                lock.Unlock();
            }
        });
    }
    std::thread blocking_reader([&] {
        while (!stop) {
            // This reader does not count itself in, so an overlap with it is found by its own
            // check and not by the writer's.
            lock.ReadLock();
            if (writers_inside.load() != 0) {
                ++overlaps;
            }
            lock.Unlock();
        }
    });
    std::thread writer([&] {
        // The writer's fixed number of rounds sets the length of the test; the readers run until
        // it is done.
        for (int i = 0; i < 2000; ++i) {
            lock.WriteLock();
            writers_inside.fetch_add(1);
            if (readers_inside.load() != 0 || writers_inside.load() != 1) {
                ++overlaps;
            }
            ++writes;
            writers_inside.fetch_sub(1);
            lock.Unlock();
        }
    });
    writer.join();
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    blocking_reader.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(writes.load(), 2000);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(lock.holders(), 0);
}

}  // namespace
