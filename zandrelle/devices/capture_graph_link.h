// The three references of an open video capture's graph through which an audio capture of the
// same device joins it: the capture graph builder, the filter graph and the device's source filter.
#pragma once
#include "platform/dshow/dshow.h"
#include "zandrelle/devices/pin_probe.h"

namespace zorv::devices {

struct capture_graph_link {
    ICaptureGraphBuilder2* builder = nullptr;  // one reference each, or null
    IGraphBuilder* graph = nullptr;
    IBaseFilter* source = nullptr;
    // The crossbar routes the video capture found for this device (its own list), or null; the
    // audio capture routes the related audio pins of the same hops.
    crossbar_route_list* routes = nullptr;
};

// Releases the source filter, the graph and the builder, in that order, frees the routes and clears
// them all.
void release_graph_link(capture_graph_link* link);

}  // namespace zorv::devices
