// A sample producer that runs a lavfi graph through libavfilter and paces it in real time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dshow/device.h"

namespace dshow {

// Gives the lavfi graph for a connection type and the routes at Run; empty refuses the start.
using lavfi_graph_chooser = std::function<std::string(const AM_MEDIA_TYPE&, const stream_context&)>;

// Video: one sample per graph frame, stamped index × AvgTimePerFrame. Audio: samples of the buffer
// size cut from the graph's PCM, stamped by the bytes before them.
std::unique_ptr<sample_producer> make_lavfi_producer(lavfi_graph_chooser chooser);

}  // namespace dshow
