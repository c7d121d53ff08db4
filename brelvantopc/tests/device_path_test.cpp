/*
 * Checks how video nodes in sysfs become Windows-style device texts and how such a text is matched
 * to a device instance. A table first drives MatchDevicePath with fixed strings. The later tests
 * build a temporary fake_sysfs tree, list its devices and feed a path derived from one node back
 * into the matcher, so both sides must agree on the identifier format.
 */
#include "brelvantopc/core/device_path.h"

#include <gtest/gtest.h>

#include "brelvantopc/tests/device_fakes.h"

namespace {

// The same card in two spellings: lower case with '#' between parts here, upper case with '\' in
// kCardInstance. A match therefore has to ignore case.
const char* const kCardPath =
    "\\\\?\\pci#ven_1461&dev_0054&subsys_00541461&rev_01#4&2a6e8c1&0&00e0#{65e8773d-8f56-11d0-a3b9-00a0c9223196}"
    "\\global";
const char* const kCardInstance = "PCI\\VEN_1461&DEV_0054&SUBSYS_00541461&REV_01\\4&2A6E8C1&0&00E0";

TEST(MatchDevicePath, Table) {
    struct row {
        const char* path;
        const char* instance;
        bool match;
    };
    // An empty path must fail although it has no prefixes either, unlike "virtual:camera1", which
    // matches any instance.
    const row rows[] = {
        {kCardPath, kCardInstance, true},
        {kCardPath, "PCI\\VEN_1461&DEV_0055&SUBSYS_00541461&REV_01\\4&2A6E8C1&0&00E0", false},  // other device
        {kCardPath, "PCI\\VEN_1461&DEV_0054&SUBSYS_00541461&REV_02\\4&2A6E8C1&0&00E0", false},  // other revision
        {kCardPath, "PCI\\VEN_1461&DEV_0054\\4&2A6E8C1&0&00E0", false},                         // no SUBSYS_
        // Identifiers in another order and case: '&' separates parts as '#' does.
        {"\\\\?\\PCI#DEV_0054&VEN_1461#x", "pci\\ven_1461&dev_0054", true},
        // '\' separates parts too.
        {"PCI\\VEN_1461\\DEV_0054", "PCI\\VEN_1461&DEV_0054", true},
        {"PCI\\VEN_1461\\DEV_0099", "PCI\\VEN_1461&DEV_0054", false},
        // A USB path carries none of the four prefixes: any instance matches.
        {"\\\\?\\usb#vid_046d&pid_0825&mi_00#6&1d2b9c4&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
         "PCI\\VEN_8086&DEV_A348", true},
        {"virtual:camera1", kCardInstance, true},
        {"", kCardInstance, false},
        {kCardPath, "", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(MatchDevicePath(r.path, r.instance), r.match) << r.path << " / " << r.instance;
    }
}

TEST(MediaClassDevices, ReadsIdentifiersAndDescriptionsFromSysfs) {
    fake_sysfs sysfs;
    // Nodes are added out of order on purpose: the list must come back by number, video2 before
    // video10, where plain text order would put video10 first.
    sysfs.add_pci("video10", "C727 capture", "0000:03:00.0", "0x1461", "0x0054", "0x1461", "0x0054", "0x01");
    sysfs.add_usb("video2", "UVC Camera (046d:0825)", "1-1", "046d", "0825", "HD Webcam C270", "0");
    sysfs.add_bare("video0", "Dummy video device");

    const auto devices = ListMediaClassDevices(sysfs.root());
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].node, "video0");
    EXPECT_EQ(devices[0].instanceId, "");
    EXPECT_EQ(devices[0].description, "Dummy video device");
    EXPECT_EQ(devices[1].node, "video2");
    EXPECT_EQ(devices[1].instanceId, "USB\\VID_046D&PID_0825&MI_00\\1-1:1.0");
    // For USB the description is the product text, not the node's name.
    EXPECT_EQ(devices[1].description, "HD Webcam C270");
    EXPECT_EQ(devices[2].node, "video10");
    // SUBSYS_ joins the subsystem device and then the vendor: 0x0054 and 0x1461 give 00541461.
    EXPECT_EQ(devices[2].instanceId, "PCI\\VEN_1461&DEV_0054&SUBSYS_00541461&REV_01\\0000:03:00.0");
    EXPECT_EQ(devices[2].description, "C727 capture");

    EXPECT_TRUE(ListMediaClassDevices(sysfs.root() + "/missing").empty());
}

TEST(MediaClassDevices, NodePathsBecomeInterfacePathsThatMatchTheirInstance) {
    fake_sysfs sysfs;
    sysfs.add_pci("video0", "card", "0000:03:00.0", "0x1461", "0x0054", "0x1461", "0x0054", "0x01");
    sysfs.add_pci("video1", "other", "0000:04:00.0", "0x14f1", "0x8852", "0x0070", "0x2259", "0x04");

    const std::string path = DeviceInterfacePath(sysfs.root(), "/dev/video0");
    EXPECT_EQ(path, "\\\\?\\pci#ven_1461&dev_0054&subsys_00541461&rev_01#0000:03:00.0");
    const auto devices = ListMediaClassDevices(sysfs.root());
    // Stops the test here on a wrong count, since the indexing below would run past the end.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(MatchDevicePath(path, devices[0].instanceId));
    EXPECT_FALSE(MatchDevicePath(path, devices[1].instanceId));

    // A node absent from the tree, or a text that is no node path, comes back unchanged.
    EXPECT_EQ(DeviceInterfacePath(sysfs.root(), "/dev/video7"), "/dev/video7");
    EXPECT_EQ(DeviceInterfacePath(sysfs.root(), "virtual:card"), "virtual:card");
}

}  // namespace
