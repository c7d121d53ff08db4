/*
 * Settles stream formats on a filter's pins and finds the way through the crossbars upstream of a
 * pin. The format probe takes the pins of one direction in turn, tries the wanted type, falls back
 * to the pin's capabilities, and can then gather matching media types from the first pin that
 * counts as settled. The route search climbs from an input pin to the crossbar connected to it and
 * recurses from that crossbar's own input. It writes one hop per depth into a list that holds a
 * reference on the crossbar of each hop.
 */
#include "zandrelle/devices/pin_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/text/wide_text.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/devices/media_types.h"

namespace zorv::devices {

namespace {

void trace_video_fields(const VIDEOINFOHEADER& info) {
    trace::prefixed(trace::detail, "width       =%d", static_cast<int>(info.bmiHeader.biWidth));
    trace::prefixed(trace::detail, "height      =%d", static_cast<int>(info.bmiHeader.biHeight));
    trace::prefixed(trace::detail, "bitrate     =%u", static_cast<unsigned>(info.dwBitRate));
    // Frame times are in units of 100 ns, so dividing by 10000 traces whole milliseconds: 333333
    // shows as 33.
    trace::prefixed(trace::detail, "timeperframe=%lld", static_cast<long long>(info.AvgTimePerFrame / 10000));
}

void trace_audio_fields(const WAVEFORMATEX& format) {
    trace::prefixed(trace::detail, "nChannels     =%u", static_cast<unsigned>(format.nChannels));
    trace::prefixed(trace::detail, "nSamplesPerSec=%u", static_cast<unsigned>(format.nSamplesPerSec));
}

// Block alignment and byte rate are left out of the comparison; consider_capability works them out
// again from these fields before it sets a match.
bool same_audio_format(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
    return a.wFormatTag == b.wFormatTag && a.nChannels == b.nChannels && a.wBitsPerSample == b.wBitsPerSample &&
           a.nSamplesPerSec == b.nSamplesPerSec;
}

// The image size of a video type by its FOURCC, stored in the header and as the sample size.
void size_image(AM_MEDIA_TYPE& type, VIDEOINFOHEADER& info) {
    // Both callers run this just before SetFormat, so the header and the sample size agree with
    // the width and height now in the record, whatever sizes it arrived with.
    info.bmiHeader.biSizeImage = dshow::image_size(type.subtype, info.bmiHeader.biWidth, info.bmiHeader.biHeight);
    type.lSampleSize = info.bmiHeader.biSizeImage;
}

// What is known of one pin. enum_pin_formats makes a new one for each pin of the wanted direction,
// so an acceptance on one pin does not carry over to the next.
struct pin_probe_state {
    // Set when SetFormat returns S_OK, or when the pin reports zero capabilities. It ends further
    // attempts on the pin and is the condition for collecting its types.
    bool found = false;
    // Set when a format about to be tried has no frame time, and it stays set if that format is
    // refused. matches_video then accepts types with a zero frame time as well.
    bool zero_frame_time = false;
};

// Step 3: the wanted format itself.
void try_wanted_format(IAMStreamConfig* config, AM_MEDIA_TYPE* wanted, pin_probe_state& state) {
    trace::open_block(trace::detail, "custom Format {");
    if (wanted->majortype == MEDIATYPE_Video) {
        if (VIDEOINFOHEADER* info = video_info_of(*wanted)) {
            // This writes into the caller's own record, so the computed sizes are also there for
            // later pins and after the probe returns.
            size_image(*wanted, *info);
            if (info->AvgTimePerFrame == 0) state.zero_frame_time = true;
            trace_subtype(wanted->subtype, true);
            trace::prefixed(trace::detail, "samplesize  =%u", static_cast<unsigned>(wanted->lSampleSize));
            trace_video_fields(*info);
        }
    } else if (wanted->majortype == MEDIATYPE_Audio) {
        if (const WAVEFORMATEX* format = wave_format_of(*wanted)) {
            trace_subtype(wanted->subtype, false);
            trace_audio_fields(*format);
        }
    }
    // The attempt is made even if the format block was not recognised above; that affects only
    // sizing and tracing. Success codes other than S_OK count as refusal.
    if (config->SetFormat(wanted) == S_OK) {
        trace::prefixed(trace::detail, "SetFormat Success");
        state.found = true;
    }
    trace::close_block(trace::detail, "}");
}

// Step 4: the current format, traced only.
void trace_current_format(IAMStreamConfig* config, const AM_MEDIA_TYPE* wanted) {
    AM_MEDIA_TYPE* current = nullptr;
    if (config->GetFormat(&current) != S_OK || current == nullptr) return;
    if (wanted == nullptr || current->majortype == wanted->majortype) {
        trace::open_block(trace::detail, "default Format {");
        if (current->majortype == MEDIATYPE_Video) {
            if (const VIDEOINFOHEADER* info = video_info_of(*current)) {
                trace_subtype(current->subtype, true);
                trace_video_fields(*info);
            }
        } else if (current->majortype == MEDIATYPE_Audio) {
            if (const WAVEFORMATEX* format = wave_format_of(*current)) trace_audio_fields(*format);
        }
        trace::close_block(trace::detail, "}");
    }
    // GetFormat hands over an allocated record, which has to be freed here whether or not its
    // major type was worth tracing.
    DeleteMediaType(current);
}

// A refusal leaves found unset, so the capability walk goes on and may try a later match.
void set_capability(IAMStreamConfig* config, AM_MEDIA_TYPE* capability, pin_probe_state& state) {
    const HRESULT result = config->SetFormat(capability);
    if (result == S_OK) {
        state.found = true;
    } else {
        trace::prefixed(trace::detail, "SetFormat Fail, hr=%d", static_cast<int>(result));
    }
}

// Step 5.3 and 5.4: one capability, traced, set when it matches the wanted format.
void consider_capability(IAMStreamConfig* config, AM_MEDIA_TYPE* capability, const AM_MEDIA_TYPE* wanted,
                         pin_probe_state& state) {
    if (capability->majortype == MEDIATYPE_Video) {
        VIDEOINFOHEADER* info = video_info_of(*capability);
        // A video type without a VIDEOINFOHEADER block is neither traced nor tried, but the walk
        // still hands it to the caller when a capability list is wanted.
        if (info == nullptr) return;
        trace_subtype(capability->subtype, true);
        trace_video_fields(*info);
        const VIDEOINFOHEADER* want = wanted != nullptr ? video_info_of(*wanted) : nullptr;
        // Subtype, width and height must be equal, and the height is compared with its sign, so
        // 480 does not match -480. The frame time is not compared: the capability is set with its
        // own, not the wanted one.
        if (!state.found && want != nullptr && capability->subtype == wanted->subtype &&
            info->bmiHeader.biWidth == want->bmiHeader.biWidth && info->bmiHeader.biHeight == want->bmiHeader.biHeight) {
            size_image(*capability, *info);
            if (info->AvgTimePerFrame == 0) state.zero_frame_time = true;
            trace::prefixed(trace::detail, "!selected");
            set_capability(config, capability, state);
        }
    } else if (capability->majortype == MEDIATYPE_Audio) {
        WAVEFORMATEX* format = wave_format_of(*capability);
        if (format == nullptr) return;
        trace_subtype(capability->subtype, false);
        trace_audio_fields(*format);
        const WAVEFORMATEX* want = wanted != nullptr ? wave_format_of(*wanted) : nullptr;
        if (!state.found && want != nullptr && same_audio_format(*format, *want)) {
            // Recomputed so that the derived fields fit the matched ones: 16 bits and 2 channels
            // give a block of 4 bytes, and at 44100 samples per second 176400 bytes per second.
            format->nBlockAlign = static_cast<WORD>(format->wBitsPerSample * format->nChannels / 8);
            format->nAvgBytesPerSec = format->nBlockAlign * format->nSamplesPerSec;
            trace::prefixed(trace::detail, "!select");
            set_capability(config, capability, state);
        }
    }
}

// Step 5: the stream capabilities.
void walk_capabilities(IAMStreamConfig* config, AM_MEDIA_TYPE* wanted, std::vector<AM_MEDIA_TYPE*>* caps,
                       pin_probe_state& state) {
    int count = 0;
    int size = 0;
    if (config->GetNumberOfCapabilities(&count, &size) != S_OK) return;
    trace::prefixed(trace::detail, "caps=%d", count);
    // With no capabilities to choose from, the pin counts as settled although no format was set,
    // so its media types can still be collected.
    if (count == 0) {
        state.found = true;
        trace::prefixed(trace::detail, "!selected");
        return;
    }
    // GetStreamCaps fills a structure of the reported size next to the media type. The contents
    // are not used here, but the call needs the room; one byte is the minimum so that data()
    // points at storage.
    std::vector<BYTE> structure(static_cast<size_t>(size > 0 ? size : 1));
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* capability = nullptr;
        if (config->GetStreamCaps(i, &capability, structure.data()) != S_OK || capability == nullptr) continue;
        if (wanted != nullptr && capability->majortype != wanted->majortype) {
            DeleteMediaType(capability);
            continue;
        }
        trace::prefixed(trace::detail, "--------CAP[%d]--------", i);
        consider_capability(config, capability, wanted, state);
        // With a list, ownership of the record passes to the caller and the walk covers all
        // capabilities, even after one was accepted. Without a list the record is freed at once
        // and the walk ends at the first acceptance.
        if (caps != nullptr) {
            caps->push_back(capability);
        } else {
            DeleteMediaType(capability);
            if (state.found) break;
        }
    }
}

// The subtype is not compared, so types of other pixel formats with the same size are collected
// too. Without a wanted type nothing matches, whereas matches_audio then accepts any wave format.
bool matches_video(const AM_MEDIA_TYPE& type, const AM_MEDIA_TYPE* wanted, bool zero_frame_time) {
    const VIDEOINFOHEADER* info = video_info_of(type);
    const VIDEOINFOHEADER* want = wanted != nullptr ? video_info_of(*wanted) : nullptr;
    return info != nullptr && want != nullptr && (zero_frame_time || info->AvgTimePerFrame > 0) &&
           info->bmiHeader.biWidth == want->bmiHeader.biWidth && info->bmiHeader.biHeight == want->bmiHeader.biHeight;
}

bool matches_audio(const AM_MEDIA_TYPE& type, const AM_MEDIA_TYPE* wanted) {
    const WAVEFORMATEX* format = wave_format_of(type);
    if (format == nullptr) return false;
    if (wanted == nullptr) return true;
    const WAVEFORMATEX* want = wave_format_of(*wanted);
    return want != nullptr && same_audio_format(*format, *want);
}

// Moves an enumerated record into the array: the entry takes over its block and pUnk.
void store_type(AM_MEDIA_TYPE* type, AM_MEDIA_TYPE* matching, int& stored) {
    // The assignment moves the block pointer and pUnk into the array, so just the outer record is
    // freed. DeleteMediaType here would free the block the entry now points to. The caller has
    // already checked that there is room.
    matching[stored++] = *type;
    CoTaskMemFree(type);
}

void suggest_allocator(IPin* pin, const ALLOCATOR_PROPERTIES* properties) {
    IAMBufferNegotiation* negotiation = nullptr;
    if (pin->QueryInterface(IID_IAMBufferNegotiation, reinterpret_cast<void**>(&negotiation)) == S_OK) {
        // The result is ignored because this is only a suggestion; DirectShow expects it before
        // the pin is connected.
        negotiation->SuggestAllocatorProperties(properties);
        negotiation->Release();
    }
}

// Step 8: the pin's media types that match.
void collect_types(IPin* pin, const AM_MEDIA_TYPE* wanted, AM_MEDIA_TYPE* matching, int capacity, int& stored,
                   const ALLOCATOR_PROPERTIES* allocator_properties, bool zero_frame_time) {
    trace::prefixed(trace::detail, "probe pin for available medias, allowZeorAvgTimePerFrame=%d", zero_frame_time ? 1 : 0);
    IEnumMediaTypes* types = nullptr;
    if (pin->EnumMediaTypes(&types) != S_OK || types == nullptr) return;
    AM_MEDIA_TYPE* type = nullptr;
    while (types->Next(1, &type, nullptr) == S_OK && type != nullptr) {
        // Once the array is full, the remaining types are still enumerated, but they go to the
        // last branch and are freed.
        const bool room = stored < capacity;
        if (type->majortype == MEDIATYPE_Video && room && matches_video(*type, wanted, zero_frame_time)) {
            const VIDEOINFOHEADER* info = video_info_of(*type);
            trace::prefixed(trace::detail, "add media type");
            trace_subtype(type->subtype, true);
            trace::prefixed(trace::detail, "width=%d, height=%d", static_cast<int>(info->bmiHeader.biWidth),
                            static_cast<int>(info->bmiHeader.biHeight));
            // After this call the record itself is gone, so tracing through info has to come
            // first.
            store_type(type, matching, stored);
        } else if (type->majortype == MEDIATYPE_Audio && room && matches_audio(*type, wanted)) {
            const WAVEFORMATEX* format = wave_format_of(*type);
            trace::prefixed(trace::detail, "add media type");
            trace_subtype(type->subtype, false);
            trace::prefixed(trace::detail, "channels=%u, bitspersample=%u, samplespersec=%u",
                            static_cast<unsigned>(format->nChannels), static_cast<unsigned>(format->wBitsPerSample),
                            static_cast<unsigned>(format->nSamplesPerSec));
            store_type(type, matching, stored);
            if (allocator_properties != nullptr) suggest_allocator(pin, allocator_properties);
        } else {
            DeleteMediaType(type);
        }
        // Cleared so that the loop's null test judges what the next call wrote and not the record
        // just stored or freed.
        type = nullptr;
    }
    types->Release();
}

}  // namespace

