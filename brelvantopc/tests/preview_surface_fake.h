// A recording display for the preview renderer: surfaces in memory, each blit onto the primary
// surface kept with its destination and a packed copy of the YUY2 picture it showed. Either surface
// can be made to report itself lost, and the record says how often each was restored.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "brelvantopc/core/preview_surface.h"

// Stands in for the preview's display and keeps what would have been shown. A maker hands out
// displays, each display creates surfaces, and all of them hold one shared record, which therefore
// outlives them. The expected path is to lock the offscreen surface, write YUY2 rows at the
// returned pitch, then blit onto the primary, which appends a packed copy to the record. A test
// steers the next calls through the record's flags and afterwards reads its counters and pictures.
struct presented_picture {
    SurfaceRect destination;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> yuy2;  // width × 2 bytes a row, no padding
};

// What every object of one fake display shares; the test keeps it after the renderer is gone.
struct fake_display_record {
    // Not recursive: nearly every fake method takes it for its whole call, so a caller holding it
    // must not call into a surface, a display or pictures().
    std::mutex lock;
    std::vector<presented_picture> presented;
    SurfaceRect window_rect{0, 0, 720, 405};
    bool window_gone = false;
    // Refusals, to make each creation step fail.
    bool refuse_cooperative = false;
    bool refuse_primary = false;
    bool refuse_offscreen = false;
    // The next lock of the offscreen surface / blit onto the primary finds the surface lost.
    bool lose_offscreen = false;
    // One-shot, like lose_offscreen: the call that notices it clears it, but the surface then
    // stays lost until a Restore succeeds.
    bool lose_primary = false;
    // Stays in force until the test clears it, so repeated restores keep failing.
    bool restore_fails = false;
    int offscreen_restores = 0;
    int primary_restores = 0;
    // Size of the last accepted offscreen request; a refused one leaves it unchanged.
    int offscreen_width = 0;
    int offscreen_height = 0;
    int surfaces_alive = 0;
    int displays_alive = 0;
    // Recorded even when the call is refused, whereas clipped_window is set only when the primary
    // is granted.
    platform::window::handle cooperative_window = platform::window::no_window;
    platform::window::handle clipped_window = platform::window::no_window;

    // Returns a copy made under the lock, so a test can look through it while another thread goes
    // on presenting.
    std::vector<presented_picture> pictures() {
        std::lock_guard<std::mutex> hold(lock);
        return presented;
    }
};

class fake_surface : public IPreviewSurface {
public:
    // The pitch is 64 bytes more than a row needs: 720 pixels take 1440 bytes but rows start 1504
    // apart, so a writer that ignores the pitch produces a skewed picture. The 0xCD fill makes
    // bytes nobody wrote stand out from black or zero.
    fake_surface(std::shared_ptr<fake_display_record> record, bool primary, int width, int height)
        : record_(std::move(record)), primary_(primary), width_(width), height_(height),
          pitch_(width * 2 + 64), memory_(static_cast<size_t>(pitch_) * static_cast<size_t>(height), 0xCD) {
        // Goes through the member, because the parameter was moved from and is now empty.
        std::lock_guard<std::mutex> hold(record_->lock);
        ++record_->surfaces_alive;
    }
    ~fake_surface() override {
        std::lock_guard<std::mutex> hold(record_->lock);
        --record_->surfaces_alive;
    }

