/*
 * Captures video from a named device through a DirectShow graph that ends in a sink filter of this
 * library. init builds the graph, tries formats until one connects the device to the sink, and
 * then switches the crossbar inputs; start runs the graph, and read takes one sample from the
 * sink's pin and hands its memory to the caller's picture. The selected FOURCC and connected size
 * are read back from the finished connection and describe each picture that read delivers.
 * set_input and set_size only store what init uses, so they belong before it.
 */
#include "zandrelle/devices/dvideo_capture.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "zandrelle/base/trace.h"
#include "zandrelle/devices/capture_graph_link.h"
#include "zandrelle/devices/device_lists.h"
#include "zandrelle/devices/media_types.h"

namespace zorv::devices {

namespace {

constexpr int default_frame_rate = 10;

// The returned pointer points into the caller's chars, which must outlive its use.
const char* text_of(uint32_t fourcc, fourcc_chars& chars) {
    chars = fourcc_text(fourcc);
    return chars.text;
}

// The FOURCC a connected subtype delivers: its own for a FOURCC subtype, RV24 for 24-bit RGB.
uint32_t fourcc_of_subtype(const GUID& subtype) {
    if (subtype == MEDIASUBTYPE_RGB24) return fourcc_rv24;
    if (dshow::is_fourcc_subtype(subtype)) return dshow::subtype_fourcc(subtype);
    return fourcc_none;
}

// Returns a new reference that the caller must release, or null for a null object or a refused
// interface. The cast is unchecked, so T and iid have to name the same interface.
template <class T>
T* query_face(IUnknown* object, REFIID iid) {
    T* face = nullptr;
    if (object == nullptr || object->QueryInterface(iid, reinterpret_cast<void**>(&face)) != S_OK) return nullptr;
    return face;
}

}  // namespace

// A frame rate of 0 or less becomes 10. Nothing is opened here; init does that.
dvideo_capture::dvideo_capture(platform::window::handle owner, int size_code, int frame_rate)
    : frame_rate_(frame_rate > 0 ? frame_rate : default_frame_rate),
      width_(size_for_code(size_code).width),
      height_(size_for_code(size_code).height),
      owner_(owner) {
    reset_av_picture(&template_);
}

dvideo_capture::~dvideo_capture() {
    // The graph is stopped before anything is released, so that samples are no longer streaming
    // into the sink while the filters are taken down.
    if (control_ != nullptr) control_->Stop();
    if (sink_ != nullptr) sink_->Release();
    sink_ = nullptr;
    com::safe_release(source_);
    com::safe_release(control_);
    com::safe_release(graph_);
    com::safe_release(builder_);
    crossbar_route_list_free(routes_);
}

// Relaxed order is enough, because a new reference can only be made from one already held.
int dvideo_capture::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

int dvideo_capture::Release() {
    // fetch_sub returns the old count, so an old value of 1 gives 0 and deletes the object. The
    // acquire-release order makes other threads' earlier writes visible before that. The result is
    // a local, since members are gone after the delete.
    const int left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// id is checked only for null. The caller gets this same object with a reference added and must
// release it.
int dvideo_capture::query(const char* id, if_unknow** out) {
    if (id == nullptr || out == nullptr) return -1;
    AddRef();
    *out = this;
    return 1;
}

void dvideo_capture::set_input(int input_pin_index, int input_pin_type) {
    input_pin_index_ = input_pin_index;
    input_pin_type_ = input_pin_type;
    trace::prefixed(trace::detail, "dvideo_capture::inputPinIndex=%d, inputPinType=%d", input_pin_index, input_pin_type);
}

void dvideo_capture::set_size(int width, int height) {
    width_ = width;
    height_ = height;
}

// Creates the builder and the graph, and adds the device's filter to it. On false, whatever was
// already created stays in the members for the destructor to release.
bool dvideo_capture::build_graph(const char* device_name) {
    HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC, IID_ICaptureGraphBuilder2,
                                  reinterpret_cast<void**>(&builder_));
    if (FAILED(hr) || builder_ == nullptr) {
        trace::prefixed(trace::detail, "dvideo_capture::init::Create IID_ICaptureGraphBuilder2 Fail, hr=%d", static_cast<int>(hr));
        return false;
    }
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          reinterpret_cast<void**>(&graph_));
    if (FAILED(hr) || graph_ == nullptr) {
        trace::prefixed(trace::detail, "dvideo_capture::init::Create IID_IGraphBuilder Fail");
        return false;
    }
    // Makes RenderStream connect filters in this graph rather than in one of the builder's own.
    if (FAILED(builder_->SetFiltergraph(graph_))) {
        trace::prefixed(trace::detail, "dvideo_capture::init::SetFiltergraph() Fail");
        return false;
    }
    control_ = query_face<IMediaControl>(graph_, IID_IMediaControl);
    if (control_ == nullptr) {
        trace::prefixed(trace::detail, "dvideo_capture::init::QueryInterface IID_IMediaControl Fail");
        return false;
    }
    enum_system_device(CLSID_VideoInputDeviceCategory, nullptr, device_name != nullptr ? device_name : "", &source_,
                       nullptr);
    // A missing or empty name fails even if the enumeration handed back a source.
    if (source_ == nullptr || device_name == nullptr || device_name[0] == '\0') {
        trace::prefixed(trace::detail, "dvideo_capture::init::select device fail");
        return false;
    }
    if (FAILED(graph_->AddFilter(source_, L"Video Capture"))) {
        trace::prefixed(trace::detail, "dvideo_capture::init::Add Soruce Filter Fail");
        return false;
    }
    return true;
}

