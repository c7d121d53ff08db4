/*
 * Writes MP4 bytes to a stdio file that the object owns from create until finish or destruction;
 * after finish, further writes, seeks and finishes fail.
 */
#include "zandrelle/files/mp4_output.h"

#include <sys/types.h>

namespace zorv {

std::unique_ptr<mp4_output> mp4_file_output::create(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<mp4_output>(new mp4_file_output(file));
}

mp4_file_output::~mp4_file_output() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

size_t mp4_file_output::write(const void* data, size_t n) {
    if (file_ == nullptr || n == 0) {
        return 0;
    }
    return std::fwrite(data, 1, n, file_);
}

bool mp4_file_output::seek(uint64_t position) {
    return file_ != nullptr && fseeko(file_, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool mp4_file_output::finish() {
    if (file_ == nullptr) {
        return false;
    }
    const bool flushed = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    // Closed even when the flush failed; clearing file_ then keeps the destructor from closing it
    // a second time.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return flushed && closed;
}

}  // namespace zorv