    SurfaceStatus Lock(SurfaceLock* out) override {
        std::lock_guard<std::mutex> hold(record_->lock);
        if (!primary_ && record_->lose_offscreen) {
            record_->lose_offscreen = false;
            lost_ = true;
        }
        // A lost surface leaves *out untouched, so the caller must check the status before using
        // the bits.
        if (lost_) {
            return SurfaceStatus::lost;
        }
        out->bits = memory_.data();
        out->pitch = pitch_;
        return SurfaceStatus::ok;
    }
    void Unlock() override {}
    SurfaceStatus Restore() override {
        std::lock_guard<std::mutex> hold(record_->lock);
        // Counted before the failure check, so failed attempts are included.
        ++(primary_ ? record_->primary_restores : record_->offscreen_restores);
        if (record_->restore_fails) {
            return SurfaceStatus::failed;
        }
        lost_ = false;
        return SurfaceStatus::ok;
    }
    SurfaceStatus Blit(const SurfaceRect& destination, IPreviewSurface& source) override {
        // Valid only for a source that is itself a fake_surface. It must also share this record,
        // since the one lock below guards both surfaces.
        auto& from = static_cast<fake_surface&>(source);
        std::lock_guard<std::mutex> hold(record_->lock);
        if (primary_ && record_->lose_primary) {
            record_->lose_primary = false;
            lost_ = true;
        }
        // A loss on either side records nothing, so a picture in the record means a blit that
        // succeeded.
        if (lost_ || from.lost_) {
            return SurfaceStatus::lost;
        }
        presented_picture shown{destination, from.width_, from.height_, {}};
        shown.yuy2.reserve(static_cast<size_t>(from.width_) * 2 * static_cast<size_t>(from.height_));
        for (int row = 0; row < from.height_; ++row) {
            const uint8_t* line = from.memory_.data() + static_cast<size_t>(row) * static_cast<size_t>(from.pitch_);
            // Takes only the pixel bytes of each row and leaves the padding behind; a 720 x 405
            // picture packs into 583200 bytes.
            shown.yuy2.insert(shown.yuy2.end(), line, line + from.width_ * 2);
        }
        record_->presented.push_back(std::move(shown));
        return SurfaceStatus::ok;
    }

private:
    std::shared_ptr<fake_display_record> record_;
    bool primary_;
    int width_;
    int height_;
    // Must stay declared before memory_, whose initializer reads it.
    int pitch_;
    std::vector<uint8_t> memory_;
    bool lost_ = false;
};

class fake_display : public IPreviewDisplay {
public:
    explicit fake_display(std::shared_ptr<fake_display_record> record) : record_(std::move(record)) {
        std::lock_guard<std::mutex> hold(record_->lock);
        ++record_->displays_alive;
    }
    ~fake_display() override {
        std::lock_guard<std::mutex> hold(record_->lock);
        --record_->displays_alive;
    }
    bool SetCooperativeLevel(platform::window::handle window) override {
        std::lock_guard<std::mutex> hold(record_->lock);
        record_->cooperative_window = window;
        return !record_->refuse_cooperative;
    }
    std::unique_ptr<IPreviewSurface> CreatePrimary(platform::window::handle window) override {
        {
            // The inner block releases the mutex before the surface is made; the surface's
            // constructor takes the same mutex and would otherwise deadlock.
            std::lock_guard<std::mutex> hold(record_->lock);
            if (record_->refuse_primary) {
                return nullptr;
            }
            record_->clipped_window = window;
        }
        // The primary has no pixels of its own: blits onto it go to the record, with the size
        // taken from the source.
        return std::make_unique<fake_surface>(record_, true, 0, 0);
    }
    std::unique_ptr<IPreviewSurface> CreateOffscreenYuy2(int width, int height) override {
        {
            std::lock_guard<std::mutex> hold(record_->lock);
            if (record_->refuse_offscreen || width <= 0 || height <= 0) {
                return nullptr;
            }
            record_->offscreen_width = width;
            record_->offscreen_height = height;
        }
        return std::make_unique<fake_surface>(record_, false, width, height);
    }
    bool WindowRect(platform::window::handle, SurfaceRect* out) override {
        std::lock_guard<std::mutex> hold(record_->lock);
        if (record_->window_gone) {
            return false;
        }
        *out = record_->window_rect;
        return true;
    }

private:
    std::shared_ptr<fake_display_record> record_;
};

// A maker of fake displays sharing `record`.
inline PreviewDisplayMaker fake_display_maker(std::shared_ptr<fake_display_record> record) {
    // The lambda owns a share of the record, and each call makes a new display on it.
    return [record] { return std::unique_ptr<IPreviewDisplay>(std::make_unique<fake_display>(record)); };
}