// A size of 0 means the device's: its capture pin's current format.
void dvideo_capture::use_current_size() {
    // Both sizes are replaced when either is missing: 640 by 0 takes width and height from the
    // device. A negative height counts as given, because in a bitmap header it means a top-down
    // image.
    if (width_ > 0 && height_ != 0) return;
    IPin* pin = nullptr;
    if (get_filter_pin(source_, PINDIR_OUTPUT, 0, &pin) != S_OK) return;
    if (auto* config = query_face<IAMStreamConfig>(pin, IID_IAMStreamConfig)) {
        AM_MEDIA_TYPE* current = nullptr;
        if (config->GetFormat(&current) == S_OK && current != nullptr) {
            if (const VIDEOINFOHEADER* info = video_info_of(*current)) {
                width_ = info->bmiHeader.biWidth;
                height_ = info->bmiHeader.biHeight;
            }
            // GetFormat allocates both the structure and its format block, and this frees the two.
            DeleteMediaType(current);
        }
        config->Release();
    }
    pin->Release();
}

bool dvideo_capture::init(const char* device_name, uint32_t fourcc) {
    trace::prefixed(trace::detail, "dvideo_capture::init::device_name=[%s]", device_name != nullptr ? device_name : "NULL");
    if (!build_graph(device_name)) return false;
    // Has to come before choose_format, whose media types are built from width_ and height_.
    use_current_size();
    requested_fourcc_ = fourcc;
    if (!choose_format()) return false;
    reset_av_picture(&template_);
    template_.fourcc = selected_fourcc_;
    // Laid out on a null base: the template gets the format and size of the connection but no
    // picture memory.
    lay_out_planes(&template_, nullptr, selected_fourcc_, connected_width_, connected_height_);
    fourcc_chars chars;
    trace::prefixed(trace::detail, "dvideo_capture::init::selected chroma=%s", text_of(selected_fourcc_, chars));
    trace::open_block(trace::detail, "dvideo_capture::init::config crossbar {");
    // Routing reports nothing back, so a device without a crossbar, or a failed route, does not
    // make init fail.
    config_crossbar();
    apply_routes();
    trace::close_block(trace::detail, "}");
    return true;
}

// Tries the formats in the order of format_chain and stops at the first one that connects.
bool dvideo_capture::choose_format() {
    for (const format_attempt& attempt : format_chain(requested_fourcc_)) {
        const uint32_t used = createfilter(attempt.device_first_subtype ? fourcc_none : attempt.fourcc);
        if (used != fourcc_none) {
            // For the device's first subtype, used is the Data1 of its GUID, which is not always a
            // FOURCC. That of MEDIASUBTYPE_RGB24 is 0xe436eb7d, whose top bit is set, so the
            // choice ends here without trying further formats.
            if (static_cast<int32_t>(used) < 0) return false;
            label_by_connection();
            // Still 0 when the connection's type could not be read or gave no usable size.
            return picture_bytes_ > 0;
        }
    }
    return false;
}

