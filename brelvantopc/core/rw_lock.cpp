/*
 * Keeps one count of holders, readers and writer alike, under a mutex, with a condition variable
 * for each side. A writer announces itself as waiting before it sleeps, which already shuts out
 * new readers, and enters when the count reaches zero. Unlock serves both kinds and decides which
 * side to wake.
 */
#include "brelvantopc/core/rw_lock.h"

#include <chrono>
#include <cstdio>

void CRWLock::ReadLock() {
    std::unique_lock<std::mutex> hold(mutex_);
    readersMayEnter_.wait(hold, [this] { return readers_may_enter(); });
    ++holders_;
}

bool CRWLock::TryReadLock() {
    while (readers_may_enter()) {
        // The mutex is only ever held to change the counts, never across a wait.
        std::unique_lock<std::mutex> hold(mutex_);
        if (readersMayEnter_.wait_for(hold, std::chrono::milliseconds(1), [this] { return readers_may_enter(); })) {
            ++holders_;
            return true;
        }
    }
    return false;
}

void CRWLock::WriteLock() {
    std::unique_lock<std::mutex> hold(mutex_);
    waitingWriters_.fetch_add(1, std::memory_order_relaxed);
    writerMayEnter_.wait(hold, [this] { return holders_ == 0; });
    waitingWriters_.fetch_sub(1, std::memory_order_relaxed);
    ++holders_;
    writerActive_.store(1, std::memory_order_relaxed);
}

void CRWLock::Unlock() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (holders_ == 0) {
        std::puts("cannot unlock reader/writer lock");
        return;
    }
    writerActive_.store(0, std::memory_order_relaxed);
    --holders_;
    // With two readers inside and a writer waiting, the first unlock wakes nobody; the second
    // brings the count to zero and wakes one writer.
    if (holders_ == 0 && waitingWriters_.load(std::memory_order_relaxed) > 0) {
        writerMayEnter_.notify_one();
    } else if (waitingWriters_.load(std::memory_order_relaxed) == 0) {
        readersMayEnter_.notify_all();
    }
}

int32_t CRWLock::holders() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return holders_;
}
