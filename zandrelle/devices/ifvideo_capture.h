// The video capture interface the video channel reads pictures through, and the request it reads
// with.
#pragma once
#include <cstdint>

#include "zandrelle/base/if_unknow.h"
#include "zorv.h"

namespace zorv::devices {

struct capture_graph_link;

// A read request: kind 2 (a picture), a word read ignores, the picture to fill.
struct capture_read_request {
    zorv_word kind;
    zorv_word unused;
    av_picture* picture;
};
inline constexpr zorv_word capture_request_picture = 2;

class ifvideo_capture : public virtual if_unknow {
public:
    // Builds the capture for the device of that name in the given pixel format, or the nearest
    // the format chain finds; true on success. Called once.
    virtual bool init(const char* device_name, uint32_t fourcc) = 0;
    // Runs the capture graph; true when the run request succeeded.
    virtual bool start() = 0;
    virtual void pause() = 0;
    // Stops the graph; queued pictures can still be read.
    virtual void stop() = 0;
    // Fills request->picture with the oldest captured picture, waiting at most wait_ms (0: no
    // limit); its bytes, or 0 for no picture. The picture then owns its block: the caller releases
    // it (release_av_picture) before reading into it again. *stamp_ms gets the picture's stamp.
    virtual int read(capture_read_request* request, int wait_ms, int64_t* stamp_ms) = 0;
};

// What the video channel needs of its capture beyond the interface: the crossbar input, the size
// before init, and the graph references an audio capture of the same device joins.
class video_capture_device : public ifvideo_capture {
public:
    virtual void set_input(int input_pin_index, int input_pin_type) = 0;
    virtual void set_size(int width, int height) = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Fills link with the graph's three references, each with one added when add_ref is set.
    virtual void get_graph_link(capture_graph_link* link, bool add_ref) = 0;
};

}  // namespace zorv::devices
