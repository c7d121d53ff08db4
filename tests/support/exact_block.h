// A heap block of exactly the bytes under test, so that AddressSanitizer reports any read past them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace zorv::testing {

class exact_block {
public:
    exact_block(const uint8_t* bytes, size_t size) : size_(size), data_(new uint8_t[size]) {
        if (size > 0) {
            std::memcpy(data_.get(), bytes, size);
        }
    }
    explicit exact_block(const std::vector<uint8_t>& bytes) : exact_block(bytes.data(), bytes.size()) {}

    // Never null; an empty block has no byte that may be read.
    const uint8_t* data() const { return data_.get(); }
    int size() const { return static_cast<int>(size_); }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

}  // namespace zorv::testing
