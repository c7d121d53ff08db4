// What the registry keeps of a listed device beyond its public entry.
#pragma once

#include <memory>
#include <vector>

#include "platform/dshow/registry.h"
#include "platform/dshow/v4l2_port.h"

namespace dshow {

struct device_record {
    device_entry entry;
    bool has_name = true;
    bool bag_fails = false;
    bool bind_fails = false;
    std::shared_ptr<const std::vector<device_description>> table;  // table backend
    size_t index = 0;
};

std::vector<device_record> list_records(REFCLSID category);
bool describe_record(const device_record& record, device_description* description);

// The virtual devices (lavfi).
std::vector<device_record> virtual_records(REFCLSID category);
bool describe_virtual(const std::string& id, device_description* description);
bool virtual_input_for(const std::string& id, const device_format_request& format, device_input* input);

// The sound server's inputs (sound_input_devices.cpp).
std::vector<device_record> sound_input_records();
bool describe_sound_input(const device_record& record, device_description* description);

// The V4L2 devices through a port.
std::vector<device_record> v4l2_records(v4l2_port& port);
bool describe_v4l2(const std::shared_ptr<v4l2_port>& port, const std::string& node, device_description* description);
bool v4l2_input_for(v4l2_port& port, const std::string& node, const device_format_request& format, device_input* input);
std::shared_ptr<v4l2_port> current_v4l2_port();

}  // namespace dshow
