/*
 * Wraps POSIX descriptors in two owning classes and a write loop. The reader holds -1 while
 * nothing is open, and its size, seek and read then report EBADF, so a successful open has to come
 * first. A failure stores its errno in last_error_; a later successful open resets it to 0, while
 * a successful seek or read leaves it alone.
 */
#include "platform/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

read_only_file::~read_only_file() { close(); }

bool read_only_file::open(const char* path) {
    close();
    descriptor_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) {
        last_error_ = errno;
        return false;
    }
    // Zeroed so that after a failed fstat the mode is not a directory and errno is the value
    // reported.
    struct stat info{};
    // Opening a directory with O_RDONLY succeeds, so directories are turned away here.
    if (fstat(descriptor_, &info) != 0 || S_ISDIR(info.st_mode)) {
        last_error_ = S_ISDIR(info.st_mode) ? EISDIR : errno;
        close();
        return false;
    }
    last_error_ = 0;
    return true;
}

int64_t read_only_file::size() {
    struct stat info{};
    if (descriptor_ < 0 || fstat(descriptor_, &info) != 0) {
        last_error_ = descriptor_ < 0 ? EBADF : errno;
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

bool read_only_file::seek(int64_t offset) {
    if (descriptor_ < 0 || offset < 0 || lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        last_error_ = descriptor_ < 0 ? EBADF : (offset < 0 ? EINVAL : errno);
        return false;
    }
    return true;
}

int64_t read_only_file::read(void* out, int64_t count) {
    if (descriptor_ < 0) {
        last_error_ = EBADF;
        return -1;
    }
    auto* bytes = static_cast<unsigned char*>(out);
    int64_t done = 0;
    // Short reads are continued until count is met or a read gives 0. An error midway returns -1,
    // not the bytes already placed in out.
    while (done < count) {
        const ssize_t got = ::read(descriptor_, bytes + done, static_cast<size_t>(count - done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            last_error_ = errno;
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

void read_only_file::close() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

file_descriptor::~file_descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool file_descriptor::close() {
    // The member becomes -1 whatever the result, so the destructor does not close the number
    // again; a second call closes -1 and returns false.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace platform
