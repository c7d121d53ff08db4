// A bounded big-endian (and little-endian 32-bit) writer into a caller's block, for every wire and
// file format of the library. Every write first checks that it fits; one that does not marks the
// sink failed and writes nothing, and so does every write after it. Borrowed block, never freed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zorv {

class byte_sink {
public:
    byte_sink(uint8_t* out, size_t capacity) : out_(out), capacity_(out != nullptr ? capacity : 0) {}

    bool ok() const { return ok_; }
    size_t size() const { return size_; }
    size_t left() const { return capacity_ - size_; }
    const uint8_t* data() const { return out_; }

    // True when n more bytes fit; otherwise the sink is failed from here on.
    bool room(size_t n) {
        if (ok_ && n <= left()) {
            return true;
        }
        ok_ = false;
        return false;
    }
    void fail() { ok_ = false; }

    void w8(uint32_t v) {
        if (room(1)) {
            out_[size_++] = static_cast<uint8_t>(v);
        }
    }
    void wb16(uint32_t v) {
        if (room(2)) {
            put(v >> 8);
            put(v);
        }
    }
    void wb24(uint32_t v) {
        if (room(3)) {
            put(v >> 16);
            put(v >> 8);
            put(v);
        }
    }
    void wb32(uint32_t v) {
        if (room(4)) {
            put(v >> 24);
            put(v >> 16);
            put(v >> 8);
            put(v);
        }
    }
    void wb64(uint64_t v) {
        if (room(8)) {
            for (int shift = 56; shift >= 0; shift -= 8) {
                put(static_cast<uint32_t>(v >> shift));
            }
        }
    }
    void wl32(uint32_t v) {
        if (room(4)) {
            put(v);
            put(v >> 8);
            put(v >> 16);
            put(v >> 24);
        }
    }
    void bytes(const void* source, size_t n) {
        if (n > 0 && room(n)) {
            std::memcpy(out_ + size_, source, n);
            size_ += n;
        }
    }

private:
    void put(uint32_t v) { out_[size_++] = static_cast<uint8_t>(v); }

    uint8_t* out_;
    size_t capacity_;
    size_t size_ = 0;
    bool ok_ = true;
};

}  // namespace zorv
