/*
 * Turns what sysfs shows about video4linux nodes into hardware identifiers and compares such
 * identifiers. Each node's device link is resolved to its bus folder, whose attribute files give a
 * PCI or USB instance identifier, and the list is sorted by node number. DeviceInterfacePath looks
 * a /dev node up in that list and rewrites its identifier as an interface path, a form that
 * MatchDevicePath can split and compare with an instance identifier. Attributes that cannot be
 * read come through as empty strings, and a node without an identifier stays in the list.
 */
#include "brelvantopc/core/device_path.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string UpperCase(std::string text) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char above 0x7F may have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string LowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A prefix test on one part of a split path. The prefixes are upper case, so the part must be
// upper-cased before the call.
bool IsIdentifierPart(const std::string& part) {
    for (const char* prefix : {"VEN_", "DEV_", "SUBSYS_", "REV_"}) {
        if (part.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The first line of a sysfs attribute, without its line end; empty when it cannot be read.
std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return {};
    }
    // getline has removed the '\n' already. Trailing spaces must go too, or HexAttribute would
    // reject the text for not ending after its digits.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

// A hexadecimal attribute ("0x1461" or "046d") as `digits` upper-case hex digits; empty when absent.
std::string HexAttribute(const fs::path& file, int digits) {
    const std::string text = ReadAttribute(file);
    if (text.empty()) {
        return {};
    }
    char* end = nullptr;
    // Base 16 accepts the number with or without "0x", so both forms need no separate handling.
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    // Refuses text with no digits at all and text with something after them, such as "12zz".
    if (end == text.c_str() || *end != '\0') {
        return {};
    }
    char out[16];
    // `digits` is a least width: 0x54 with 4 gives "0054", while 0x12345 is not cut to fit.
    std::snprintf(out, sizeof out, "%0*lX", digits, value);
    return out;
}

// Vendor and device are required, and without either the result is empty. Subsystem and revision
// are optional and are left out when unreadable.
std::string PciInstanceId(const fs::path& device) {
    const std::string vendor = HexAttribute(device / "vendor", 4);
    const std::string id = HexAttribute(device / "device", 4);
    if (vendor.empty() || id.empty()) {
        return {};
    }
    std::string instance = "PCI\\VEN_" + vendor + "&DEV_" + id;
    const std::string subVendor = HexAttribute(device / "subsystem_vendor", 4);
    const std::string subDevice = HexAttribute(device / "subsystem_device", 4);
    if (!subVendor.empty() && !subDevice.empty()) {
        // The subsystem's device comes before its vendor: device 0x0054 and vendor 0x1461 give
        // SUBSYS_00541461.
        instance += "&SUBSYS_" + subDevice + subVendor;
    }
    const std::string revision = HexAttribute(device / "revision", 2);
    if (!revision.empty()) {
        instance += "&REV_" + revision;
    }
    return instance + "\\" + device.filename().string();
}

// The folder passed in is that of one USB interface. Vendor and product belong to the whole USB
// device, so they are read one folder up.
std::string UsbInstanceId(const fs::path& interface) {
    const fs::path usbDevice = interface.parent_path();
    const std::string vendor = HexAttribute(usbDevice / "idVendor", 4);
    const std::string product = HexAttribute(usbDevice / "idProduct", 4);
    const std::string number = HexAttribute(interface / "bInterfaceNumber", 2);
    if (vendor.empty() || product.empty() || number.empty()) {
        return {};
    }
    return "USB\\VID_" + vendor + "&PID_" + product + "&MI_" + number + "\\" + interface.filename().string();
}

MediaClassDevice DescribeNode(const fs::directory_entry& node) {
    MediaClassDevice found;
    found.node = node.path().filename().string();
    found.description = ReadAttribute(node.path() / "name");
    std::error_code error;
    // Resolves the link to the real bus folder. Without this, filename() would be "device" and not
    // the bus address, and parent_path() would not lead to the USB device.
    const fs::path device = fs::canonical(node.path() / "device", error);
    if (error) {
        return found;
    }
    // The bus is told by which attribute file exists. For other buses the identifier stays empty.
    if (fs::exists(device / "vendor", error)) {
        found.instanceId = PciInstanceId(device);
    } else if (fs::exists(device / "bInterfaceNumber", error)) {
        found.instanceId = UsbInstanceId(device);
        const std::string product = ReadAttribute(device.parent_path() / "product");
        if (!product.empty()) {
            found.description = product;
        }
    }
    return found;
}

// The number that ends a node name ("video12" -> 12), for ordering.
long NodeNumber(const std::string& node) {
    size_t digits = node.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(node[digits - 1])) != 0) {
        --digits;
    }
    // A name without a final number gets -1 and so sorts before the numbered nodes.
    return digits == node.size() ? -1 : std::strtol(node.c_str() + digits, nullptr, 10);
}

}  // namespace

bool MatchDevicePath(const std::string& path, const std::string& instance) {
    if (path.empty() || instance.empty()) {
        return false;
    }
    // All three separators become '#', so one getline loop can split the path.
    // "pci#ven_1461&dev_0054" gives PCI, VEN_1461 and DEV_0054; PCI is passed over and the other
    // two must occur somewhere in the instance.
    std::string normalised = UpperCase(path);
    std::replace(normalised.begin(), normalised.end(), '&', '#');
    std::replace(normalised.begin(), normalised.end(), '\\', '#');
    const std::string upperInstance = UpperCase(instance);
    std::istringstream parts(normalised);
    std::string part;
    while (std::getline(parts, part, '#')) {
        if (IsIdentifierPart(part) && upperInstance.find(part) == std::string::npos) {
            return false;
        }
    }
    return true;
}

std::vector<MediaClassDevice> ListMediaClassDevices(const std::string& sysfsRoot) {
    std::vector<MediaClassDevice> devices;
    std::error_code error;
    // The error_code form makes a missing class folder an empty list and not an exception.
    fs::directory_iterator nodes(fs::path(sysfsRoot) / "class" / "video4linux", error);
    if (error) {
        return devices;
    }
    for (const fs::directory_entry& node : nodes) {
        devices.push_back(DescribeNode(node));
    }
    // Directory order is unspecified. Comparing numbers puts video2 before video10, which
    // comparing names would not; equal numbers fall back to the name.
    std::sort(devices.begin(), devices.end(), [](const MediaClassDevice& a, const MediaClassDevice& b) {
        const long na = NodeNumber(a.node), nb = NodeNumber(b.node);
        return na != nb ? na < nb : a.node < b.node;
    });
    return devices;
}

// Reads the whole device list afresh on each call for a "/dev/" path, so the answer reflects the
// devices present now.
std::string DeviceInterfacePath(const std::string& sysfsRoot, const std::string& devicePath) {
    const std::string prefix = "/dev/";
    if (devicePath.rfind(prefix, 0) != 0) {
        return devicePath;
    }
    const std::string node = devicePath.substr(prefix.size());
    for (const MediaClassDevice& device : ListMediaClassDevices(sysfsRoot)) {
        if (device.node == node && !device.instanceId.empty()) {
            std::string path = LowerCase(device.instanceId);
            // Only '\' is replaced. The '&' stays, and MatchDevicePath splits there as well.
            std::replace(path.begin(), path.end(), '\\', '#');
            return "\\\\?\\" + path;
        }
    }
    return devicePath;
}
