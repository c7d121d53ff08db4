/*
 * Captures PCM through a DirectShow graph that joins a source filter to the library's own sink,
 * and collects it in a ring so that a reader gets blocks of the size it asks for. init either
 * takes over the graph of a link or builds one around a named input, and both ways meet in
 * build_graph, which finds matching formats and connects the sink. predefined_ records that the
 * graph came from a link, and control_ is then left null, so this class neither runs nor stops
 * that graph. set_buffer has to come before init, because the ring and the suggested sample size
 * are taken from it.
 */
#include "zandrelle/devices/sound/daudio_capture.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/pcm_ring.h"
#include "zandrelle/devices/device_lists.h"
#include "zandrelle/devices/media_types.h"
#include "zandrelle/devices/pin_probe.h"
#include "zandrelle/devices/sound/audio_dev.h"

namespace zorv::devices {

namespace {

const char* direction_text(int direction) { return direction == ifsound_channel::record ? "REC" : "PLY"; }

// The wanted format wrapped in a media type; the type points into `format`.
AM_MEDIA_TYPE wanted_type(WAVEFORMATEX& format) {
    AM_MEDIA_TYPE type{};
    type.majortype = MEDIATYPE_Audio;
    type.subtype = MEDIASUBTYPE_PCM;
    type.formattype = FORMAT_WaveFormatEx;
    type.cbFormat = sizeof(WAVEFORMATEX);
    // The format block belongs to the caller and was not allocated as COM task memory, so this
    // type must not be passed to FreeMediaType, and `format` has to outlive it.
    type.pbFormat = reinterpret_cast<BYTE*>(&format);
    return type;
}

// The related pin index and physical type of one crossbar pin; -1 each when the query fails.
struct crossbar_pin_info {
    LONG related = -1;
    LONG type = -1;
};

crossbar_pin_info pin_info(IAMCrossbar* crossbar, bool input, LONG index) {
    crossbar_pin_info info;
    if (FAILED(crossbar->get_CrossbarPinInfo(input ? TRUE : FALSE, index, &info.related, &info.type))) {
        // Puts both values back to -1, in case the failed call wrote one of them.
        info = crossbar_pin_info{};
    }
    return info;
}

}  // namespace

daudio_capture::daudio_capture(int direction) : ifsound_channel(direction) {}

daudio_capture::~daudio_capture() {
    trace::open_block(trace::detail, "del daudio_capture(%s) {", direction_text(direction_));
    release_graph();
    trace::close_block(trace::detail, "}");
}

void daudio_capture::release_graph() {
    // The capture's own graph is stopped before its filters are released, so no samples flow while
    // it is taken apart. With a link's graph control_ is null, and the graph is left as it is.
    if (control_ != nullptr) {
        control_->Stop();
    }
    com::safe_release(control_);
    com::safe_release(source_);
    com::safe_release(graph_);
    com::safe_release(builder_);
    if (sink_ != nullptr) {
        sink_->Release();
        sink_ = nullptr;
    }
    crossbar_route_list_free(routes_);
    routes_ = nullptr;
}

void daudio_capture::set_buffer(int block_size, int block_count) {
    // A count other than 0 means the sizes were set before; the first setting stays, and later
    // calls change nothing.
    if (block_count_ != 0) {
        return;
    }
    ifsound_channel::set_buffer(block_size, block_count);
    trace::prefixed(trace::detail, "daudio_capture::bufunit=%u, bufnumb=%u", static_cast<unsigned>(block_size),
                    static_cast<unsigned>(block_count));
}

WAVEFORMATEX daudio_capture::wanted_format(int channels, int samplerate, int bits) {
    WAVEFORMATEX format{};
    format.wFormatTag = 1;
    format.nChannels = static_cast<WORD>(channels);
    format.nSamplesPerSec = static_cast<DWORD>(samplerate);
    // Bytes of one sample over all channels: 16 bits and 2 channels give 2 * 2 = 4, and at 48000
    // samples per second the next line gives 192000 bytes per second.
    format.nBlockAlign = static_cast<WORD>(static_cast<WORD>(bits / 8) * format.nChannels);
    format.nAvgBytesPerSec = static_cast<DWORD>(format.nBlockAlign) * format.nSamplesPerSec;
    format.wBitsPerSample = static_cast<WORD>(bits);
    format.cbSize = 0;
    return format;
}

bool daudio_capture::init(const char* device, capture_graph_link* link, int channels, int samplerate, int bits) {
    trace::prefixed(trace::detail, "daudio_capture::init::channels=%d, samplerate=%d", channels, samplerate);
    // AddRef is called for the count it returns, which includes this temporary reference. One
    // holder gives 2 and goes on to set up; two holders give 3, so the existing graph and format
    // are kept, the new arguments are ignored and a link keeps its references.
    const int shared = AddRef();
    Release();
    if (shared > 2) {
        trace::prefixed(trace::detail, "daudio_capture::init::dir=%d, ref=%d", direction_, shared);
        return true;
    }
    // Multiplied in 64 bits, with negative settings taken as 0. Blocks of 960 bytes and a count of
    // 4 ask for a ring of 3840 bytes.
    const long long ring_bytes = static_cast<long long>(std::max(block_size_, 0)) * std::max(block_count_, 0);
    ring_.reset(static_cast<unsigned>(ring_bytes));
    format_ = wanted_format(channels, samplerate, bits);
    if (link != nullptr) {
        trace::prefixed(trace::detail, "daudio_capture::init::predefined Graph mode");
        predefined_ = true;
        // Each exchange leaves null in the link, so the reference has one owner. It stays with
        // this object even when build_graph fails, until release_graph drops it.
        builder_ = std::exchange(link->builder, nullptr);
        graph_ = std::exchange(link->graph, nullptr);
        source_ = std::exchange(link->source, nullptr);
        routes_ = std::exchange(link->routes, nullptr);
        return build_graph();
    }
    if (device != nullptr && device[0] != '\0') {
        trace::prefixed(trace::detail, "daudio_capture::init::device=[%s]", device);
    }
    return open_device(device);
}

// Each step needs the one before it, and the first failure ends the sequence. Interfaces obtained
// up to then stay in the members and are released by release_graph.
bool daudio_capture::open_device(const char* name) {
    HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC, IID_ICaptureGraphBuilder2,
                                  reinterpret_cast<void**>(&builder_));
    if (FAILED(hr) || builder_ == nullptr) {
        trace::prefixed(trace::detail, "daudio_capture::init::Create IID_ICaptureGraphBuilder2 Fail");
        return false;
    }
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder,
                          reinterpret_cast<void**>(&graph_));
    if (FAILED(hr) || graph_ == nullptr) {
        trace::prefixed(trace::detail, "daudio_capture::init::Create IID_IGraphBuilder Fail");
        return false;
    }
    // Ties the builder to this graph, so that RenderStream connects the filters in the same graph
    // that control_ runs.
    if (FAILED(builder_->SetFiltergraph(graph_))) {
        trace::prefixed(trace::detail, "daudio_capture::init::SetFiltergraph Fail");
        return false;
    }
    if (FAILED(graph_->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control_))) ||
        control_ == nullptr) {
        trace::prefixed(trace::detail, "daudio_capture::init::QueryInterface IID_IMediaControl Fail");
        return false;
    }
    if (!find_source(name)) {
        trace::prefixed(trace::detail, "daudio_capture::init::select audio device fail");
        return false;
    }
    // RenderStream works on filters that are already in the graph, so the source is added before
    // build_graph connects it.
    if (FAILED(graph_->AddFilter(source_, L"Audio Capture"))) {
        trace::prefixed(trace::detail, "daudio_capture::init::Add Soruce Filter Fail");
        return false;
    }
    return build_graph();
}

