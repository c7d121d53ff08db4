/*
 * Codes are written with bit_writer, copied into a block of exactly their size and read back with
 * bit_reader, which has to return the value and stop at the bit where the code ended. The failure
 * tests use codes that are too long or cut off, and expect the value 0, a failed flag and a
 * position at the end of the block. Fixed-width fields are checked against bytes worked out by
 * hand.
 */
#include "zandrelle/codec/bit_reader.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "bit_writer.h"
#include "tests/support/exact_block.h"

namespace zorv {
namespace {

using testing::bit_writer;
using testing::exact_block;

// Ones up to the byte boundary, so that the code is the last thing before the end of the block.
exact_block block_of(bit_writer& w) {
    // The padding goes into the caller's writer, so the end of the code has to be taken from
    // bit_count() before this function is called.
    while (w.bit_count() % 8 != 0) {
        w.put(1, 1);
    }
    return exact_block(w.bytes());
}

TEST(BitReader, UnsignedCodesOfEveryLength) {
    // 0..30 are the codes of up to 9 bits (one table look-up); from 31 on the leading zeros are counted.
    const uint64_t values[] = {0, 1, 2, 3, 6, 7, 14, 15, 29, 30, 31, 32, 62, 63, 1000, 65535, 0x7FFFFFFF, 0xFFFFFFFE};
    for (const uint64_t value : values) {
        for (const int skew : {0, 3, 7}) {  // the code starts at each position within a byte
            bit_writer w;
            w.put(0x55, skew).ue(value);
            const int code_end = w.bit_count();
            const exact_block block = block_of(w);
            for (const bool short_form : {false, true}) {
                bit_reader r(block.data(), block.size());
                r.read(skew);
                EXPECT_EQ(short_form ? r.ue_short() : r.ue(), value) << value << " at bit " << skew;
                EXPECT_FALSE(r.failed()) << value;
                EXPECT_EQ(r.bit_position(), code_end) << value;
            }
        }
    }
}

TEST(BitReader, SignedCodes) {
    const int64_t values[] = {0, 1, -1, 2, -2, 15, -15, 16, -16, 1000, -1000, 0x7FFFFFFF, -0x7FFFFFFF};
    for (const int64_t value : values) {
        bit_writer w;
        w.put(1, 1).se(value);
        const int code_end = w.bit_count();
        const exact_block block = block_of(w);
        bit_reader r(block.data(), block.size());
        r.read1();
        EXPECT_EQ(r.se(), value);
        EXPECT_FALSE(r.failed()) << value;
        EXPECT_EQ(r.bit_position(), code_end) << value;
    }
}

TEST(BitReader, CodesLongerThan31LeadingZerosFail) {
    struct Case {
        int leading_zeros;
        bool ok;
    };
    const Case cases[] = {{31, true}, {32, false}, {40, false}, {64, false}};
    for (const auto& c : cases) {
        for (const bool is_signed : {false, true}) {
            bit_writer w;
            // With 31 zeros the code is 32 ones, 0xFFFFFFFF, which is the value 0xFFFFFFFE. Read
            // as signed, that even number stands for minus its half, -0x7FFFFFFF.
            w.zeros(c.leading_zeros).put(1, 1).put(~0ull, c.leading_zeros);  // the largest code of that length
            const exact_block block = block_of(w);
            bit_reader r(block.data(), block.size());
            const int64_t value = is_signed ? int64_t{r.se()} : int64_t{r.ue()};
            EXPECT_EQ(r.failed(), !c.ok) << c.leading_zeros;
            const int64_t largest = is_signed ? int64_t{-0x7FFFFFFF} : int64_t{0xFFFFFFFE};
            EXPECT_EQ(value, c.ok ? largest : 0) << c.leading_zeros;
        }
    }
}

TEST(BitReader, ReadsPastTheEndFailAndStayAtTheEnd) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int skip;  // bits read first, which fit
        int kind;  // 0 read(n), 1 ue, 2 se
        int n;
    };
    // In the first case 12 of 16 bits are gone and 5 are asked for, one more than is left. In the
    // last, ten zeros and a one leave 5 bits where 10 value bits are due.
    const Case cases[] = {
        {"fixed field past the end", {0xAB, 0xCD}, 12, 0, 5},
        {"32 bits from an unaligned position", {0xFF, 0xFF, 0xFF, 0xFF}, 1, 0, 32},
        {"more than 32 bits", {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 33},
        {"negative width", {0xFF}, 0, 0, -1},
        {"empty block", {}, 0, 0, 1},
        {"only zero bits left", {0xF0, 0x00}, 4, 1, 0},
        {"prefix in the block, value bits past it", {0x01}, 0, 1, 0},  // 0000 0001 then 7 bits missing
        {"short code cut by the end", {0xF9}, 5, 1, 0},                  // 001 of 00101 left
        {"signed code cut by the end", {0x00, 0x20}, 0, 2, 0},
    };
    for (const auto& c : cases) {
        const exact_block block(c.bytes);
        bit_reader r(block.data(), block.size());
        r.read(c.skip);
        // Stops here if the skipped bits already failed, so that the failure seen below belongs to
        // the read under test.
        ASSERT_FALSE(r.failed()) << c.name;
        const int64_t value = c.kind == 0 ? int64_t{r.read(c.n)} : c.kind == 1 ? int64_t{r.ue()} : int64_t{r.se()};
        EXPECT_TRUE(r.failed()) << c.name;
        EXPECT_EQ(value, 0) << c.name;
        // A failed read uses up the rest of the block, even where some bits were still unread.
        EXPECT_EQ(r.bits_left(), 0) << c.name;
        EXPECT_EQ(r.read(1), 0u) << c.name;  // every later read gives 0
        EXPECT_EQ(r.ue(), 0u) << c.name;
    }
}

TEST(BitReader, FixedWidthFieldsAcrossBytes) {
    const exact_block block(std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0x5A});
    bit_reader r(block.data(), block.size());
    EXPECT_EQ(r.read(0), 0u);
    EXPECT_EQ(r.read(3), 0b110u);
    // The field takes the last 5 bits of DE, three whole bytes and the first 3 bits of 5A, so it
    // touches five bytes.
    EXPECT_EQ(r.read_long(32), 0xF56DF77Au);  // bits 3..34
    EXPECT_EQ(r.read1(), 1u);
    EXPECT_EQ(r.read(4), 0b1010u);
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.bits_left(), 0);

    r.init(block.data(), block.size());  // starts over
    EXPECT_EQ(r.read_long(32), 0xDEADBEEFu);
    EXPECT_EQ(r.read(8), 0x5Au);
    EXPECT_FALSE(r.failed());
}

}  // namespace
}  // namespace zorv
