// The capture sink's queue of copied samples: the streaming thread pushes without ever waiting,
// the consumer takes the oldest with a bounded wait. At most `capacity` records are kept; a push
// beyond that drops the oldest.
#pragma once
#include <deque>
#include <memory>

#include "zandrelle/base/byte_buffer.h"
#include "zandrelle/base/threads.h"

namespace zorv::devices {

class sample_queue {
public:
    static constexpr size_t capacity = 6;

    sample_queue() = default;
    ~sample_queue();
    sample_queue(const sample_queue&) = delete;
    sample_queue& operator=(const sample_queue&) = delete;

    // A new record owning a copy of `length` bytes (its block length + 4 bytes), stamped in
    // milliseconds; null when length is 0 or less or memory is short.
    static std::unique_ptr<byte_buffer> copy_sample(const void* data, int length, int stamp_ms);

    // Puts the record at the front, drops the oldest beyond the capacity, wakes one reader. The
    // lock is held for the queue operation only; the dropped record is freed after it.
    void push(std::unique_ptr<byte_buffer> record);

    // The oldest record, or null when none came: waits once, at most wait_ms milliseconds (0: no
    // limit), when the queue is empty.
    std::unique_ptr<byte_buffer> pop(unsigned wait_ms);

    size_t size();

private:
    tmc_mutex_type lock_;
    tmc_cond_type signal_;
    std::deque<byte_buffer*> records_;  // newest at the front; owned
};

}  // namespace zorv::devices
