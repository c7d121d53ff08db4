/*
 * Tests a bounded queue that passes copied samples from a pushing thread to a popping one. Records
 * carry a running number as their stamp, so lost or reordered ones show up when they are popped.
 * The tests go from copying a sample through the drop of the oldest record and the timed and
 * unlimited waits to a fast writer with a slow reader.
 */
#include "zandrelle/devices/sample_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace zorv::devices {
namespace {

// The number goes into both the stamp and each byte; the bytes keep only its low eight bits.
std::unique_ptr<byte_buffer> record_of(int value, int length = 16) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length), static_cast<uint8_t>(value));
    return sample_queue::copy_sample(bytes.data(), length, value);
}

TEST(SampleQueue, CopyHoldsTheBytesAndTheStamp) {
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    std::unique_ptr<byte_buffer> record = sample_queue::copy_sample(bytes, 5, 1234);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->length, 5);
    EXPECT_EQ(record->capacity, 5);
    EXPECT_FALSE(record->borrowed);
    EXPECT_EQ(record->value, 1234);
    EXPECT_EQ(std::memcmp(record->data, bytes, 5), 0);
    // Empty, negative and null input all give null, not an empty record.
    EXPECT_EQ(sample_queue::copy_sample(bytes, 0, 0), nullptr);
    EXPECT_EQ(sample_queue::copy_sample(bytes, -1, 0), nullptr);
    EXPECT_EQ(sample_queue::copy_sample(nullptr, 5, 0), nullptr);
}

// The queue holds six, so the seventh push drops record 1 and leaves 2 to 7. The last pop shows
// that nothing else was held.
TEST(SampleQueue, SevenPushesKeepSixAndTheOldestIsGone) {
    sample_queue queue;
    for (int i = 1; i <= 7; ++i) queue.push(record_of(i));
    EXPECT_EQ(queue.size(), 6u);
    for (int expected = 2; expected <= 7; ++expected) {
        std::unique_ptr<byte_buffer> record = queue.pop(10);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->value, expected);
    }
    EXPECT_EQ(queue.pop(1), nullptr);
}

TEST(SampleQueue, TimedPopOnAnEmptyQueueGivesNullAfterTheWait) {
    sample_queue queue;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.pop(200), nullptr);
    // Ten milliseconds below the wait, to allow for a timer that fires slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

TEST(SampleQueue, UnlimitedPopWaitsForAPush) {
    sample_queue queue;
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        // The delay gives the pop below time to start waiting on an empty queue; its argument 0
        // means no time limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pushed = true;
        queue.push(record_of(9));
    });
    std::unique_ptr<byte_buffer> record;
    // A spurious wake-up gives null; a real push must come out.
    for (int tries = 0; tries < 5 && record == nullptr; ++tries) record = queue.pop(0);
    producer.join();
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(pushed);
    EXPECT_EQ(record->value, 9);
}

TEST(SampleQueue, SixtyPushesASecondAgainstASlowReader) {
    // Under ASan and TSan this shows the push never waits for the reader and nothing leaks; the
    // reader, six times slower than the pushes, gets the records in order with the newest last.
    sample_queue queue;
    std::atomic<bool> done{false};
    std::atomic<size_t> most_held{0};
    std::thread producer([&] {
        for (int i = 1; i <= 60; ++i) {
            queue.push(record_of(i, 64 * 1024));
            // Only this thread writes most_held, so the separate load and store can't lose a
            // value.
            most_held = std::max(most_held.load(), queue.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        done = true;
    });
    int last = 0;
    int taken = 0;
    // done is set after the last push, so the loop can't end while record 60 is still queued.
    while (!done || queue.size() > 0) {
        std::unique_ptr<byte_buffer> record = queue.pop(50);
        if (record == nullptr) continue;
        // Greater, not equal to last + 1: dropped records leave gaps, but the order must hold.
        EXPECT_GT(record->value, last);
        last = record->value;
        ++taken;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    producer.join();
    EXPECT_EQ(last, 60);
    // The pushes take about a second and the reader 100 ms a record, so it gets roughly ten and
    // then the few still queued.
    EXPECT_LT(taken, 60);
    EXPECT_LE(most_held.load(), sample_queue::capacity);
}

}  // namespace
}  // namespace zorv::devices