crossbar_route_list* crossbar_route_list_new() {
    // The zeroed memory matters: record_hop and crossbar_route_list_free depend on a count of 0
    // and null crossbars in unfilled hops.
    auto* list = static_cast<crossbar_route_list*>(std::calloc(1, sizeof(crossbar_route_list)));
    return list;
}

crossbar_route_list* crossbar_route_list_copy(const crossbar_route_list* list) {
    if (list == nullptr) return nullptr;
    crossbar_route_list* copy = crossbar_route_list_new();
    if (copy == nullptr) return nullptr;
    *copy = *list;
    // The plain copy duplicated the crossbar pointers; one added reference per hop lets both lists
    // be freed independently, in either order.
    for (int i = 0; i < copy->count && i < crossbar_route_list::capacity; ++i) {
        if (copy->hops[i].crossbar != nullptr) copy->hops[i].crossbar->AddRef();
    }
    return copy;
}

void crossbar_route_list_free(crossbar_route_list* list) {
    if (list == nullptr) return;
    for (int i = 0; i < list->count && i < crossbar_route_list::capacity; ++i) com::safe_release(list->hops[i].crossbar);
    std::free(list);
}

// count goes in as the capacity of matching and comes out as the number stored, and the stored
// entries then belong to the caller. The result is that of the last enumeration step: S_OK when
// the loop stopped at a settled pin, S_FALSE when the pins ran out. It therefore does not tell
// whether a type was found; the count does.
HRESULT enum_pin_formats(IBaseFilter* filter, PIN_DIRECTION direction, AM_MEDIA_TYPE* wanted, AM_MEDIA_TYPE* matching,
                         int* count, const ALLOCATOR_PROPERTIES* allocator_properties,
                         std::vector<AM_MEDIA_TYPE*>* caps) {
    if (filter == nullptr) return E_NOINTERFACE;
    IEnumPins* pins = nullptr;
    HRESULT result = filter->EnumPins(&pins);
    // This return and the one above leave *count at the capacity passed in, so test the result
    // before reading it as a number of types.
    if (FAILED(result) || pins == nullptr) return FAILED(result) ? result : E_FAIL;
    pins->Reset();
    trace::line(trace::detail, "%s", "");
    trace::prefixed(trace::detail, "========enum pin onfilter========");
    const int capacity = count != nullptr ? *count : 0;
    int stored = 0;
    IPin* pin = nullptr;
    while ((result = pins->Next(1, &pin, nullptr)) == S_OK && pin != nullptr) {
        PIN_DIRECTION pin_direction = PINDIR_INPUT;
        if (pin->QueryDirection(&pin_direction) != S_OK || pin_direction != direction) {
            com::safe_release(pin);
            continue;
        }
        PIN_INFO info{};
        if (pin->QueryPinInfo(&info) == S_OK) {
            trace::line(trace::detail, "%s", "");
            trace::prefixed(trace::detail, "Pin[%s]", platform::wide_to_oem(info.achName).c_str());
            // QueryPinInfo adds a reference on the owning filter, which would leak if it were not
            // released here.
            com::safe_release(info.pFilter);
        }
        pin_probe_state state;
        IAMStreamConfig* config = nullptr;
        // A pin without this interface cannot become settled, so no media types are collected from
        // it.
        if (pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)) == S_OK) {
            if (wanted != nullptr) try_wanted_format(config, wanted, state);
            // If the wanted type was accepted outright, the capabilities are not walked and caps
            // gets nothing from this pin. With a null wanted type the walk is always reached.
            if (!state.found) {
                trace_current_format(config, wanted);
                walk_capabilities(config, wanted, caps, state);
            }
            config->Release();
        }
        // Collecting ends the search at the first settled pin. When a capability list is asked
        // for, the loop goes on through the remaining pins instead.
        if (caps == nullptr && matching != nullptr && state.found) {
            collect_types(pin, wanted, matching, capacity, stored, allocator_properties, state.zero_frame_time);
            com::safe_release(pin);
            break;
        }
        com::safe_release(pin);
    }
    trace::prefixed(trace::detail, "========over========");
    pins->Release();
    if (count != nullptr) *count = stored;
    return result;
}