// A capture filter of the audio input category by name (the sound server's inputs among them).
bool daudio_capture::find_source(const char* name) {
    enum_system_device(CLSID_AudioInputDeviceCategory, nullptr, name != nullptr ? name : "", &source_,
                                nullptr);
    // Success is judged by the filter pointer alone, whatever the enumeration reports.
    return source_ != nullptr;
}

bool daudio_capture::build_graph() {
    // Only the buffer size is suggested, namely one block; -1 leaves the buffer count, the
    // alignment and the prefix to the source.
    ALLOCATOR_PROPERTIES suggestion{-1, block_size_, -1, -1};
    trace::line(trace::detail, "daudio_capture::init::cbBuffer=%d", block_size_);
    AM_MEDIA_TYPE wanted = wanted_type(format_);
    AM_MEDIA_TYPE matching[max_matching_types] = {};
    // Passed in as the room in the array and read back as the number of types found; a negative
    // result is treated as none.
    int count = max_matching_types;
    enum_pin_formats(source_, PINDIR_OUTPUT, &wanted, matching, &count, &suggestion, nullptr);
    if (count < 0) {
        count = 0;
    }
    trace::line(trace::detail, "daudio_capture::init::mt_size=%d", count);
    const bool connected = count > 0 && connect_sink(matching, count);
    for (int i = 0; i < count; ++i) {
        // Each type carries its own format block, which has to be freed whether or not the
        // connection succeeded.
        FreeMediaType(matching[i]);
    }
    if (!connected) {
        return false;
    }
    // Routing comes after the connection, and its outcome does not change the result of init.
    route_crossbar_audio();
    return true;
}

