#include "zandrelle/stream/rtmp_url.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(RtmpUrl, PublishUrlTable) {
    struct row {
        const char* text;
        bool usable;
        const char* url;
        const char* address;
        const char* app;
        bool has_stream_name;
        const char* stream_name;
        bool autorec;
    };
    const row rows[] = {
        // no scheme: read as rtmp://
        {"10.0.0.5:1935/live?stream=tube7", true, "rtmp://10.0.0.5:1935/live", "10.0.0.5:1935", "live", true, "tube7", false},
        // upper-case scheme, two path segments, autorec before the stream name
        {"RTMP://media.example.com/live/room2?autorec=1&stream=cam", true, "RTMP://media.example.com/live/room2",
         "media.example.com", "live/room2", true, "cam", true},
        // every segment after the address belongs to the application; no query, no stream name
        {"rtmp://host:1936/app/inst/stream", true, "rtmp://host:1936/app/inst/stream", "host:1936", "app/inst/stream",
         false, "", false},
        {"rtmp://host/", true, "rtmp://host/", "host", "", false, "", false},
        // query pieces: the later overrides, empty and unknown pieces are ignored
        {"rtmp://h/live?stream=a&stream=b", true, "rtmp://h/live", "h", "live", true, "b", false},
        {"rtmp://h/live?x=1&&stream=s&", true, "rtmp://h/live", "h", "live", true, "s", false},
        {"rtmp://h/live?autorec=1&autorec=0", true, "rtmp://h/live", "h", "live", false, "", false},
        {"rtmp://h/live?autorec=2", true, "rtmp://h/live", "h", "live", false, "", true},
        {"rtmp://h/live?autorec=yes", true, "rtmp://h/live", "h", "live", false, "", false},
        {"rtmp://h/live?stream=", true, "rtmp://h/live", "h", "live", true, "", false},
        // no "/" after the address: the query is read, but there is nothing to connect to
        {"rtmp://host:1935?stream=n", false, "rtmp://host:1935", "", "", true, "n", false},
        // other schemes, mixed case, nothing
        {"http://host/live", false, "", "", "", false, "", false},
        {"Rtmp://host/live", false, "", "", "", false, "", false},
        {"", false, "", "", "", false, "", false},
        {nullptr, false, "", "", "", false, "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
        const rtmp_url u = parse_rtmp_url(r.text);
        EXPECT_EQ(u.usable, r.usable);
        EXPECT_EQ(u.url, r.url);
        EXPECT_EQ(u.address, r.address);
        EXPECT_EQ(u.app, r.app);
        EXPECT_EQ(u.has_stream_name, r.has_stream_name);
        EXPECT_EQ(u.stream_name, r.stream_name);
        EXPECT_EQ(u.autorec, r.autorec);
    }
}

TEST(RtmpUrl, AddressTable) {
    struct row {
        const char* text;
        const char* interface_name;
        const char* host;
        int port;
    };
    const row rows[] = {
        {"media.example.com", "", "media.example.com", 0},
        {"10.1.2.3", "", "10.1.2.3", 0},
        {"10.1.2.3:1936", "", "10.1.2.3", 1936},
        {"eth0@10.0.0.1-2000", "eth0", "10.0.0.1", 2000},
        // a "-" with a "." after it belongs to the name: the ":" separates the port
        {"my-host.example.com:1936", "", "my-host.example.com", 1936},
        {"edge-7-2000", "", "edge-7", 2000},
        {"host:abc", "", "host", 0},
        {"host:70000", "", "host", 0},
        {"", "", "", 0},
        {nullptr, "", "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
        const net_address a = parse_net_address(r.text);
        EXPECT_EQ(a.interface_name, r.interface_name);
        EXPECT_EQ(a.host, r.host);
        EXPECT_EQ(a.port, r.port);
    }
}

}  // namespace
}  // namespace zorv