// n counts from 0 among the pins of the given direction only. With pins in, out, out, asking for
// output 1 gives the third pin. The caller receives the enumerator's reference on it and must
// release it.
HRESULT get_filter_pin(IBaseFilter* filter, PIN_DIRECTION direction, int n, IPin** place) {
    if (place == nullptr) return E_POINTER;
    *place = nullptr;
    if (filter == nullptr) return E_POINTER;
    IEnumPins* pins = nullptr;
    const HRESULT result = filter->EnumPins(&pins);
    if (FAILED(result) || pins == nullptr) return FAILED(result) ? result : E_FAIL;
    IPin* pin = nullptr;
    int left = n;
    while (*place == nullptr && pins->Next(1, &pin, nullptr) == S_OK && pin != nullptr) {
        // The start value equals neither direction, so a pin that leaves it unwritten cannot match
        // by accident.
        auto pin_direction = static_cast<PIN_DIRECTION>(-1);
        // The order of the tests matters: left is decremented only for pins that already have the
        // right direction.
        if (pin->QueryDirection(&pin_direction) == S_OK && pin_direction == direction && left-- == 0) {
            *place = pin;
        } else {
            pin->Release();
        }
        pin = nullptr;
    }
    pins->Release();
    return *place != nullptr ? S_OK : E_FAIL;
}

