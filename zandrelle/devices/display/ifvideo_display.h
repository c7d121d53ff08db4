// The display base: where in the window a picture goes, the optional copy of the last picture,
// the repaint after a mode change. Its implementations draw; everything runs on the caller's
// thread, with no thread or lock of the display's own.
#pragma once

#include <cstdint>

#include "platform/ddraw/ddraw.h"
#include "zandrelle/codec/ifvideo_display.h"
#include "zorv.h"

namespace zorv::display {

inline constexpr int mode_fit = 1;
inline constexpr int mode_fill = 3;
inline constexpr int scale_one = 256;  // 1:1 in 1/256 units
inline constexpr int32_t chroma_unknown = -1;

// The window behind a zorv_window_surface record, as DirectDraw and the layout see it. Borrowed:
// the record belongs to the caller's window layer.
class window_link final : public ddraw::window_target {
public:
    explicit window_link(zorv_window_surface* record) : record_(record) {}
    // A record with its size and every call set.
    static bool usable(const zorv_window_surface* record);

    bool client(ddraw::client_area* area) override;
    bool lock_client(ddraw::client_pixels* pixels) override;
    void unlock_client(int left, int top, int right, int bottom) override;
    void repaint();
    bool present() const { return record_ != nullptr; }

private:
    zorv_window_surface* record_;
};

struct rectangle {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

// The rectangle a picture of vw x vh takes in a client area of W x H: mode 1 fits it (never
// enlarging, centred), any other mode fills the client area. False for an empty client area or
// picture size.
bool layout_rectangle(int mode, int client_w, int client_h, int vw, int vh, rectangle* out);

class ifvideo_display : public zorv::ifvideo_display {
public:
    // window may be null (open then fails); the size code gives the picture size
    // (devices::size_for_code), which the creator may set afterwards.
    ifvideo_display(zorv_window_surface* window, int size_code);
    ~ifvideo_display() override;
    ifvideo_display(const ifvideo_display&) = delete;
    ifvideo_display& operator=(const ifvideo_display&) = delete;

    // Creates the drawing resources for video_width x video_height in dst_chroma: 0, or negative.
    virtual int init_display() = 0;
    // Puts one picture into the client rectangle; repaint is 1 right after a repaint, else -1.
    virtual int draw(const av_picture* picture, int x, int y, int w, int h, int repaint) = 0;
    // Moves the picture without a new one: 0 here.
    virtual int set_position(int x, int y, int w, int h);

    // -1 without a window; else dst_chroma from fourcc ("UYVY" for "HDYC", "RV24" for 0 or less),
    // then init_display.
    int open(int32_t fourcc);
    // Keeps the copy, lays out, repaints when due and draws: draw's result; -1 without window or
    // picture; 0 when the client area is empty.
    int show(const av_picture* picture);
    // Lays out and calls set_position: its result; 0 when the client area is empty.
    int refresh();

    const av_picture* kept_picture() const override { return kept_picture_; }

    int mode = mode_fit;
    int scale = scale_one;
    int repaint_pending = 0;
    int reserved = 0;
    window_link window;
    av_picture* kept_picture_ = nullptr;
    int video_width = 0;
    int video_height = 0;
    int32_t src_chroma = chroma_unknown;
    int32_t dst_chroma = chroma_unknown;
    int keep_copy = -1;
    int last_mode = mode_fit;
    int last_scale = scale_one;

protected:
    // The rectangle for the next draw; false when nothing is to be drawn.
    bool layout(rectangle* out);

private:
    void keep(const av_picture& picture);
    void drop_kept();
};

}  // namespace zorv::display
