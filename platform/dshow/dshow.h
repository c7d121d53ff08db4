// The capture object model in one include: identifiers, media types, interfaces, result codes, the
// device tables and the device registry. Creating CLSID_SystemDeviceEnum, CLSID_FilterGraph or
// CLSID_CaptureGraphBuilder2 through CoCreateInstance gives this layer's objects.
#pragma once

#include "platform/com/com.h"
#include "platform/dshow/device.h"
#include "platform/dshow/errors.h"
#include "platform/dshow/guids.h"
#include "platform/dshow/interfaces.h"
#include "platform/dshow/media_types.h"
#include "platform/dshow/registry.h"

namespace dshow {

// Registers this layer's classes with the class registry; done before main, callable again (it then
// restores the registrations a test replaced with com::register_class).
void register_classes();

// Objects made without the class registry.
HRESULT create_filter_graph(REFIID riid, void** ppv);
HRESULT create_capture_graph_builder(REFIID riid, void** ppv);
HRESULT create_system_device_enum(REFIID riid, void** ppv);

// Streaming threads of every graph that are running now (for tests that check Stop waits).
int streaming_threads_running();

}  // namespace dshow