bool daudio_capture::connect_sink(const AM_MEDIA_TYPE* types, int count) {
    sink_ = new (std::nothrow) dshow_capturefilter(types, static_cast<ULONG>(count));
    if (sink_ == nullptr || FAILED(graph_->AddFilter(sink_, L"Capture Filter"))) {
        trace::prefixed(trace::detail, "daudio_capture::init::Add CaptureFilter Fail");
        return false;
    }
    trace::open_block(trace::detail, "daudio_capture::init::RenderStream {");
    // The category and the major type select the source's audio capture pin; the null argument
    // names no filter to put in between.
    const HRESULT hr = builder_->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, source_, nullptr, sink_);
    if (SUCCEEDED(hr)) {
        trace::close_block(trace::detail, "} success");
        return true;
    }
    char text[1024] = {};
    AMGetErrorTextA(hr, text, sizeof text);
    trace::prefixed(trace::lifecycle, "%s", text);
    trace::close_block(trace::detail, "} fail");
    if (predefined_) {
        // The shared graph is the video capture's: leave nothing of this capture in it.
        graph_->RemoveFilter(sink_);
    }
    return false;
}

// Routes the audio pins related to the video routes of the link's crossbars, farthest hop first.
void daudio_capture::route_crossbar_audio() {
    if (routes_ == nullptr || routes_->count <= 0) {
        return;
    }
    trace::open_block(trace::detail, "daudio_capture::init::config crossbar {");
    // Starts at the last hop and works down to 0, so a count of 3 visits 2, 1, 0. The bound keeps
    // the index inside the array when the count exceeds its capacity.
    for (int i = std::min(routes_->count, crossbar_route_list::capacity) - 1; i >= 0; --i) {
        const crossbar_route& hop = routes_->hops[i];
        // A negative related pin means there is no audio pin to route beside the video one, so the
        // hop is skipped.
        if (hop.crossbar == nullptr || hop.input_related < 0 || hop.output_related < 0) {
            continue;
        }
        const crossbar_pin_info input = pin_info(hop.crossbar, true, hop.input_related);
        const crossbar_pin_info output = pin_info(hop.crossbar, false, hop.output_related);
        // Route takes the output pin first and the input second. A failure is only traced, and the
        // remaining hops are still tried; the pin details read above serve the trace alone.
        const HRESULT hr = hop.crossbar->Route(hop.output_related, hop.input_related);
        trace::prefixed(trace::detail, "route input %ld/%ld (type %ld) --> output %ld/%ld (type %ld)%s",
                        static_cast<long>(hop.input_related), static_cast<long>(input.related),
                        static_cast<long>(input.type), static_cast<long>(hop.output_related),
                        static_cast<long>(output.related), static_cast<long>(output.type),
                        FAILED(hr) ? " fail" : "");
    }
    trace::close_block(trace::detail, "}");
}

bool daudio_capture::start() {
    if (predefined_) {
        return true;
    }
    if (control_ == nullptr) {
        return false;
    }
    const HRESULT hr = control_->Run();
    // Run may return S_FALSE while the graph is still changing state; that is a success code and
    // passes here.
    if (FAILED(hr)) {
        trace::prefixed(trace::detail, "daudio_capture::start::Run fail, hr=%d", static_cast<int>(hr));
        return false;
    }
    trace::prefixed(trace::detail, "daudio_capture::starting...");
    return true;
}

void daudio_capture::stop() {
    if (control_ != nullptr) {
        control_->Stop();
    }
}

bool daudio_capture::read(void* buffer, int size, int64_t* stamp) {
    if (size <= 0) {
        return size == 0;
    }
    // A request larger than the ring could never be met, as the loop below would wait for a fill
    // level that cannot be reached.
    if (static_cast<unsigned>(size) > ring_.capacity || sink_ == nullptr) {
        return false;
    }
    dshow_capturepin* pin = sink_->pin();
    // Samples need not match the block size: for a read of 960 bytes, samples of 400 are taken
    // until the ring holds 1200, and 240 stay for the next read. Each turn has its own wait, so
    // one read may last longer than sample_wait_ms.
    while (ring_.fill < size) {
        std::unique_ptr<byte_buffer> sample = pin != nullptr ? pin->pop_sample(sample_wait_ms) : nullptr;
        if (sample == nullptr) {
            trace::line(trace::detail, "daudio_capture::read::null");
            return false;
        }
        // An empty sample still updates the stamp, but adds no bytes, so the loop waits for
        // another.
        last_stamp_ = sample->value;
        if (sample->length > 0) {
            ring_write(ring_, sample->data, static_cast<unsigned>(sample->length));
        }
    }
    if (stamp != nullptr) {
        *stamp = last_stamp_;
    }
    ring_read(ring_, static_cast<uint8_t*>(buffer), static_cast<unsigned>(size));
    return true;
}

ifsound_channel* make_sound_channel(int direction) {
    // Record is handled here because make_library_channel has no channel for it and returns null.
    if (direction == ifsound_channel::record) {
        return new (std::nothrow) daudio_capture(direction);
    }
    return audio_dev::make_library_channel(direction);
}

}  // namespace zorv::devices
