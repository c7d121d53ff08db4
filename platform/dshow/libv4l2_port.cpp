/*
 * Backs the v4l2_port interface with the devices under /dev. Node discovery reads the directory
 * itself, while open, close, ioctl and the mappings go through libv4l2, so a descriptor from open
 * belongs to that library and has to be closed and mapped through this same object. The class
 * keeps no state between calls.
 */
#include <dirent.h>
#include <libv4l2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "platform/dshow/v4l2_port.h"

namespace dshow {
namespace {

class libv4l2_port final : public v4l2_port {
public:
    std::vector<std::string> nodes() override {
        std::vector<std::string> found;
        DIR* dir = opendir("/dev");
        if (!dir) return found;
        while (dirent* e = readdir(dir)) {
            if (std::strncmp(e->d_name, "video", 5) == 0) found.push_back(std::string("/dev/") + e->d_name);
        }
        closedir(dir);
        // Shorter names sort first, so /dev/video2 comes before /dev/video10, which a plain string
        // compare would reverse.
        std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return found;
    }
    int open(const std::string& node, int flags) override { return v4l2_open(node.c_str(), flags); }
    int close(int fd) override { return v4l2_close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override { return v4l2_ioctl(fd, request, arg); }
    void* mmap(void* address, size_t length, int protection, int flags, int fd, int64_t offset) override {
        return v4l2_mmap(address, length, protection, flags, fd, offset);
    }
    int munmap(void* address, size_t length) override { return v4l2_munmap(address, length); }
    // The result is poll's own: 0 on timeout, -1 on failure, and a positive value also for an
    // error event on the descriptor.
    int wait_readable(int fd, int timeout_ms) override {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms);
    }
};

}  // namespace

std::unique_ptr<v4l2_port> make_libv4l2_port() { return std::make_unique<libv4l2_port>(); }

}  // namespace dshow
