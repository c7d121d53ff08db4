// Converts one recording and prints the process's peak resident size before and after, for the
// memory test: `tmf2mp4_peak_memory <source.tmf> <target.mp4>` prints
// "result=<r> before_kib=<k> peak_kib=<k>". A process of its own, so that no other test's memory
// counts. The peak is the address space's high-water mark (VmHWM): getrusage's ru_maxrss would
// carry over the peak of the process that spawned this one, which exec does not reset.
#include <cstdio>
#include <cstring>

#include "zorv.h"

namespace {

long peak_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            std::sscanf(line + 6, "%ld", &kib);
        }
    }
    std::fclose(status);
    return kib;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s source.tmf target.mp4\n", argv[0]);
        return 2;
    }
    const long before = peak_kib();
    const int result = zorv_tmf2mp4(argv[1], argv[2], -1, 0, nullptr);
    std::printf("result=%d before_kib=%ld peak_kib=%ld\n", result, before, peak_kib());
    return 0;
}
