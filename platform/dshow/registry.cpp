/*
 * Gathers the capture devices of a category from several sources into one ordered list, and sends
 * each later question about a device back to the source it came from. list_records() is the root:
 * list_devices() strips its records to public entries, while describe_device() and
 * device_input_for() list again and search the fresh records, so no list is kept between calls.
 * Each record carries its backend, on which describe_record() and device_input_for() switch. Two
 * globals under one mutex, a device table and a V4L2 port override, replace the usual sources
 * while their scoped objects live.
 */
#include "platform/dshow/registry.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dshow/registry_internal.h"
#include "platform/text/wide_text.h"

namespace dshow {
namespace {

std::mutex g_lock;
std::shared_ptr<const std::vector<device_description>> g_table;
std::shared_ptr<v4l2_port> g_port_override;

// Copies the pointer under the lock, so a caller keeps its table alive and unchanged even if the
// scoped object ends meanwhile.
std::shared_ptr<const std::vector<device_description>> current_table() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_table;
}

// Read afresh on every listing. Only the exact text "1" counts; "true" or "01" leaves the virtual
// devices out.
bool virtual_devices_wanted() {
    const char* value = std::getenv(virtual_devices_variable);
    return value && std::strcmp(value, "1") == 0;
}

std::vector<device_record> table_records(const std::shared_ptr<const std::vector<device_description>>& table,
                                         REFCLSID category) {
    std::vector<device_record> records;
    for (size_t i = 0; i < table->size(); ++i) {
        const device_description& d = (*table)[i];
        if (d.category != category) continue;
        device_record r;
        r.entry = {d.category, d.friendly_name, d.device_path, device_backend::table, {}};
        r.has_name = d.has_name;
        r.bag_fails = d.bag_fails;
        r.bind_fails = d.bind_fails;
        r.table = table;
        // The index is the position in the whole table, not among the matches: an audio device
        // after two cameras keeps index 2.
        r.index = i;
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace

std::shared_ptr<v4l2_port> current_v4l2_port() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_port_override) return g_port_override;
    }
    // Made once, on the first call that finds no override, and shared from then on. A later
    // override still wins, because it is tested first.
    static std::shared_ptr<v4l2_port> real = make_libv4l2_port();
    return real;
}

std::vector<device_record> list_records(REFCLSID category) {
    // An installed table replaces every other source, even when it is empty: the pointer is set,
    // so the result is an empty list.
    if (auto table = current_table()) return table_records(table, category);
    std::vector<device_record> records;
    if (virtual_devices_wanted()) records = virtual_records(category);
    if (category == CLSID_VideoInputDeviceCategory) {
        std::shared_ptr<v4l2_port> port = current_v4l2_port();
        if (port) {
            for (device_record& r : v4l2_records(*port)) records.push_back(std::move(r));
        }
    } else if (category == CLSID_AudioInputDeviceCategory) {
        for (device_record& r : sound_input_records()) records.push_back(std::move(r));
    }
    return records;
}

bool describe_record(const device_record& record, device_description* description) {
    switch (record.entry.backend) {
        case device_backend::table:
            if (!record.table || record.index >= record.table->size()) return false;
            *description = (*record.table)[record.index];
            return true;
        case device_backend::lavfi:
            return describe_virtual(record.entry.node, description);
        case device_backend::v4l2:
            return describe_v4l2(current_v4l2_port(), record.entry.node, description);
        case device_backend::sound:
            return describe_sound_input(record, description);
    }
    return false;
}

std::vector<device_entry> list_devices(REFCLSID category) {
    std::vector<device_entry> entries;
    for (device_record& r : list_records(category)) entries.push_back(std::move(r.entry));
    return entries;
}

bool describe_device(const device_entry& entry, device_description* description) {
    if (!description) return false;
    // Only backend, path and name are compared. The fresh record is then described, not the
    // caller's entry, because a table device needs the table pointer and index that an entry
    // lacks.
    for (const device_record& r : list_records(entry.category)) {
        if (r.entry.backend == entry.backend && r.entry.device_path == entry.device_path &&
            r.entry.friendly_name == entry.friendly_name)
            return describe_record(r, description);
    }
    return false;
}

bool device_input_for(REFCLSID category, const std::wstring& friendly_name, const device_format_request& format,
                      device_input* input) {
    if (!input) return false;
    // The last device of that name, as the enumeration binds it.
    const device_record* chosen = nullptr;
    std::vector<device_record> records = list_records(category);
    for (const device_record& r : records) {
        // Later matches overwrite earlier ones. The pointer refers into records, so that vector
        // must stay unchanged until the switch is done.
        if (r.has_name && r.entry.friendly_name == friendly_name) chosen = &r;
    }
    if (!chosen) return false;
    switch (chosen->entry.backend) {
        case device_backend::lavfi:
            return virtual_input_for(chosen->entry.node, format, input);
        case device_backend::v4l2:
            return v4l2_input_for(*current_v4l2_port(), chosen->entry.node, format, input);
        case device_backend::table:
        case device_backend::sound:
            return false;
    }
    return false;
}

bool device_input_for(REFCLSID category, const std::string& friendly_name, const device_format_request& format,
                      device_input* input) {
    return device_input_for(category, platform::widen(friendly_name), format, input);
}

scoped_device_table::scoped_device_table(std::vector<device_description> devices) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_table = std::make_shared<const std::vector<device_description>>(std::move(devices));
}

// Clears the table instead of restoring an earlier one, so tables do not nest; the port override
// below does, if its scopes end in reverse order.
scoped_device_table::~scoped_device_table() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_table.reset();
}

scoped_v4l2_port::scoped_v4l2_port(std::shared_ptr<v4l2_port> port) {
    std::lock_guard<std::mutex> guard(g_lock);
    previous_ = std::move(g_port_override);
    g_port_override = std::move(port);
}

scoped_v4l2_port::~scoped_v4l2_port() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_port_override = std::move(previous_);
}

}  // namespace dshow