// Builds the media type the device's formats are matched against. The interval is in units of 100
// ns, so 25 frames a second gives 400000; a rate below 1 gives 0 and avoids the division.
dshow::media_type dvideo_capture::make_template(const GUID& subtype, int width, int height, int frame_rate) {
    const REFERENCE_TIME interval = frame_rate >= 1 ? 10000000 / frame_rate : 0;
    dshow::media_type type = dshow::make_video_type(subtype, width, height, interval);
    AM_MEDIA_TYPE& mt = type.get();
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    if (VIDEOINFOHEADER* info = video_info_of(mt)) {
        info->rcSource = {};
        info->rcTarget = {};
        // Bits per second, multiplied in 64 bits before being cut to a DWORD: a biSizeImage of
        // 921600 at 10 frames a second gives 73728000.
        info->dwBitRate = static_cast<DWORD>(frame_rate * static_cast<int64_t>(info->bmiHeader.biSizeImage) * 8);
        info->dwBitErrorRate = 0;
        mt.lSampleSize = info->bmiHeader.biSizeImage;
    }
    return type;
}

// Two references have to go: the graph's, dropped by RemoveFilter along with the pin connections,
// and the one held in sink_.
void dvideo_capture::remove_sink() {
    if (sink_ == nullptr) return;
    graph_->RemoveFilter(sink_);
    sink_->Release();
    sink_ = nullptr;
}

// Makes one attempt to connect the device to a fresh sink. fourcc_none as the argument asks for
// the device's first offered subtype; as the result it means failure, and choose_format moves on
// to its next attempt.
uint32_t dvideo_capture::createfilter(uint32_t fourcc) {
    // A format without a FOURCC subtype is asked for as 24-bit RGB and reported as RV24.
    GUID subtype = has_fourcc_subtype(fourcc) ? dshow::fourcc_subtype(fourcc) : MEDIASUBTYPE_RGB24;
    uint32_t used = has_fourcc_subtype(fourcc) ? fourcc : fourcc_rv24;
    if (fourcc == fourcc_none) {
        std::vector<AM_MEDIA_TYPE*> caps;
        int ignored = 0;
        enum_pin_formats(source_, PINDIR_OUTPUT, nullptr, nullptr, &ignored, nullptr, &caps);
        trace::prefixed(trace::detail, "!dvideo_capture::createfilter::subtypelist=%d", static_cast<int>(caps.size()));
        const bool have = !caps.empty();
        // Copied out now because the loop below frees the whole list.
        if (have) subtype = caps.front()->subtype;
        for (AM_MEDIA_TYPE* type : caps) DeleteMediaType(type);
        if (!have) return fourcc_none;
        // Data1 of a FOURCC subtype is the FOURCC itself, so the two compare directly. An equal
        // one is not tried here.
        if (subtype.Data1 == requested_fourcc_) {
            trace::prefixed(trace::detail, "dvideo_capture::same with input mediasubtype");
            return fourcc_none;
        }
        used = subtype.Data1;
    }
    fourcc_chars chars;
    trace::line(trace::detail, "%s", "");
    trace::prefixed(trace::detail, "dvideo_capture::createfilter::chroma=%s, size=%dX%d", text_of(used, chars), width_, height_);
    dshow::media_type wanted = make_template(subtype, width_, height_, frame_rate_);
    AM_MEDIA_TYPE types[max_matching_types] = {};
    int count = max_matching_types;
    // count goes in as the room in types and comes back as the number of matches; none means the
    // device does not offer this format at this size.
    enum_pin_formats(source_, PINDIR_OUTPUT, &wanted.get(), types, &count, nullptr, nullptr);
    trace::prefixed(trace::detail, "dvideo_capture::createfilter::mtsize=%d", count);
    if (count <= 0) return fourcc_none;
    remove_sink();
    sink_ = new (std::nothrow) dshow_capturefilter(types, static_cast<ULONG>(count));
    // Only the format blocks are freed, as the structures themselves are in the local array. This
    // runs whether or not the sink was created.
    for (int i = 0; i < count; ++i) FreeMediaType(types[i]);
    if (sink_ == nullptr) return fourcc_none;
    if (FAILED(graph_->AddFilter(sink_, L"Capture Grabber"))) {
        trace::prefixed(trace::detail, "dvideo_capture::createfilter::Add CaptureFilter Filter Fail");
        sink_->Release();
        sink_ = nullptr;
        return fourcc_none;
    }
    trace::open_block(trace::detail, "dvideo_capture::init::RenderStream {");
    // Connects the capture pin to the sink, and may put other filters in between. The sink can
    // therefore receive a type other than the one asked for, which is why label_by_connection
    // reads it back.
    const HRESULT hr = builder_->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source_, nullptr, sink_);
    if (SUCCEEDED(hr)) {
        trace::close_block(trace::detail, "} success");
        return used;
    }
    char text[1024] = {};
    AMGetErrorTextA(hr, text, sizeof text);
    trace::prefixed(trace::lifecycle, "%s", text);
    trace::close_block(trace::detail, "} fail");
    // Takes the unconnected sink out again, so the next attempt does not find it in the graph.
    remove_sink();
    return fourcc_none;
}

