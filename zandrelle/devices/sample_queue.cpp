/*
 * Hands copied media samples from a producer thread to a reader through a short bounded queue.
 * copy_sample builds the record without taking the lock; push takes ownership and puts it at the
 * front, and pop passes ownership on from the back. A reader that falls behind loses the oldest
 * records, while the producer waits for nothing but the lock.
 */
#include "zandrelle/devices/sample_queue.h"

#include <cstring>
#include <new>

namespace zorv::devices {

sample_queue::~sample_queue() {
    for (byte_buffer* record : records_) delete record;
}

std::unique_ptr<byte_buffer> sample_queue::copy_sample(const void* data, int length, int stamp_ms) {
    if (data == nullptr || length <= 0) return nullptr;
    std::unique_ptr<byte_buffer> record(new (std::nothrow) byte_buffer(0, length));
    if (record == nullptr || record->data == nullptr) return nullptr;
    std::memcpy(record->data, data, static_cast<size_t>(length));
    record->length = length;
    record->value = stamp_ms;
    return record;
}

void sample_queue::push(std::unique_ptr<byte_buffer> record) {
    if (record == nullptr) return;
    byte_buffer* dropped = nullptr;
    lock_.lock();
    records_.push_front(record.release());
    // One push adds one record, so dropping one restores the limit: 6 become 7, then 6 again.
    if (records_.size() > capacity) {
        dropped = records_.back();
        records_.pop_back();
    }
    lock_.unlock();
    delete dropped;
    signal_.signal();
}

std::unique_ptr<byte_buffer> sample_queue::pop(unsigned wait_ms) {
    lock_.lock();
    if (records_.empty()) {
        if (wait_ms == 0) {
            signal_.wait(lock_);
        } else {
            timespec deadline;
            make_abs_timeout(&deadline, wait_ms);
            signal_.timed_wait(lock_, deadline);
        }
    }
    // The wait returns with the lock held again, and a timeout may leave the deque empty, so it is
    // tested afresh.
    byte_buffer* oldest = nullptr;
    if (!records_.empty()) {
        oldest = records_.back();
        records_.pop_back();
    }
    lock_.unlock();
    return std::unique_ptr<byte_buffer>(oldest);
}

size_t sample_queue::size() {
    lock_.lock();
    const size_t n = records_.size();
    lock_.unlock();
    return n;
}

}  // namespace zorv::devices
