// The routines the device lists and the captures share: the pin probe that sets a wanted format on
// a device's pin and collects its matching media types (or lists every capability), the pin
// look-ups, and the search for the crossbar inputs upstream of a capture filter.
#pragma once
#include <vector>

#include "platform/dshow/dshow.h"

namespace zorv::devices {

// One crossbar on the way to a capture filter's analog input: the crossbar (one reference), the
// input routed, the output it feeds and their related (audio) pins.
struct crossbar_route {
    IAMCrossbar* crossbar;
    LONG input_index;
    LONG output_index;
    LONG input_related;
    LONG output_related;
};

// The hops found, nearest the capture filter first; the references of the counted hops belong to
// the list.
struct crossbar_route_list {
    static constexpr int capacity = 10;
    int count;
    crossbar_route hops[capacity];
};

// A list with no hop; null when memory is short.
crossbar_route_list* crossbar_route_list_new();
// A copy holding references of its own; null for a null list or when memory is short.
crossbar_route_list* crossbar_route_list_copy(const crossbar_route_list* list);
// Releases the crossbar of every counted hop and frees the list; null is ignored.
void crossbar_route_list_free(crossbar_route_list* list);

// The capacity of the matching-types array the captures give.
inline constexpr int max_matching_types = 32;

// Selection mode (wanted given, matching and *count the array's capacity): on the first pin of the
// direction that takes the wanted format, or failing that the first capability of the same
// subtype and size (video) or tag, channels, bits and rate (audio), collects that pin's media types
// of the wanted size (or audio format) into matching; *count = the number stored. Listing mode (no
// wanted format, caps given): appends every capability of every pin of the direction to caps (the
// caller deletes each with DeleteMediaType). E_NOINTERFACE for a null filter, EnumPins' failure, or
// the answer of the last step.
HRESULT enum_pin_formats(IBaseFilter* filter, PIN_DIRECTION direction, AM_MEDIA_TYPE* wanted, AM_MEDIA_TYPE* matching,
                         int* count, const ALLOCATOR_PROPERTIES* allocator_properties,
                         std::vector<AM_MEDIA_TYPE*>* caps);

// The n-th pin (from 0) of a direction, with a reference for the caller. E_POINTER for a null
// filter or place; EnumPins' failure; E_FAIL when there are fewer such pins.
HRESULT get_filter_pin(IBaseFilter* filter, PIN_DIRECTION direction, int n, IPin** pin);

// The crossbar pin of an index (inputs and outputs counted separately), with a reference for the
// caller. E_POINTER for a null crossbar or place; E_FAIL when there is none.
HRESULT get_crossbar_pin(IAMCrossbar* crossbar, LONG index, bool input, IPin** pin);
// The index of one of the crossbar's pins. E_POINTER for a null argument; E_FAIL for a stranger.
HRESULT get_crossbar_pin_index(IAMCrossbar* crossbar, LONG* index, bool input, IPin* pin);

// Looks upstream of a capture filter's input pin for a crossbar and the input to route to it: the
// given input index, or (index below 0) the first input of the physical type (below 1: the type of
// the input routed now) that can be routed to the output feeding the pin; records each crossbar
// on the way at its depth. 0 when a route was found, 1 otherwise (no crossbar upstream, a query
// failed, or deeper than the list holds).
int FindCrossbarRoutes(crossbar_route_list* list, IPin* input_pin, LONG input_index, LONG physical_type, int depth);

}  // namespace zorv::devices