// Pictures carry what the connection delivers, whatever was asked for.
void dvideo_capture::label_by_connection() {
    // Cleared first, so that each early way out leaves 0 and choose_format fails.
    picture_bytes_ = 0;
    AM_MEDIA_TYPE connection{};
    if (sink_ == nullptr || sink_->pin()->ConnectionMediaType(&connection) != S_OK) return;
    if (const VIDEOINFOHEADER* info = video_info_of(connection)) {
        selected_fourcc_ = fourcc_of_subtype(connection.subtype);
        connected_width_ = info->bmiHeader.biWidth;
        // A top-down image has a negative height; -480 is stored as 480.
        connected_height_ = std::abs(info->bmiHeader.biHeight);
        picture_bytes_ = image_size_for(selected_fourcc_, connected_width_, connected_height_);
        width_ = connected_width_;
        height_ = connected_height_;
    }
    // ConnectionMediaType allocated the format block; the structure itself is local.
    FreeMediaType(connection);
}

// Looks through the source's pins for an input of the analog video category, the sign of a device
// fed through a crossbar, and collects the routes leading to it. Without such a pin routes_ is
// left as it was, and a null routes_ gives apply_routes nothing to do.
void dvideo_capture::config_crossbar() {
    IEnumPins* pins = nullptr;
    if (source_->EnumPins(&pins) != S_OK || pins == nullptr) return;
    IPin* pin = nullptr;
    bool found = false;
    while (!found && pins->Next(1, &pin, nullptr) == S_OK && pin != nullptr) {
        PIN_INFO info{};
        if (pin->QueryPinInfo(&info) == S_OK) {
            oem_text name;
            name.assign(info.achName);
            trace::prefixed(trace::detail, "%sPin[%s]", info.dir == PINDIR_INPUT ? "-->" : "<--", name.c_str());
            IKsPropertySet* properties = info.dir == PINDIR_INPUT ? query_face<IKsPropertySet>(pin, IID_IKsPropertySet) : nullptr;
            if (properties != nullptr) {
                trace::prefixed(trace::dump, "query IKsPropertySet success");
                GUID category = GUID_NULL;
                DWORD returned = 0;
                if (properties->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category,
                                    &returned) == S_OK) {
                    trace::prefixed(trace::dump, "Get AMPROPERTY_PIN_CATEGORY");
                    if (category == PIN_CATEGORY_ANALOGVIDEOIN) {
                        trace::prefixed(trace::detail, "!create crossbar");
                        crossbar_route_list_free(routes_);
                        routes_ = crossbar_route_list_new();
                        // An input type below 1 is passed on as 3.
                        FindCrossbarRoutes(routes_, pin, input_pin_index_, input_pin_type_ < 1 ? 3 : input_pin_type_, 0);
                        found = true;
                    }
                }
                properties->Release();
            }
            // QueryPinInfo adds a reference to the owning filter, so it must be dropped for each
            // pin, matching or not.
            com::safe_release(info.pFilter);
        }
        com::safe_release(pin);
    }
    pins->Release();
}

