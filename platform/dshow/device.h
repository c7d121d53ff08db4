// A capture device as a table: its pins with their capabilities, its crossbars, its property pages,
// and what produces its samples. The device registry builds one for every virtual and V4L2 device;
// tests hand the registry tables of their own (scoped_device_table) to describe any device.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/interfaces.h"

namespace dshow {

// What a streaming thread knows while it runs: the routes of the device's crossbars as they were at
// Run.
class stream_context {
public:
    virtual ~stream_context() = default;
    // The input routed to an output of one of the device's crossbars, or -1.
    virtual LONG routed_input(int crossbar, LONG output) const = 0;
};

// Produces the samples of one output pin on the pin's streaming thread, from Run to Stop.
class sample_producer {
public:
    virtual ~sample_producer() = default;
    // Before the first sample, with the connection's type and the buffer size the allocator hands
    // out. A failure ends the thread before any sample.
    virtual HRESULT start(const AM_MEDIA_TYPE& mt, LONG buffer_size, const stream_context& context) = 0;
    // One sample: at most `capacity` bytes at data; sets the length and the start and stop times
    // (100 ns). S_OK: send it; S_FALSE: the stream has ended; a failure: end the thread. Returns
    // within about 100 ms once `stopping` is true (the result is then ignored).
    virtual HRESULT next(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                         const std::atomic<bool>& stopping) = 0;
};
using producer_factory = std::function<std::unique_ptr<sample_producer>()>;

// A producer for tests and tables without one: at the connection's frame interval (video) or every
// 10 ms of sound (audio), samples of the connection's image size (video) or the buffer size
// (audio) whose bytes are the sample's index, stamped index × interval.
std::unique_ptr<sample_producer> make_counting_producer();

// How SetFormat treats a type.
enum class set_format_rule {
    capabilities,  // accepted when it equals a capability (same_format); refused otherwise
    any,           // any type of the pin's major type is accepted
    refuse         // every type is refused
};

struct pin_description {
    std::wstring name = L"Capture";
    PIN_DIRECTION direction = PINDIR_OUTPUT;
    // The pin category IKsPropertySet reports; GUID_NULL: the pin has no property set.
    GUID category = PIN_CATEGORY_CAPTURE;
    // GetStreamCaps in order; the capability structure is VIDEO_STREAM_CONFIG_CAPS or
    // AUDIO_STREAM_CONFIG_CAPS by major type.
    std::vector<media_type> caps;
    // What EnumMediaTypes lists before SetFormat; empty: the capabilities.
    std::vector<media_type> media_types;
    // The capability GetFormat reports before SetFormat; -1: GetFormat fails (E_FAIL).
    int current = 0;
    bool stream_config = true;       // offers IAMStreamConfig
    bool buffer_negotiation = true;  // offers IAMBufferNegotiation
    set_format_rule set_format = set_format_rule::capabilities;
    // Null: make_counting_producer. Output pins only.
    producer_factory producer;
};

// One pin of a crossbar; pins are indexed separately per direction.
struct crossbar_pin {
    LONG physical_type;  // PhysicalConnectorType
    LONG related;        // index of the related pin of the same direction, or -1
};

struct crossbar_description {
    std::vector<crossbar_pin> inputs;
    std::vector<crossbar_pin> outputs;
    // The input routed to each output at first (-1: none); missing entries are -1.
    std::vector<LONG> routes;
    // An output takes an input when both are video types (below 0x1000) or both audio.
};

// Pin connections inside the device: an output of a crossbar feeds an input pin of the device (by
// its index among `pins`) or an input of another crossbar.
struct crossbar_link {
    int crossbar;          // the feeding crossbar
    LONG output;           // its output index
    int to_crossbar = -1;  // -1: the device itself
    LONG to_input = 0;     // the device's pin index, or the other crossbar's input index
};

struct device_description {
    GUID category = CLSID_VideoInputDeviceCategory;
    std::wstring friendly_name;
    bool has_name = true;  // false: the property bag has no "FriendlyName"
    std::wstring device_path;
    bool bag_fails = false;   // BindToStorage fails (E_FAIL)
    bool bind_fails = false;  // BindToObject fails (E_FAIL)
    std::vector<pin_description> pins;
    std::vector<crossbar_description> crossbars;
    std::vector<crossbar_link> crossbar_links;
    // Non-empty: the filter offers ISpecifyPropertyPages with these pages.
    std::vector<CLSID> property_pages;
};

// The filter of a device table, as BindToObject makes it: its pins in table order (crossbar filters
// connected upstream of its input pins). The caller owns the reference.
HRESULT create_device_filter(const device_description& device, IBaseFilter** filter);

// One modal property frame as OleCreatePropertyFrame was asked to show it.
struct property_frame_call {
    HWND owner;
    UINT x;
    UINT y;
    std::wstring caption;
    std::vector<IUnknown*> objects;  // not referenced: valid only during the call
    std::vector<CLSID> pages;
};
using property_frame_recorder = std::function<HRESULT(const property_frame_call&)>;

// For a test's lifetime, OleCreatePropertyFrame calls the recorder and returns its result.
class scoped_property_frame_recorder {
public:
    explicit scoped_property_frame_recorder(property_frame_recorder recorder);
    ~scoped_property_frame_recorder();
    scoped_property_frame_recorder(const scoped_property_frame_recorder&) = delete;
    scoped_property_frame_recorder& operator=(const scoped_property_frame_recorder&) = delete;

private:
    property_frame_recorder previous_;
};

}  // namespace dshow
