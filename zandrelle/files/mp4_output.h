// Where the MP4 writer's bytes go: a file here, a sink that fails on purpose in the tests. Numbers
// are written big-endian through the small helpers, one field per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace zorv {

class mp4_output {
public:
    virtual ~mp4_output() = default;
    mp4_output() = default;
    mp4_output(const mp4_output&) = delete;
    mp4_output& operator=(const mp4_output&) = delete;

    // Writes n bytes at the current position and returns how many were written (fewer on failure).
    virtual size_t write(const void* data, size_t n) = 0;
    // Moves the position; past the end the gap reads as zeros once something is written after it.
    virtual bool seek(uint64_t position) = 0;
    // Completes the output (flush and close): false when bytes could not be written.
    virtual bool finish() = 0;

    bool bytes(const void* data, size_t n) { return write(data, n) == n; }
    bool wb32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v)};
        return bytes(b, 4);
    }
    bool wb64(uint64_t v) { return wb32(static_cast<uint32_t>(v >> 32)) && wb32(static_cast<uint32_t>(v)); }
    // A four-character code ("mdat").
    bool w4cc(const char* code) { return bytes(code, 4); }
};

// A file created (or truncated) for writing, with 64-bit positions.
class mp4_file_output : public mp4_output {
public:
    // Null when the file cannot be created.
    static std::unique_ptr<mp4_output> create(const std::string& path);
    ~mp4_file_output() override;

    size_t write(const void* data, size_t n) override;
    bool seek(uint64_t position) override;
    bool finish() override;

private:
    explicit mp4_file_output(std::FILE* file) : file_(file) {}
    std::FILE* file_;
};

}  // namespace zorv
