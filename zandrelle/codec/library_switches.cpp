/*
 * Keeps the library-wide switches in file-local atomics, each reached through its own getter and
 * setter. The initialisers are the state after load, so no set-up call is needed before the first
 * read. A set replaces the value for the whole process, not for one picture or display.
 */
#include "zandrelle/codec/library_switches.h"

#include <atomic>

namespace zorv {
namespace {

std::atomic<int> scaler_flags_value{-1};
std::atomic<int> default_deinterlace_method_value{1};
std::atomic<int> display_scaling_mode_value{display_scaling_none};
std::atomic<bool> keep_display_picture_value{false};
std::atomic<bool> estimate_video_frames_value{false};

}  // namespace

// Relaxed order makes each load and store whole but orders nothing around it: two switches set one
// after the other may be seen by another thread in either order.
int scaler_flags() { return scaler_flags_value.load(std::memory_order_relaxed); }
void set_scaler_flags(int flags) { scaler_flags_value.store(flags, std::memory_order_relaxed); }

int default_deinterlace_method() { return default_deinterlace_method_value.load(std::memory_order_relaxed); }
void set_default_deinterlace_method(int method) {
    default_deinterlace_method_value.store(method, std::memory_order_relaxed);
}

int display_scaling_mode() { return display_scaling_mode_value.load(std::memory_order_relaxed); }
void set_display_scaling_mode(int mode) { display_scaling_mode_value.store(mode, std::memory_order_relaxed); }

bool keep_display_picture() { return keep_display_picture_value.load(std::memory_order_relaxed); }
void set_keep_display_picture(bool keep) { keep_display_picture_value.store(keep, std::memory_order_relaxed); }

bool estimate_video_frames() { return estimate_video_frames_value.load(std::memory_order_relaxed); }
void set_estimate_video_frames(bool estimate) {
    estimate_video_frames_value.store(estimate, std::memory_order_relaxed);
}

}  // namespace zorv