namespace {

// The crossbar's filter (one reference), through which its pins are enumerated.
IBaseFilter* crossbar_filter(IAMCrossbar* crossbar) {
    IBaseFilter* filter = nullptr;
    if (crossbar->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)) != S_OK) return nullptr;
    return filter;
}

}  // namespace

// Crossbar indexes count inputs and outputs separately, while the filter's enumeration is taken as
// all inputs followed by all outputs. With 3 inputs, output 1 is at position 3 + 1 = 4. The pin
// comes with a reference that the caller releases.
HRESULT get_crossbar_pin(IAMCrossbar* crossbar, LONG index, bool input, IPin** place) {
    if (crossbar == nullptr || place == nullptr) return E_POINTER;
    *place = nullptr;
    LONG outputs = 0;
    LONG inputs = 0;
    if (crossbar->get_PinCounts(&outputs, &inputs) != S_OK) return E_FAIL;
    // Without this bound an input index that is too large would land on an output pin.
    if (index < 0 || index >= (input ? inputs : outputs)) return E_FAIL;
    const LONG position = input ? index : inputs + index;
    IBaseFilter* filter = crossbar_filter(crossbar);
    if (filter == nullptr) return E_FAIL;
    IEnumPins* pins = nullptr;
    if (filter->EnumPins(&pins) == S_OK && pins != nullptr) {
        if (pins->Skip(static_cast<ULONG>(position)) == S_OK) pins->Next(1, place, nullptr);
        pins->Release();
    }
    filter->Release();
    return *place != nullptr ? S_OK : E_FAIL;
}

