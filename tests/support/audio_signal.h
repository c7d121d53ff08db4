// Test signals and measurements on 16-bit interleaved PCM.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace zorv::testing {

// `frames` sample frames of `channels` channels; channel c holds a sine of hz[c] at amplitude
// amplitude[c] (full scale 1.0), starting at phase 0.
inline std::vector<int16_t> make_sine(unsigned rate, unsigned channels, size_t frames, const std::vector<double>& hz,
                                      const std::vector<double>& amplitude) {
    std::vector<int16_t> pcm(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            const double v = amplitude[c] * std::sin(2.0 * std::numbers::pi * hz[c] * static_cast<double>(i) / rate);
            pcm[i * channels + c] = static_cast<int16_t>(std::lround(v * 32767.0));
        }
    }
    return pcm;
}

// Channel `channel` of frames [first, first + count) as doubles.
inline std::vector<double> channel_of(const std::vector<int16_t>& pcm, unsigned channels, unsigned channel,
                                      size_t first, size_t count) {
    std::vector<double> out;
    out.reserve(count);
    for (size_t i = first; i < first + count && (i * channels + channel) < pcm.size(); ++i) {
        out.push_back(pcm[i * channels + channel]);
    }
    return out;
}

// Sign changes from negative to non-negative (one per period of a clean tone).
inline int rising_zero_crossings(const std::vector<double>& x) {
    int n = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            ++n;
        }
    }
    return n;
}

inline double rms(const std::vector<double>& x) {
    double sum = 0;
    for (double v : x) {
        sum += v * v;
    }
    return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

inline double peak(const std::vector<double>& x) {
    double p = 0;
    for (double v : x) {
        p = std::max(p, std::fabs(v));
    }
    return p;
}

// Amplitude of the component at hz (Goertzel over the whole block), in the units of x.
inline double tone_amplitude(const std::vector<double>& x, double hz, unsigned rate) {
    const double w = 2.0 * std::numbers::pi * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// The `count` frames of channel `channel` where the tone at hz is strongest, of windows count / 4
// apart: a recording from a live sound server may have gaps (an underrun on a loaded machine), and
// the measurement should fall between them.
inline std::vector<double> strongest_window(const std::vector<int16_t>& pcm, unsigned channels, unsigned channel,
                                            double hz, unsigned rate, size_t count) {
    const size_t frames = pcm.size() / channels;
    std::vector<double> best;
    double best_amplitude = -1;
    for (size_t first = 0; first + count <= frames; first += std::max<size_t>(count / 4, 1)) {
        auto x = channel_of(pcm, channels, channel, first, count);
        const double amplitude = tone_amplitude(x, hz, rate);
        if (amplitude > best_amplitude) {
            best_amplitude = amplitude;
            best = std::move(x);
        }
    }
    return best;
}

}  // namespace zorv::testing
