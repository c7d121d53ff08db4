// The audio capture and playback exports.
#include <cstring>
#include <new>

#include "zandrelle/base/export_guard.h"
#include "zandrelle/devices/capture_graph_link.h"
#include "zandrelle/devices/sound/audio_capture_adapters.h"
#include "zandrelle/devices/sound/daudio_capture.h"
#include "zandrelle/devices/video_capture_handle.h"
#include "zorv.h"

using zorv::devices::audio_format_record;
using zorv::devices::audio_sink;
using zorv::devices::ifrender;
using zorv::devices::myAudioCap;

namespace {

// The exports hand out the class pointer itself under an opaque type, so the cast back must name
// exactly the class that was cast.
myAudioCap* capture_of(zorv_audiodevice* device) { return reinterpret_cast<myAudioCap*>(device); }
audio_sink* sink_of(zorv_audioplay* play) { return reinterpret_cast<audio_sink*>(play); }

bool same_device(zorv::devices::myVideoCap* video, const char* name) {
    // An empty or null name never counts as the same device, so the video graph is shared only on
    // an exact match of a real name.
    return video != nullptr && name != nullptr && name[0] != '\0' && video->device_name() == name;
}

// References of its own to the video capture's graph, for the audio capture to take over; the
// video handle keeps its record until the audio capture opened.
zorv::devices::capture_graph_link* graph_link_of(zorv::devices::myVideoCap* video) {
    auto* link = new (std::nothrow) zorv::devices::capture_graph_link{};
    if (link != nullptr) {
        video->get_graph_link(link, true);
    }
    return link;
}

void free_graph_link(zorv::devices::capture_graph_link* link) {
    zorv::devices::release_graph_link(link);
    delete link;
}

myAudioCap* open_capture(const char* name, int channels, int samplerate, media_callback callback, void* user,
                         zorv::devices::myVideoCap* video) {
    if (!zorv::devices::audio_format_accepted(channels, samplerate)) {
        return nullptr;
    }
    auto* handle = new (std::nothrow) myAudioCap(callback, user);
    if (handle == nullptr) {
        return nullptr;
    }
    auto* source = new (std::nothrow) zorv::devices::audio_source();
    if (source == nullptr) {
        handle->Release();
        return nullptr;
    }
    // Source and handle now hold each other: attach raises the handle's count to 2, and the handle
    // owns the source's one reference. close_source breaks this ring.
    source->attach(handle);
    handle->set_source(source);
    zorv::devices::capture_graph_link* link = same_device(video, name) ? graph_link_of(video) : nullptr;
    const bool opened = source->open(channels, samplerate, 16, link != nullptr ? nullptr : name, link, 0);
    // The references taken for the open are dropped either way. The video handle gives up its
    // record only after success, so a failed audio open leaves that record in place.
    if (link != nullptr) {
        free_graph_link(link);
        if (opened) {
            free_graph_link(video->take_graph_link());
        }
    }
    if (!opened) {
        // Closing the source brings the handle's count from 2 to 1, and the Release after it
        // deletes the handle; Release alone would leave both alive.
        handle->close_source();
        handle->Release();
        return nullptr;
    }
    return handle;
}

audio_sink* open_playback(int channels, int samplerate) {
    if (!zorv::devices::audio_format_accepted(channels, samplerate)) {
        return nullptr;
    }
    auto* sink = new (std::nothrow) audio_sink();
    if (sink == nullptr) {
        return nullptr;
    }
    audio_format_record format{channels, samplerate, 16};
    // Configuring through render computes the sizes and opens the device. Any result but 0 means
    // no device is kept, and dropping the single reference deletes the sink.
    if (sink->render(ifrender::op_configure, 1, 0, &format) != 0) {
        sink->Release();
        return nullptr;
    }
    return sink;
}

}  // namespace

ZORV_API zorv_audiodevice* zorv_open_audiodevice(const char* name, int channels, int samplerate,
                                                 media_callback callback, void* user, zorv_videodevice* video) {
    return zorv::guard_export("zorv_open_audiodevice", static_cast<zorv_audiodevice*>(nullptr), [&] {
        auto* video_handle = reinterpret_cast<zorv::devices::myVideoCap*>(video);
        return reinterpret_cast<zorv_audiodevice*>(
            open_capture(name, channels, samplerate, callback, user, video_handle));
    });
}

ZORV_API void zorv_stop_audiodevice(zorv_audiodevice* device) {
    if (device == nullptr) {
        return;
    }
    zorv::guard_export("zorv_stop_audiodevice", 0, [&] {
        // close_source must come first: it stops the device and drops the source's reference to
        // the handle, so that the Release below can be the last one.
        capture_of(device)->close_source();
        return capture_of(device)->Release();
    });
}

ZORV_API zorv_audioplay* zorv_open_audioplay(int channels, int samplerate) {
    return zorv::guard_export("zorv_open_audioplay", static_cast<zorv_audioplay*>(nullptr),
                              [&] { return reinterpret_cast<zorv_audioplay*>(open_playback(channels, samplerate)); });
}

ZORV_API int zorv_play_audioplay(zorv_audioplay* play, const void* data, int length) {
    if (play == nullptr) {
        return -1;
    }
    return zorv::guard_export("zorv_play_audioplay", -1, [&] {
        // The cast drops const only to fit render's signature; op_data just reads the block into
        // the ring. A result of 1 means the data was queued but the caller should slow down.
        return sink_of(play)->render(ifrender::op_data, 1, length, const_cast<void*>(data));
    });
}

ZORV_API void zorv_stop_audioplay(zorv_audioplay* play) {
    if (play == nullptr) {
        return;
    }
    // open_playback attaches the sink to no renderer list, so this drops its one reference, and
    // the destructor stops the device.
    zorv::guard_export("zorv_stop_audioplay", 0, [&] { return sink_of(play)->Release(); });
}