// The reverse of get_crossbar_pin: the pin is found by pointer comparison and its position turned
// back into an index, so with 3 inputs position 4 is output 1. *index is left unwritten when the
// pin is not found on the requested side.
HRESULT get_crossbar_pin_index(IAMCrossbar* crossbar, LONG* index, bool input, IPin* pin) {
    if (crossbar == nullptr || index == nullptr || pin == nullptr) return E_POINTER;
    LONG outputs = 0;
    LONG inputs = 0;
    if (crossbar->get_PinCounts(&outputs, &inputs) != S_OK) return E_FAIL;
    IBaseFilter* filter = crossbar_filter(crossbar);
    if (filter == nullptr) return E_FAIL;
    IEnumPins* pins = nullptr;
    bool found = false;
    if (filter->EnumPins(&pins) == S_OK && pins != nullptr) {
        IPin* candidate = nullptr;
        for (LONG position = 0; !found && pins->Next(1, &candidate, nullptr) == S_OK && candidate != nullptr; ++position) {
            if (candidate == pin && (input ? position < inputs : position >= inputs)) {
                *index = input ? position : position - inputs;
                found = true;
            }
            com::safe_release(candidate);
        }
        pins->Release();
    }
    filter->Release();
    return found ? S_OK : E_FAIL;
}

