// A window for the display tests: a zorv_window_surface record over a block of memory in 16, 24
// or 32 bits with padded rows, a screen position, and counts of what the display asked of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zorv.h"

namespace zorv::testing {

class memory_window {
public:
    static constexpr uint8_t background = 0x5A;  // what a repaint erases to
    static constexpr uint8_t untouched = 0xEE;   // what the window starts with

    memory_window(int width, int height, int bits, int screen_x = 0, int screen_y = 0)
        : width_(width), height_(height), bits_(bits), screen_x_(screen_x), screen_y_(screen_y) {
        record_.size = sizeof record_;
        record_.context = this;
        record_.get_client = &get_client;
        record_.lock_client = &lock_client;
        record_.unlock_client = &unlock_client;
        record_.repaint = &repaint;
        resize(width, height);
    }
    memory_window(const memory_window&) = delete;
    memory_window& operator=(const memory_window&) = delete;

    zorv_window_surface* handle() { return &record_; }

    // A new client size; the pixels start over as `untouched`.
    void resize(int width, int height) {
        width_ = width;
        height_ = height;
        pitch_ = width * bits_ / 8 + 20;
        pixels_.assign(static_cast<size_t>(pitch_) * static_cast<size_t>(height > 0 ? height : 0), untouched);
    }
    void refuse_locks(bool refuse) { refuse_locks_ = refuse; }

    int bits() const { return bits_; }
    int pitch() const { return pitch_; }
    const uint8_t* pixel(int x, int y) const {
        return pixels_.data() + static_cast<size_t>(y) * static_cast<size_t>(pitch_) + static_cast<size_t>(x * bits_ / 8);
    }
    // B, G, R of a pixel, 5-6-5 widened to 8 bits by its top bits.
    void bgr(int x, int y, uint8_t out[3]) const {
        const uint8_t* p = pixel(x, y);
        if (bits_ == 16) {
            const int v = p[0] | (p[1] << 8);
            out[0] = static_cast<uint8_t>((v & 31) << 3);
            out[1] = static_cast<uint8_t>(((v >> 5) & 63) << 2);
            out[2] = static_cast<uint8_t>(((v >> 11) & 31) << 3);
            return;
        }
        std::memcpy(out, p, 3);
    }

    int repaints = 0;
    int presents = 0;
    int left = 0, top = 0, right = 0, bottom = 0;  // the last rectangle presented

private:
    static memory_window* self(void* context) { return static_cast<memory_window*>(context); }
    static int get_client(void* context, zorv_window_client* client) {
        memory_window* w = self(context);
        *client = zorv_window_client{w->width_, w->height_, w->screen_x_, w->screen_y_, w->bits_};
        return 0;
    }
    static int lock_client(void* context, zorv_window_pixels* pixels) {
        memory_window* w = self(context);
        if (w->refuse_locks_ || w->pixels_.empty()) {
            return -1;
        }
        *pixels = zorv_window_pixels{w->pixels_.data(), w->pitch_};
        return 0;
    }
    static void unlock_client(void* context, int left, int top, int right, int bottom) {
        memory_window* w = self(context);
        ++w->presents;
        w->left = left;
        w->top = top;
        w->right = right;
        w->bottom = bottom;
    }
    static void repaint(void* context) {
        memory_window* w = self(context);
        ++w->repaints;
        std::fill(w->pixels_.begin(), w->pixels_.end(), background);
    }

    zorv_window_surface record_{};
    int width_;
    int height_;
    int bits_;
    int screen_x_;
    int screen_y_;
    int pitch_ = 0;
    bool refuse_locks_ = false;
    std::vector<uint8_t> pixels_;
};

}  // namespace zorv::testing
