// The three references of an open video capture's graph through which an audio capture of the
// same device joins it: the capture graph builder, the filter graph and the device's source filter.
#pragma once
#include "platform/dshow/dshow.h"

namespace zorv::devices {

struct capture_graph_link {
    ICaptureGraphBuilder2* builder = nullptr;  // one reference each, or null
    IGraphBuilder* graph = nullptr;
    IBaseFilter* source = nullptr;
};

// Releases the source filter, the graph and the builder, in that order, and clears them.
void release_graph_link(capture_graph_link* link);

}  // namespace zorv::devices