void dvideo_capture::apply_routes() {
    if (routes_ == nullptr) return;
    // Goes from the last hop to the first. A hop that fails is traced and the others are still
    // switched.
    for (int i = routes_->count - 1; i >= 0; --i) {
        const crossbar_route& hop = routes_->hops[i];
        if (hop.crossbar == nullptr) continue;
        LONG input_related = -1;
        LONG input_type = -1;
        LONG output_related = -1;
        LONG output_type = -1;
        // The pin information serves only the trace; a value stays -1 if its query fails.
        hop.crossbar->get_CrossbarPinInfo(TRUE, hop.input_index, &input_related, &input_type);
        hop.crossbar->get_CrossbarPinInfo(FALSE, hop.output_index, &output_related, &output_type);
        const HRESULT hr = hop.crossbar->Route(hop.output_index, hop.input_index);
        char text[512];
        std::snprintf(text, sizeof text, "route input %ld/%ld (type %ld) --> output %ld/%ld (type %ld)",
                      static_cast<long>(hop.input_index), static_cast<long>(input_related), static_cast<long>(input_type),
                      static_cast<long>(hop.output_index), static_cast<long>(output_related),
                      static_cast<long>(output_type));
        trace::prefixed(trace::detail, "%s%s", text, FAILED(hr) ? " fail" : "");
    }
}

bool dvideo_capture::start() {
    if (control_ == nullptr) return false;
    const HRESULT hr = control_->Run();
    // S_FALSE means the graph is still on its way to the running state, which counts as started.
    if (hr == S_OK || hr == S_FALSE) {
        trace::prefixed(trace::lifecycle, "dvideo_capture::starting...\n");
        return true;
    }
    trace::prefixed(trace::lifecycle, "dvideo_capture::start::Run fail, hr=%d", static_cast<int>(hr));
    return false;
}

void dvideo_capture::stop() {
    if (control_ != nullptr) control_->Stop();
}

// Returns the sample's length in bytes, or 0 for an unsuitable request, no sample within wait_ms,
// or a short sample. A negative wait is treated as 0.
int dvideo_capture::read(capture_read_request* request, int wait_ms, int64_t* stamp_ms) {
    if (sink_ == nullptr || request == nullptr || request->kind != capture_request_picture || request->picture == nullptr) {
        return 0;
    }
    dshow_capturepin* pin = sink_->pin();
    if (pin == nullptr) {
        trace::prefixed(trace::detail, "dvideo_capture::read::Get Pin Fail");
        return 0;
    }
    std::unique_ptr<byte_buffer> sample = pin->pop_sample(static_cast<unsigned>(wait_ms < 0 ? 0 : wait_ms));
    if (sample == nullptr) return 0;
    if (sample->length < picture_bytes_) return 0;  // short: the picture would be read past its end
    av_picture* picture = request->picture;
    // Nothing is copied: the planes are laid out over the sample's own block.
    lay_out_planes(picture, sample->data, selected_fourcc_, connected_width_, connected_height_);
    picture->fourcc = selected_fourcc_;
    picture->width = connected_width_;
    picture->height = connected_height_;
    // Goes together with borrowed below: the picture is marked as owner of the block and the
    // sample as no longer owning it. Both must change, or the block would have two owners or none.
    picture->owned = 1;
    picture->stamp = sample->value;
    if (stamp_ms != nullptr) *stamp_ms = sample->value;
    const int length = sample->length;
    sample->borrowed = true;  // the block is the picture's now
    return length;
}

// Without add_ref the pointers are lent, stay valid only as long as this object holds them, and
// link->routes is not touched. With it, the caller receives its own references and its own copy of
// the routes, and has to give them back.
void dvideo_capture::get_graph_link(capture_graph_link* link, bool add_ref) {
    if (link == nullptr) return;
    link->builder = builder_;
    link->graph = graph_;
    link->source = source_;
    if (add_ref) {
        if (builder_ != nullptr) builder_->AddRef();
        if (graph_ != nullptr) graph_->AddRef();
        if (source_ != nullptr) source_->AddRef();
        link->routes = crossbar_route_list_copy(routes_);
    }
}

// Returns null when memory runs out. The device still needs init before start or read can do
// anything.
video_capture_device* make_dvideo_capture(platform::window::handle owner, int size_code, int frame_rate) {
    return new (std::nothrow) dvideo_capture(owner, size_code, frame_rate);
}

}  // namespace zorv::devices
