// Read-only file access with 64-bit sizes and positions; errors as errno values. An owned file
// descriptor and a whole-buffer write for code that writes files itself.
#pragma once

#include <cstddef>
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

// Owns one open file descriptor (or none, -1) and closes it at the end of its life.
class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor();
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;

    int get() const { return fd_; }
    // Closes now; true when close succeeded (a late write error shows here).
    bool close();

private:
    int fd_;
};

// Writes all `size` bytes, retrying after signals; false on an error or a write that takes nothing.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace platform
