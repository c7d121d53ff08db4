// Writes fields most significant bit first, with the Exp-Golomb codes of ITU-T H.264 9.1, and wraps
// the bits into NAL units: the fixtures of the bit reader and parser tests.
#pragma once

#include <cstdint>
#include <vector>

namespace zorv::testing {

class bit_writer {
public:
    // n from 0 to 64.
    bit_writer& put(uint64_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            put_bit(static_cast<int>((value >> i) & 1));
        }
        return *this;
    }
    bit_writer& flag(bool value) { return put(value ? 1 : 0, 1); }
    // ue(v) of values up to 2^32 - 2 (31 leading zeros at most), or any count of leading zeros
    // with zeros() for codes that are too long.
    bit_writer& ue(uint64_t value) {
        const uint64_t code = value + 1;
        int bits = 0;
        while ((code >> bits) > 1) {
            ++bits;
        }
        return zeros(bits).put(code, bits + 1);
    }
    bit_writer& se(int64_t value) {
        return ue(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value));
    }
    bit_writer& zeros(int n) { return fill(0, n); }
    // rbsp_trailing_bits: a 1, then zeros to the byte boundary.
    bit_writer& trailing_bits() {
        put_bit(1);
        while (bit_count_ % 8 != 0) {
            put_bit(0);
        }
        return *this;
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    int bit_count() const { return bit_count_; }

    // 00 00 00 01 (when asked), the NAL header byte and the bytes with emulation prevention
    // (H.264 7.4.1: an 03 after two zero bytes that are followed by a byte of 3 or less).
    std::vector<uint8_t> nal(uint8_t header, bool with_start_code = true) const {
        std::vector<uint8_t> out;
        if (with_start_code) {
            out = {0, 0, 0, 1};
        }
        out.push_back(header);
        int zero_run = 0;
        for (uint8_t b : bytes_) {
            if (zero_run >= 2 && b <= 3) {
                out.push_back(3);
                zero_run = 0;
            }
            out.push_back(b);
            zero_run = b == 0 ? zero_run + 1 : 0;
        }
        return out;
    }

private:
    bit_writer& fill(int bit, int n) {
        for (int i = 0; i < n; ++i) {
            put_bit(bit);
        }
        return *this;
    }
    void put_bit(int bit) {
        if (bit_count_ % 8 == 0) {
            bytes_.push_back(0);
        }
        if (bit != 0) {
            bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80 >> (bit_count_ % 8)));
        }
        ++bit_count_;
    }

    std::vector<uint8_t> bytes_;
    int bit_count_ = 0;
};

}  // namespace zorv::testing
