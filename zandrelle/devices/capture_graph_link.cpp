/*
 * Takes apart the link between two captures: the COM references go first, then the crossbar route
 * list.
 */
#include "zandrelle/devices/capture_graph_link.h"

namespace zorv::devices {

void release_graph_link(capture_graph_link* link) {
    if (link == nullptr) return;
    com::safe_release(link->source);
    com::safe_release(link->graph);
    com::safe_release(link->builder);
    crossbar_route_list_free(link->routes);
    link->routes = nullptr;
}

}  // namespace zorv::devices
