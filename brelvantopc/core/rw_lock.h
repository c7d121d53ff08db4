// Writer-preferring reader/writer lock of the scene: once a writer waits, no new reader enters.
// Not re-entrant; every successful lock is matched by one Unlock on the same thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CRWLock {
public:
    CRWLock() = default;
    ~CRWLock() { Close(); }
    CRWLock(const CRWLock&) = delete;
    CRWLock& operator=(const CRWLock&) = delete;

    void ReadLock();
    // A read lock in 1 ms tries, given up (false) as soon as a writer waits for or holds the lock.
    bool TryReadLock();
    void WriteLock();
    // Gives back a read or a write lock. Without a holder: "cannot unlock reader/writer lock".
    void Unlock();
    // Nothing to release: the lock lives in its owner.
    void Close() {}

    // For tests: the counts.
    int32_t holders() const;
    int32_t waiting_writers() const { return waitingWriters_.load(std::memory_order_relaxed); }
    int32_t writer_active() const { return writerActive_.load(std::memory_order_relaxed); }

private:
    bool readers_may_enter() const { return waitingWriters_.load(std::memory_order_relaxed) == 0 &&
                                            writerActive_.load(std::memory_order_relaxed) == 0; }

    mutable std::mutex mutex_;
    std::condition_variable readersMayEnter_;
    std::condition_variable writerMayEnter_;
    int32_t holders_ = 0;
    // Changed under the mutex; TryReadLock reads them without it, as a hint.
    std::atomic<int32_t> waitingWriters_{0};
    std::atomic<int32_t> writerActive_{0};
};
