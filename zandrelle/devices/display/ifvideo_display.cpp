/*
 * Decides where a picture lands in the window and drives the drawing that derived classes supply.
 * Control enters through open, which settles the output format before init_display, and then
 * through show for each picture or refresh for a move. Both of these go through layout, which
 * queries the window anew each time, and a mode change noticed there stays in repaint_pending
 * until a show acts on it. The window itself is reached through window_link, which forwards to the
 * callbacks of a borrowed record.
 */
#include "zandrelle/devices/display/ifvideo_display.h"

#include <algorithm>
#include <cstdlib>

#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/library_switches.h"
#include "zandrelle/devices/video_formats.h"

namespace zorv::display {

bool window_link::usable(const zorv_window_surface* record) {
    // The size is tested before the callbacks, so a record too short to hold them is turned down
    // without reading them.
    return record != nullptr && record->size >= sizeof(zorv_window_surface) && record->get_client != nullptr &&
           record->lock_client != nullptr && record->unlock_client != nullptr && record->repaint != nullptr;
}

bool window_link::client(ddraw::client_area* area) {
    zorv_window_client c{};
    if (record_ == nullptr || record_->get_client(record_->context, &c) != 0) {
        return false;
    }
    *area = ddraw::client_area{c.width, c.height, c.screen_x, c.screen_y, c.bits_per_pixel};
    return true;
}

bool window_link::lock_client(ddraw::client_pixels* pixels) {
    zorv_window_pixels p{};
    if (record_ == nullptr || record_->lock_client(record_->context, &p) != 0 || p.pixels == nullptr) {
        return false;
    }
    *pixels = ddraw::client_pixels{p.pixels, p.pitch};
    return true;
}

void window_link::unlock_client(int left, int top, int right, int bottom) {
    // Call this only after a lock_client that returned true; that success is what shows record_
    // isn't null, and there is no check here.
    record_->unlock_client(record_->context, left, top, right, bottom);
}

void window_link::repaint() {
    if (record_ != nullptr) {
        record_->repaint(record_->context);
    }
}

bool layout_rectangle(int mode, int client_w, int client_h, int vw, int vh, rectangle* out) {
    if (client_w <= 0 || client_h <= 0 || vw <= 0 || vh <= 0) {
        return false;
    }
    if (mode != mode_fit) {
        *out = rectangle{0, 0, client_w, client_h};
        return true;
    }
    const int64_t W = client_w, H = client_h;
    rectangle r;
    // The side with the smaller ratio limits the size. A 1600x900 picture in an 800x600 client has
    // 600/900 > 800/1600, so the width becomes 800, the height 900 * 800 / 1600 = 450 and y 75.
    // Equal ratios take the other branch. The products are 64-bit so that large sizes don't
    // overflow.
    if (static_cast<double>(H) / vh > static_cast<double>(W) / vw) {
        r.w = static_cast<int>(std::min<int64_t>(W, vw));
        r.x = W >= vw ? static_cast<int>((W - vw) / 2) : 0;
        r.h = static_cast<int>(int64_t{vh} * r.w / vw);
        r.y = static_cast<int>(std::llabs(H - r.h) / 2);
    } else {
        r.h = static_cast<int>(std::min<int64_t>(H, vh));
        r.y = H >= vh ? static_cast<int>((H - vh) / 2) : 0;
        r.w = static_cast<int>(int64_t{vw} * r.h / vh);
        r.x = static_cast<int>(std::llabs(W - r.w) / 2);
    }
    *out = r;
    return true;
}

ifvideo_display::ifvideo_display(zorv_window_surface* window_record, int size_code) : window(window_record) {
    const devices::picture_size size = devices::size_for_code(size_code);
    video_width = size.width;
    video_height = size.height;
}

ifvideo_display::~ifvideo_display() { drop_kept(); }

int ifvideo_display::set_position(int, int, int, int) { return 0; }

int ifvideo_display::open(int32_t fourcc) {
    if (!window.present()) {
        return -1;
    }
    if (static_cast<uint32_t>(fourcc) == fourcc_hdyc) {
        dst_chroma = static_cast<int32_t>(fourcc_uyvy);
    } else if (fourcc <= 0) {
        dst_chroma = static_cast<int32_t>(fourcc_rv24);
    } else {
        dst_chroma = fourcc;
    }
    return init_display();
}

bool ifvideo_display::layout(rectangle* out) {
    ddraw::client_area area;
    if (!window.client(&area) || area.width <= 0 || area.height <= 0) {
        return false;
    }
    // An override is stored in mode, so it stays in force after the switch goes negative again.
    const int override_mode = display_scaling_mode();
    if (override_mode >= 0) {
        mode = override_mode;
    }
    if (mode != last_mode) {
        repaint_pending = 1;
        last_mode = mode;
    }
    return layout_rectangle(mode, area.width, area.height, video_width, video_height, out);
}

int ifvideo_display::show(const av_picture* picture) {
    if (!window.present() || picture == nullptr) {
        return -1;
    }
    // The copy is taken before the layout, so it is current even when an empty client area stops
    // the drawing.
    if (keep_copy > 0) {
        keep(*picture);
    }
    if (static_cast<int32_t>(picture->fourcc) > 0) {
        src_chroma = static_cast<int32_t>(picture->fourcc);
    }
    rectangle r;
    if (!layout(&r)) {
        return 0;
    }
    int repaint = -1;
    if (repaint_pending) {
        // The repaint comes before draw, so the picture goes on top of whatever it paints.
        repaint_pending = 0;
        window.repaint();
        repaint = 1;
    }
    return draw(picture, r.x, r.y, r.w, r.h, repaint);
}

int ifvideo_display::refresh() {
    rectangle r;
    if (!layout(&r)) {
        return 0;
    }
    return set_position(r.x, r.y, r.w, r.h);
}

void ifvideo_display::keep(const av_picture& picture) {
    // The old copy goes first, so a pointer obtained from kept_picture() is dead after the next
    // show that keeps one. If allocation or cloning fails, no copy remains and show carries on.
    drop_kept();
    kept_picture_ = static_cast<av_picture*>(std::calloc(1, sizeof(av_picture)));
    if (kept_picture_ != nullptr && clone_av_picture(kept_picture_, &picture, picture.height, 1) != 0) {
        drop_kept();
    }
}

void ifvideo_display::drop_kept() {
    if (kept_picture_ != nullptr) {
        release_av_picture(kept_picture_);
        std::free(kept_picture_);
        // Cleared so that a second call, such as the destructor's, does nothing.
        kept_picture_ = nullptr;
    }
}

}  // namespace zorv::display
