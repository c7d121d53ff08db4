// Seeded mutations of a valid input for the robustness runs: byte flips, cuts, insertions and
// repeats, so that each run is the same and a failure can be replayed.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace halvecord::testing {

inline std::string mutate(const std::string& input, std::mt19937& random) {
    std::string out = input;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
        const size_t at = out.empty() ? 0 : random() % out.size();
        switch (random() % 5) {
        case 0:
            if (!out.empty()) out[at] = static_cast<char>(random());
            break;
        case 1:
            out.resize(at);
            break;
        case 2:
            out.insert(at, 1, "<>&;\"'/:?%[]{}\\\x01\xff"[random() % 17]);
            break;
        case 3:
            out.insert(at, out.substr(at, random() % 64));
            break;
        default:
            if (!out.empty()) out.erase(at, random() % 16);
            break;
        }
    }
    return out;
}

}  // namespace halvecord::testing
