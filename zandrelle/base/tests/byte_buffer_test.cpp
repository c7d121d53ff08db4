/*
 * Pins down how a growable byte block allocates, writes, grows and frees. A write ends the content
 * where it ends: the length becomes position plus size, even when that is shorter than before.
 * Whether a call moved the content to a new block is seen by comparing the data pointer with one
 * saved earlier. Calls that cannot be met return -1 and leave the length and capacity as they
 * were.
 */
#include "zandrelle/base/byte_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace zorv {
namespace {

std::string content(const byte_buffer& b) { return std::string(reinterpret_cast<const char*>(b.data), static_cast<size_t>(b.length)); }

// Touches the four spare bytes behind the capacity: AddressSanitizer reports a block that lacks them.
void touch_spare_bytes(byte_buffer& b) {
    for (unsigned i = 0; i < byte_buffer::spare_bytes; ++i) {
        // capacity is the first index behind the usable bytes, so the loop writes from there up to
        // capacity + 3.
        b.data[b.capacity + static_cast<int>(i)] = 0;
    }
}

TEST(ByteBuffer, ConstructionAllocatesCapacityPlusFour) {
    byte_buffer b(33, 16);
    EXPECT_EQ(b.tag, 33);
    EXPECT_EQ(b.capacity, 16);
    EXPECT_EQ(b.length, 0);
    EXPECT_FALSE(b.borrowed);
    EXPECT_EQ(b.value, 0);
    EXPECT_EQ(b.user_pointer, nullptr);
    ASSERT_NE(b.data, nullptr);
    touch_spare_bytes(b);

    byte_buffer empty(0, 0);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.capacity, 0);
}

