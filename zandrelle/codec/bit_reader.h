// A big-endian bit reader with the Exp-Golomb codes of ITU-T H.264 clause 9.1.
#pragma once

#include <cstdint>

namespace zorv {

// Reads bits, most significant first, from a borrowed block of `size` bytes. Every read is bounded
// by the block: a read that needs a bit past its end reads nothing, returns 0, leaves the position
// at the end and marks the reader failed; so does an Exp-Golomb code with more than 31 leading
// zeros. Once failed, every later read returns 0. Callers read a run of fields and check failed()
// once.
class bit_reader {
public:
    static constexpr int max_leading_zeros = 31;

    bit_reader() = default;
    bit_reader(const uint8_t* data, int size) { init(data, size); }

    // Starts over at bit 0 of a new block; a null block or a negative size gives an empty reader.
    void init(const uint8_t* data, int size);

    // The next n bits, n from 0 to 32 (a larger or negative n fails the reader).
    uint32_t read(int n);
    uint32_t read1() { return read(1); }
    uint32_t read_long(int n) { return read(n); }

    // ue(v): codes of up to 9 bits by one table look-up, longer ones by counting leading zeros.
    uint32_t ue();
    // se(v), from the same codes.
    int32_t se();
    // The short form for values known to be small (0..30, codes of up to 9 bits): one table
    // look-up; a longer code is still decoded in full, so the result equals ue().
    uint32_t ue_short();

    bool failed() const { return failed_; }
    int64_t bit_position() const { return position_; }
    int64_t bits_left() const { return end_bits_ - position_; }
    int size() const { return size_; }

private:
    // The 32 bits from the current position on; bits past the end of the block read as 0 and
    // never touch memory outside it.
    uint32_t peek32() const;
    uint32_t ue_counted();
    void fail();

    const uint8_t* data_ = nullptr;
    int64_t position_ = 0;  // in bits from data_
    int64_t end_bits_ = 0;
    int size_ = 0;  // in bytes
    bool failed_ = false;
};

}  // namespace zorv
