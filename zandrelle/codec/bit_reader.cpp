/*
 * Decodes bit fields and Exp-Golomb codes by peeking at the next 32 bits and then moving the
 * position by the bits the code took. ue and se first try a 512-entry table built at compile time
 * and turn to ue_counted for codes longer than 9 bits. Peeked bits past the end read as zero, so
 * each path compares its length with bits_left before it moves. A shortfall goes through fail,
 * which makes later reads return 0 until init.
 */
#include "zandrelle/codec/bit_reader.h"

#include <array>
#include <cstring>

namespace zorv {

namespace {

// Exp-Golomb codes of up to 9 bits (at most 4 leading zeros), indexed by the next 9 bits.
struct golomb_entry {
    uint8_t length;  // bits of the code; 0 when the 9 bits do not hold a whole code
    uint8_t unsigned_value;
    int8_t signed_value;
};

constexpr int table_bits = 9;

constexpr std::array<golomb_entry, 1u << table_bits> make_golomb_table() {
    std::array<golomb_entry, 1u << table_bits> table{};
    for (unsigned index = 0; index < table.size(); ++index) {
        int zeros = 0;
        while (zeros < table_bits && (index & (1u << (table_bits - 1 - zeros))) == 0) {
            ++zeros;
        }
        const int length = 2 * zeros + 1;
        if (length > table_bits) {
            continue;
        }
        // A code is some zeros, a 1 and as many value bits, so dropping the unused low bits and
        // subtracting 1 gives its number. Index 011000000 has length 3 and number 3 - 1 = 2, which
        // is even and maps to -1; every index starting with 011 gets the same entry.
        const unsigned code_number = (index >> (table_bits - length)) - 1;
        const int signed_value = (code_number & 1) != 0 ? static_cast<int>((code_number + 1) / 2)
                                                        : -static_cast<int>(code_number / 2);
        table[index] = {static_cast<uint8_t>(length), static_cast<uint8_t>(code_number),
                        static_cast<int8_t>(signed_value)};
    }
    return table;
}

constexpr auto golomb_table = make_golomb_table();

static_assert(golomb_table[0b100000000].length == 1 && golomb_table[0b100000000].unsigned_value == 0);
static_assert(golomb_table[0b000011111].length == 9 && golomb_table[0b000011111].unsigned_value == 30);
static_assert(golomb_table[0b010000000].signed_value == 1 && golomb_table[0b011000000].signed_value == -1);
static_assert(golomb_table[0b000001111].length == 0);

// The largest code number ue_counted can return, 4294967294, gives -2147483647, so both signs fit
// int32_t.
int32_t signed_from_code(uint32_t code_number) {
    return (code_number & 1) != 0 ? static_cast<int32_t>((code_number >> 1) + 1)
                                  : -static_cast<int32_t>(code_number >> 1);
}

}  // namespace

void bit_reader::init(const uint8_t* data, int size) {
    if (data == nullptr || size < 0) {
        data = nullptr;
        size = 0;
    }
    data_ = data;
    size_ = size;
    position_ = 0;
    end_bits_ = int64_t{size} * 8;
    failed_ = false;
}

void bit_reader::fail() {
    failed_ = true;
    position_ = end_bits_;
}

uint32_t bit_reader::peek32() const {
    const int64_t byte = position_ >> 3;
    // The position can be up to 7 bits into its first byte, so 32 bits may span five bytes, more
    // than a 32-bit load would hold. The single 8-byte load is used only when all eight bytes lie
    // in the block.
    uint64_t window = 0;
    if (byte + 8 <= size_) {
        std::memcpy(&window, data_ + byte, sizeof window);
        window = __builtin_bswap64(window);
    } else {
        for (int64_t i = byte; i < byte + 8; ++i) {
            window = (window << 8) | (i < size_ ? data_[i] : 0u);
        }
    }
    return static_cast<uint32_t>((window << (position_ & 7)) >> 32);
}

uint32_t bit_reader::read(int n) {
    if (failed_ || n <= 0) {
        if (n < 0) {
            fail();
        }
        return 0;
    }
    if (n > 32 || n > bits_left()) {
        fail();
        return 0;
    }
    // n is 1 to 32 here, which keeps the shift below 32, as a 32-bit operand requires.
    const uint32_t value = peek32() >> (32 - n);
    position_ += n;
    return value;
}

uint32_t bit_reader::ue_counted() {
    const uint32_t window = peek32();
    if (window == 0) {  // 32 or more leading zeros, or none of the code's bits in the block
        fail();
        return 0;
    }
    const int zeros = __builtin_clz(window);
    if (2 * zeros + 1 > bits_left()) {
        fail();
        return 0;
    }
    // Steps over the zeros and the 1, so that read takes just the value bits: 00000100011 has 5
    // zeros and value bits 3, giving 31 + 3 = 34.
    position_ += zeros + 1;
    return ((1u << zeros) - 1) + read(zeros);
}

uint32_t bit_reader::ue() {
    if (failed_) {
        return 0;
    }
    const golomb_entry& entry = golomb_table[peek32() >> (32 - table_bits)];
    if (entry.length == 0) {
        return ue_counted();
    }
    if (entry.length > bits_left()) {
        fail();
        return 0;
    }
    position_ += entry.length;
    return entry.unsigned_value;
}

uint32_t bit_reader::ue_short() { return ue(); }

int32_t bit_reader::se() {
    if (failed_) {
        return 0;
    }
    const golomb_entry& entry = golomb_table[peek32() >> (32 - table_bits)];
    if (entry.length == 0) {
        const uint32_t code_number = ue_counted();
        return failed_ ? 0 : signed_from_code(code_number);
    }
    if (entry.length > bits_left()) {
        fail();
        return 0;
    }
    position_ += entry.length;
    return entry.signed_value;
}

}  // namespace zorv
