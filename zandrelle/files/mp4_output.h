// Where the MP4 writer's bytes go: a file here, a sink that fails on purpose in the tests.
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

    // True when all n bytes were written.
    bool bytes(const void* data, size_t n) { return write(data, n) == n; }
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