namespace {

// The crossbar of the filter upstream of an input pin, and the upstream (output) pin itself.
bool upstream_crossbar(IPin* input_pin, IPin** upstream, IAMCrossbar** crossbar) {
    *upstream = nullptr;
    *crossbar = nullptr;
    // ConnectedTo adds a reference on the upstream pin. On true the caller owns that one and the
    // one on the crossbar; on every false path neither is left to release.
    if (input_pin == nullptr || input_pin->ConnectedTo(upstream) != S_OK || *upstream == nullptr) return false;
    PIN_INFO info{};
    if ((*upstream)->QueryPinInfo(&info) != S_OK) {
        com::safe_release(*upstream);
        return false;
    }
    const bool output = info.dir == PINDIR_OUTPUT;
    if (output && info.pFilter != nullptr) {
        info.pFilter->QueryInterface(IID_IAMCrossbar, reinterpret_cast<void**>(crossbar));
    }
    // The crossbar interface came with its own reference, so the one on the filter can be dropped
    // here.
    com::safe_release(info.pFilter);
    if (*crossbar == nullptr) com::safe_release(*upstream);
    return *crossbar != nullptr;
}

// The output pin by which the search entered a crossbar. A value of -1 stands for not yet known.
struct crossbar_output {
    LONG index = -1;
    LONG related = -1;
    LONG type = -1;
};

void record_hop(crossbar_route_list* list, int depth, IAMCrossbar* crossbar, LONG input, LONG input_related,
                const crossbar_output& output) {
    // The new reference is taken before the old one is dropped, because the slot may already hold
    // this same crossbar.
    crossbar->AddRef();
    if (depth < list->count) com::safe_release(list->hops[depth].crossbar);
    list->hops[depth] = {crossbar, input, output.index, input_related, output.related};
    // Deeper hops are recorded first. For a chain of two, depth 1 raises the count to 2 and depth
    // 0 then fills its slot without changing it, so slot 0 is counted before it is filled and must
    // be null until then.
    if (depth + 1 > list->count) list->count = depth + 1;
}

}  // namespace

