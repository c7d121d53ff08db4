// Read-only file access with 64-bit sizes and positions; errors as errno values.
#pragma once

#include <cstdint>

namespace platform {

class read_only_file {
public:
    read_only_file() = default;
    ~read_only_file();
    read_only_file(const read_only_file&) = delete;
    read_only_file& operator=(const read_only_file&) = delete;

    // Opens an existing file for reading, closing any file held before. False with last_error() set.
    bool open(const char* path);
    bool is_open() const { return descriptor_ >= 0; }
    // The file's size in bytes, or -1 (last_error() set).
    int64_t size();
    // Moves to the offset from the start; false when it cannot.
    bool seek(int64_t offset);
    // Up to `count` bytes at the current position (fewer only at the end of the file or on an
    // interrupted device), 0 at the end, -1 on an error.
    int64_t read(void* out, int64_t count);
    void close();
    // errno of the last failed call, 0 when none failed.
    int last_error() const { return last_error_; }

private:
    int descriptor_ = -1;
    int last_error_ = 0;
};

}  // namespace platform