TEST(ByteBuffer, WriteAtPastTheEndOfAnEmptyBuffer) {
    byte_buffer b;
    const char source[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The end, 100 + 10 = 110, becomes both length and capacity. Nothing is expected of bytes 0 to
    // 99, which no write has set.
    EXPECT_EQ(b.write_at(source, 10, 100), 110);
    EXPECT_EQ(b.capacity, 110);
    EXPECT_EQ(b.length, 110);
    EXPECT_EQ(std::memcmp(b.data + 100, source, 10), 0);
    touch_spare_bytes(b);
}

TEST(ByteBuffer, WriteAtTable) {
    struct Case {
        const char* name;
        std::string initial;  // written at 0 first
        int initial_capacity;
        std::string source;
        unsigned position;
        bool block_kept;
        std::string expected_prefix;  // the first bytes after the write
        int expected_length;
    };
    // A write that ends below the capacity keeps the block (4 + 4 = 8 against 21); one that ends
    // exactly at it does not (8 against 8). In the third row growth carries over only the bytes
    // before position 5, so "01234" and eight new bytes make 13.
    const Case cases[] = {
        {"inside the capacity", std::string(20, 'a'), 21, "wxyz", 4, true, "aaaawxyz", 8},
        {"growth keeps bytes before the position", "0123456789", 10, "xy", 20, false, "0123456789", 22},
        {"growth keeps only up to the position", "0123456789", 10, "ABCDEFGH", 5, false, "01234ABCDEFGH", 13},
        {"end equal to the capacity grows", "0123", 8, "4567", 4, false, "01234567", 8},
    };
    for (const auto& c : cases) {
        byte_buffer b(0, c.initial_capacity);
        ASSERT_EQ(b.write_at(c.initial.data(), static_cast<unsigned>(c.initial.size()), 0),
                  static_cast<int>(c.initial.size()))
            << c.name;
        // Saved after the first write, because that write can replace the block too: ten bytes
        // into a capacity of 10 reach its end.
        const uint8_t* before = b.data;
        EXPECT_EQ(b.write_at(c.source.data(), static_cast<unsigned>(c.source.size()), c.position), c.expected_length)
            << c.name;
        EXPECT_EQ(b.data == before, c.block_kept) << c.name;
        EXPECT_EQ(b.length, c.expected_length) << c.name;
        EXPECT_GT(b.capacity, 0) << c.name;
        EXPECT_EQ(content(b).substr(0, c.expected_prefix.size()), c.expected_prefix) << c.name;
        // For position 20 behind ten bytes this finds the two new bytes at the tail; the gap
        // between is left unchecked.
        if (c.position >= c.initial.size()) {
            EXPECT_EQ(content(b).substr(c.position), c.source) << c.name;
        }
    }
}

TEST(ByteBuffer, WriteAtWithNoBytesChangesNothing) {
    byte_buffer b(0, 8);
    const uint8_t* before = b.data;
    // A null source or a size of 0 makes the call a no-op that returns 0.
    EXPECT_EQ(b.write_at(nullptr, 4, 0), 0);
    EXPECT_EQ(b.write_at("x", 0, 0), 0);
    EXPECT_EQ(b.data, before);
    EXPECT_EQ(b.length, 0);
}

TEST(ByteBuffer, WriteAtFromItsOwnBlockWhileGrowing) {
    byte_buffer b;
    b.write_at("abcdef", 6, 0);
    EXPECT_EQ(b.write_at(b.data, 6, 6), 12);  // the source lies in the block being replaced
    EXPECT_EQ(content(b), "abcdefabcdef");
    EXPECT_EQ(b.write_at(b.data + 2, 4, 0), 4);  // overlapping, inside the capacity; the length is the end
    EXPECT_EQ(content(b), "cdef");
}

TEST(ByteBuffer, WriteAtThatCannotGrowKeepsEverything) {
    byte_buffer b;
    b.write_at("keep", 4, 0);
    const uint8_t* before = b.data;
    // The end is UINT_MAX - 1, and four spare bytes on top would wrap a 32-bit size to 2, so the
    // call must refuse instead of allocating a tiny block.
    EXPECT_EQ(b.write_at("x", 1, UINT_MAX - 2), -1);
    EXPECT_EQ(b.data, before);
    EXPECT_EQ(b.capacity, 4);
    EXPECT_EQ(content(b), "keep");
}

TEST(ByteBuffer, ReserveGrowsOnlyWhenNeededAndKeepsTheContent) {
    byte_buffer b(0, 16);
    const uint8_t* before = b.data;
    EXPECT_EQ(b.reserve(0, 0), 0);
    EXPECT_EQ(b.reserve(10, 0), 0);
    // 8 + 8 = 16 equals the capacity and still fits; write_at, in contrast, grows when its end
    // reaches the capacity.
    EXPECT_EQ(b.reserve(8, 8), 0);
    EXPECT_EQ(b.data, before);
    EXPECT_EQ(b.capacity, 16);

    b.write_at("payload", 7, 0);
    EXPECT_EQ(b.reserve(32, 100), 0);
    EXPECT_EQ(b.capacity, 132);
    EXPECT_EQ(content(b), "payload");
    touch_spare_bytes(b);
}

TEST(ByteBuffer, PrepareSetsTheLengthAndRoomForTheHeadroom) {
    byte_buffer b(0, 8);
    const uint8_t* before = b.data;
    EXPECT_EQ(b.prepare(2, 6), 0);
    EXPECT_EQ(b.data, before);
    EXPECT_EQ(b.length, 6);
    EXPECT_EQ(b.prepare(32, 100), 0);
    EXPECT_EQ(b.capacity, 132);
    EXPECT_EQ(b.length, 100);
    touch_spare_bytes(b);
    // UINT_MAX + 10 would wrap to 9 and seem to fit, so the sum must be caught before it is
    // compared with the capacity.
    EXPECT_EQ(b.prepare(UINT_MAX, 10), -1);
    EXPECT_EQ(b.length, 100);
    EXPECT_EQ(b.capacity, 132);
}

TEST(ByteBuffer, BorrowedBlockIsNeverFreed) {
    uint8_t outside[8] = {'b', 'o', 'r', 'r', 'o', 'w', 'e', 'd'};
    {
        byte_buffer b;
        b.data = outside;
        b.borrowed = true;
        b.capacity = 4;
        b.length = 4;
        // The buffer is told of only four of the array's eight bytes, so it must move, although
        // the array has room.
        EXPECT_EQ(b.write_at("!", 1, 4), 5);  // grows into a block of its own
        EXPECT_FALSE(b.borrowed);
        EXPECT_NE(b.data, outside);
        EXPECT_EQ(content(b), "borr!");
    }  // frees its own block, not the array
    {
        byte_buffer b;
        b.data = outside;
        b.borrowed = true;
    }
    EXPECT_EQ(outside[0], 'b');
}

}  // namespace
}  // namespace zorv