// Returns 0 when a route was found and 1 otherwise. Depth is the slot of this hop in the list, 0
// for the crossbar nearest the starting pin. A null list makes the search report only whether a
// route exists.
int FindCrossbarRoutes(crossbar_route_list* list, IPin* input_pin, LONG input_index, LONG physical_type, int depth) {
    // Keeps the hop index inside the array and also ends the recursion if the connections form a
    // loop.
    if (depth >= crossbar_route_list::capacity) return 1;
    IPin* upstream = nullptr;
    IAMCrossbar* crossbar = nullptr;
    if (!upstream_crossbar(input_pin, &upstream, &crossbar)) return 1;
    // An explicit index outranks the type: that input is then taken whatever its physical type.
    if (input_index >= 0) physical_type = -1;
    trace::prefixed(trace::detail, "FindCrossbarRoutes::query IAMCrossbar success");
    trace::prefixed(trace::detail, "FindCrossbarRoutes::inputPinIndex=%d, inputPinType=%d", static_cast<int>(input_index),
                    static_cast<int>(physical_type));
    int result = 1;
    LONG outputs = 0;
    LONG inputs = 0;
    crossbar_output output;
    // Each step runs only if the one before succeeded, and failures fall through to the two
    // releases at the end.
    bool ready = crossbar->get_PinCounts(&outputs, &inputs) == S_OK;
    if (ready) {
        trace::prefixed(trace::detail, "FindCrossbarRoutes::inputPinCount=%d, outputPinCount=%d", static_cast<int>(inputs),
                        static_cast<int>(outputs));
        ready = get_crossbar_pin_index(crossbar, &output.index, false, upstream) == S_OK;
    }
    if (ready) {
        trace::prefixed(trace::detail, "FindCrossbarRoutes::outputPinIndex=%d", static_cast<int>(output.index));
        ready = crossbar->get_CrossbarPinInfo(FALSE, output.index, &output.related, &output.type) == S_OK;
    }
    if (ready) {
        trace::prefixed(trace::detail, "FindCrossbarRoutes::outputPinIndexRelated=%d, outputPinType=%d",
                        static_cast<int>(output.related), static_cast<int>(output.type));
        // An explicit index limits the loop to that one input. Otherwise it runs to the last
        // input: from 0 when a type is wanted, or from the currently routed input when neither was
        // given.
        LONG first = input_index >= 0 ? input_index : 0;
        const LONG last = input_index >= 0 ? input_index : inputs - 1;
        if (input_index < 0 && physical_type < 1) {
            physical_type = 1;
            LONG routed = 0;
            // If the present routing cannot be read, input 0 serves as the starting point.
            if (crossbar->get_IsRoutedTo(output.index, &routed) != S_OK) routed = 0;
            LONG related = -1;
            LONG type = -1;
            if (crossbar->get_CrossbarPinInfo(TRUE, routed, &related, &type) == S_OK) {
                physical_type = type;
                trace::prefixed(trace::detail, "FindCrossbarRoutes::inputPinIndex=%d, inputPinIndexRelated=%d, inputPinPhysicalType=%d",
                                static_cast<int>(routed), static_cast<int>(related), static_cast<int>(type));
            }
            // Inputs before the routed one are not considered. With 4 inputs and input 2 routed,
            // input 2 is tried first, and input 3 follows only if 2 cannot be used and 3 has the
            // same type.
            first = routed;
        }
        for (LONG input = first; input <= last && result != 0; ++input) {
            trace::prefixed(trace::dump, "inputPinIndex=%d", static_cast<int>(input));
            LONG related = -1;
            LONG type = -1;
            if (crossbar->get_CrossbarPinInfo(TRUE, input, &related, &type) != S_OK) continue;
            trace::prefixed(trace::dump, "inputPinPhysicalType=%d", static_cast<int>(type));
            if (physical_type >= 1 && type != physical_type) continue;
            physical_type = type;
            IPin* input_of_crossbar = nullptr;
            // CanRoute only asks; no crossbar is switched by this search.
            if (crossbar->CanRoute(output.index, input) != S_OK ||
                get_crossbar_pin(crossbar, input, true, &input_of_crossbar) != S_OK) {
                continue;
            }
            // The result is ignored on purpose: no further crossbar upstream is the normal end of
            // a chain and does not spoil this hop.
            FindCrossbarRoutes(list, input_of_crossbar, first, physical_type, depth + 1);
            input_of_crossbar->Release();
            if (list != nullptr) record_hop(list, depth, crossbar, input, related, output);
            char text[512];
            std::snprintf(text, sizeof text, "found route: input %ld/%ld(type %ld) to output %ld/%ld(type %ld), depth=%d",
                          static_cast<long>(input), static_cast<long>(related), static_cast<long>(type),
                          static_cast<long>(output.index), static_cast<long>(output.related),
                          static_cast<long>(output.type), depth);
            trace::prefixed(trace::detail, "%s", text);
            // A result of 0 also ends the loop, so the first usable input wins.
            result = 0;
        }
    }
    // The recorded hop has its own reference, so the crossbar stays valid in the list after this
    // one is given back.
    crossbar->Release();
    upstream->Release();
    return result;
}

}  // namespace zorv::devices
