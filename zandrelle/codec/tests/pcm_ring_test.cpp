/*
 * Checks the byte ring behind pcm_buffer by running short scripts of writes and reads and
 * comparing the bookkeeping after every step. A write that does not fit pushes out the oldest
 * bytes by moving the read position, whereas a read gets the full count it asks for or nothing.
 * The steps of a script share one ring, so each expectation builds on the steps before it.
 */
#include "zandrelle/codec/pcm_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv {
namespace {

// One step on a ring of 8 bytes: write the text's bytes ("+abc") or read n bytes ("-3"), with what
// the read gives and the bookkeeping afterwards.
struct ring_step {
    std::string op;
    std::string read;  // the bytes a read gives ("" when it gives nothing)
    // fill is the number of bytes held. The positions run from 0 to 8 inclusive: 8 is the end of
    // the block, and the next access from there starts at 0.
    int fill, write, read_position;
};

struct ring_case {
    const char* name;
    std::vector<ring_step> steps;
};

TEST(PcmRing, WritesAndReadsWrapAndOverflowKeepingTheNewestBytes) {
    // In the overflow case without wrapping, six bytes (d to i) are held when jkl arrives. That
    // makes nine, so d is dropped, the write position goes from 1 to 4 and the read position
    // follows it to 4. On a full ring the two positions are equal, as they are on an empty one, so
    // only fill tells these states apart.
    const ring_case cases[] = {
        {"write and read in place", {{"+abc", "", 3, 3, 0}, {"-2", "ab", 1, 3, 2}, {"-1", "c", 0, 3, 3}}},
        {"a read of more than is held gives nothing",
         {{"+abc", "", 3, 3, 0}, {"-4", "", 3, 3, 0}, {"-3", "abc", 0, 3, 3}}},
        {"a write wraps and a read crosses the end",
         {{"+abcdef", "", 6, 6, 0}, {"-5", "abcde", 1, 6, 5}, {"+ghij", "", 5, 2, 5}, {"-5", "fghij", 0, 2, 2}}},
        {"a write to the very end, then one that starts at the front",
         {{"+abcdefgh", "", 8, 8, 8}, {"-8", "abcdefgh", 0, 8, 8}, {"+xy", "", 2, 2, 8}, {"-2", "xy", 0, 2, 2}}},
        {"overflow without wrapping drops the oldest bytes",
         {{"+abcde", "", 5, 5, 0},
          {"-3", "abc", 2, 5, 3},
          {"+fgh", "", 5, 8, 3},
          {"+i", "", 6, 1, 3},
          {"+jkl", "", 8, 4, 4},
          {"-8", "efghijkl", 0, 4, 4}}},
        {"overflow that wraps past the read position",
         {{"+abcdef", "", 6, 6, 0}, {"+ghijk", "", 8, 3, 3}, {"-8", "defghijk", 0, 3, 3}}},
        {"a write longer than the ring keeps its first bytes",
         {{"+ab", "", 2, 2, 0}, {"+0123456789", "", 8, 2, 2}, {"-8", "01234567", 0, 2, 2}}},
        {"an empty write or read changes nothing", {{"+abc", "", 3, 3, 0}, {"+", "", 3, 3, 0}, {"-0", "", 3, 3, 0}}},
    };
    for (const auto& c : cases) {
        pcm_buffer ring(8);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const ring_step& s = c.steps[i];
            const std::string where = std::string(c.name) + ", step " + std::to_string(i) + " " + s.op;
            if (s.op[0] == '+') {
                const std::string bytes = s.op.substr(1);
                const unsigned stored = ring_write(ring, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                   static_cast<unsigned>(bytes.size()));
                // The result counts the bytes taken from this write, not the older ones it pushed
                // out.
                EXPECT_EQ(stored, std::min<unsigned>(static_cast<unsigned>(bytes.size()), 8u)) << where;
            } else {
                const auto n = static_cast<unsigned>(std::stoi(s.op.substr(1)));
                std::string out(n, '?');
                const unsigned got = ring_read(ring, reinterpret_cast<uint8_t*>(out.data()), n);
                // Cutting the text to the returned count makes a partial read fail against the
                // expected bytes.
                EXPECT_EQ(got == 0 ? std::string() : out.substr(0, got), s.read) << where;
            }
            EXPECT_EQ(ring.fill, s.fill) << where;
            EXPECT_EQ(ring.write_position, s.write) << where;
            EXPECT_EQ(ring.read_position, s.read_position) << where;
        }
    }
}

TEST(PcmRing, ClearEmptiesAndZeroes) {
    pcm_buffer ring(4);
    const uint8_t bytes[] = {1, 2, 3};
    ring_write(ring, bytes, 3);
    ring_clear(ring);
    EXPECT_EQ(ring.fill, 0);
    EXPECT_EQ(ring.write_position, 0);
    EXPECT_EQ(ring.read_position, 0);
    // All four bytes are compared, including the one that was never written.
    EXPECT_EQ(std::vector<uint8_t>(ring.data, ring.data + 4), std::vector<uint8_t>(4, 0));
    uint8_t out[1];
    EXPECT_EQ(ring_read(ring, out, 1), 0u);

    pcm_buffer none(0);  // no block: nothing is stored or read
    EXPECT_EQ(ring_write(none, bytes, 3), 0u);
    EXPECT_EQ(ring_read(none, out, 1), 0u);
}

}  // namespace
}  // namespace zorv
