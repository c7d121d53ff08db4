// A start-up harness for the single-instance tests:
//   instance_harness FOLDER NAME RAISE_LOG hold|once
// prints "first", "second" or "unavailable" and, as the first with "hold", appends one line to
// RAISE_LOG per raise request until it is killed.
#include "platform/instance/instance.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FOLDER NAME RAISE_LOG hold|once\n", argv[0]);
        return 2;
    }
    const std::string raise_log = argv[3];
    platform::instance::single_instance instance(argv[1], argv[2], [&raise_log] {
        if (FILE* log = std::fopen(raise_log.c_str(), "a")) {
            std::fputs("raise\n", log);
            std::fclose(log);
        }
    });
    switch (instance.result()) {
    case platform::instance::outcome::first:
        std::puts("first");
        break;
    case platform::instance::outcome::second:
        std::puts("second");
        return 0;
    case platform::instance::outcome::unavailable:
        std::puts("unavailable");
        return 1;
    }
    std::fflush(stdout);
    if (std::string(argv[4]) == "hold") {
        for (;;) {
            pause();
        }
    }
    return 0;
}
