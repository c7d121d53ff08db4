// How far two pictures of the same bytes lie apart: the largest and the mean difference per byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace picture_difference {

// Pictures of other sizes, or empty ones, are as far apart as bytes can be.
struct difference {
    int largest = 256;
    double mean = 256;
};

inline difference compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    difference d;
    if (a.size() != b.size() || a.empty()) return d;
    long sum = 0;
    d.largest = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int e = std::abs(int(a[i]) - int(b[i]));
        d.largest = std::max(d.largest, e);
        sum += e;
    }
    d.mean = static_cast<double>(sum) / static_cast<double>(a.size());
    return d;
}

}  // namespace picture_difference
