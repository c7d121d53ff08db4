// Hardware identifiers of capture devices: the rule that matches a device path with a device
// instance identifier, and the present capture devices with their identifiers and descriptions,
// read from sysfs (/sys/class/video4linux/*/device).
#pragma once

#include <string>
#include <vector>

// True when every part of path (split at '#', '&' and '\') that begins with "VEN_", "DEV_", "SUBSYS_"
// or "REV_" occurs in instance, both upper-cased; also true when path has no such part. False when
// either is empty.
bool MatchDevicePath(const std::string& path, const std::string& instance);

// One present capture device of the media class.
struct MediaClassDevice {
    std::string node;         // "video0"
    std::string instanceId;   // "PCI\VEN_1461&DEV_0054&SUBSYS_00541461&REV_01\0000:03:00.0",
                              // "USB\VID_046D&PID_0825&MI_00\1-1:1.0"; empty for other buses
    std::string description;  // the USB product, else the node's name
};

// The video4linux nodes under sysfsRoot ("/sys" on a running system) in node-number order.
std::vector<MediaClassDevice> ListMediaClassDevices(const std::string& sysfsRoot);

// The device path in the interface-path form that carries the hardware identifiers:
// "/dev/videoN" becomes "\\?\" + its instance identifier, lower-cased with '\' as '#', when sysfs
// knows the node; any other path comes back unchanged.
std::string DeviceInterfacePath(const std::string& sysfsRoot, const std::string& devicePath);
