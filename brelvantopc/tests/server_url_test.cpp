/*
 * Checks how a server address is parsed into scheme, host, port and tube, how a session then
 * classifies it, and which text a logon result code gives. The parser is tested alone first, with
 * good and refused addresses in one table. The session tests feed addresses through SetServerURL
 * and read the result back through the getters, some of them twice on one session to see what an
 * earlier address leaves behind.
 */
#include "brelvantopc/core/server_session.h"
#include "brelvantopc/core/server_url.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Each session below is built with this address. Only the http spelling with the same lower-case
// host counts as the service itself: the upper-case and https forms of the same host are expected
// to be ServerTypeOtherService.
const std::wstring kDefault = L"http://live.brelvantix.example/";

TEST(ParseServerURL, TableOfAddresses) {
    struct row {
        const wchar_t* address;
        bool ok;
        const wchar_t* scheme;
        const wchar_t* host;
        int32_t port;
        int32_t tube;
    };
    // Without a path number the tube is 428. A lone path number counts only after an explicit
    // port: "/1234" alone gives 428, but ":1935/1234" gives 1234. A last path part that is no
    // number gives 0, and one too large for int32_t stops at INT32_MAX. An rtmp or rtsp scheme
    // keeps its letter case, while HTTPS comes out as https.
    const row rows[] = {
        {L"rtmp://h.example/live/1234", true, L"rtmp", L"h.example", 1935, 1234},
        {L"rtmp://h.example:1936/live/55/", true, L"rtmp", L"h.example", 1936, 55},
        {L"rtmp://h.example/1234", true, L"rtmp", L"h.example", 1935, 428},
        {L"rtmp://h.example/live/55/", true, L"rtmp", L"h.example", 1935, 0},  // no port: the final "/" stays
        {L"rtmp://h.example:1935/1234", true, L"rtmp", L"h.example", 1935, 1234},
        {L"RTSP://H.EXAMPLE:8554", true, L"RTSP", L"H.EXAMPLE", 8554, 428},
        {L"  rtsp://h.example  ", true, L"rtsp", L"h.example", 554, 428},
        // ":" in the path is not a port
        {L"rtmp://h.example/app/mp4:x", true, L"rtmp", L"h.example", 1935, 0},
        {L"rtmp://h.example:1940/app/mp4:77", true, L"rtmp", L"h.example", 1940, 0},
        {L"rtmp://h.example/live/99999999999", true, L"rtmp", L"h.example", 1935, INT32_MAX},
        {L"rtmp://h.example:65535", true, L"rtmp", L"h.example", 65535, 428},
        {L"rtmp://h.example:1/x/2", true, L"rtmp", L"h.example", 1, 2},
        // ports outside 1-65535 or not numbers, no host
        {L"rtmp://h.example:0/live/1", false, L"rtsp", L"", 554, 428},
        {L"rtmp://h.example:70000/live/1", false, L"rtsp", L"", 554, 428},
        {L"rtmp://h.example:/live/1", false, L"rtsp", L"", 554, 428},
        {L"rtmp://h.example:19x5/live/1", false, L"rtsp", L"", 554, 428},
        {L"rtmp://:1935/live/1", false, L"rtsp", L"", 554, 428},
        // other schemes
        {L"http://other.example:8080/x", true, L"http", L"", 554, 428},
        {L"HTTPS://other.example/", true, L"https", L"", 554, 428},
        {L"ftp://h.example/x", false, L"rtsp", L"", 554, 428},
        {L"h.example/live/1", false, L"rtsp", L"", 554, 428},
        {L"   ", false, L"rtsp", L"", 554, 428},
    };
    for (const row& r : rows) {
        // A new object for each row, so a refused address is checked against rtsp, an empty host,
        // 554 and 428 and not against what the row before left.
        ParsedServerURL parsed;
        EXPECT_EQ(ParseServerURL(r.address, parsed), r.ok) << r.address;
        EXPECT_EQ(parsed.scheme, r.scheme) << r.address;
        EXPECT_EQ(parsed.host, r.host) << r.address;
        EXPECT_EQ(parsed.port, r.port) << r.address;
        EXPECT_EQ(parsed.tube, r.tube) << r.address;
    }
}

TEST(ServerSessionClassification, TableOfAddresses) {
    struct row {
        const wchar_t* address;
        ServerType type;
    };
    // An address that the parser refuses, such as one with port 70000 or 0, makes the session
    // offline. For the service, spaces around the address and any path or query after the host do
    // not matter.
    const row rows[] = {
        {L"", ServerTypeOffline},
        {L" \t ", ServerTypeOffline},
        {L"ftp://h.example/x", ServerTypeOffline},
        {L"h.example", ServerTypeOffline},
        {L"rtmp://h.example:70000/live/1", ServerTypeOffline},
        {L"rtmp://h.example:0/live/1", ServerTypeOffline},
        {L"http://live.brelvantix.example/", ServerTypeService},
        {L"  http://live.brelvantix.example/any/path?x=1", ServerTypeService},
        {L"HTTP://LIVE.BRELVANTIX.EXAMPLE/", ServerTypeOtherService},
        {L"http://other.example:8080/", ServerTypeOtherService},
        {L"https://other.example/", ServerTypeOtherService},
        {L"https://live.brelvantix.example/", ServerTypeOtherService},
        {L"rtmp://h.example/live/1", ServerTypePush},
        {L"rtsp://h.example:8554", ServerTypePush},
    };
    for (const row& r : rows) {
        CServerSession session(kDefault);
        EXPECT_EQ(session.SetServerURL(r.address), r.type) << r.address;
        EXPECT_EQ(session.Type(), r.type) << r.address;
        // Whatever the address is, both limits read -1 after SetServerURL alone.
        EXPECT_EQ(session.MaxStorage(), -1);
        EXPECT_EQ(session.DurationLimit(), -1);
    }
}

TEST(ServerSessionClassification, APushAddressGivesTheTarget) {
    CServerSession session(kDefault);
    ASSERT_EQ(session.SetServerURL(L"  rtmp://h.example/live/1234 "), ServerTypePush);
    EXPECT_EQ(session.Protocol(), 2);
    EXPECT_EQ(session.Host(), L"h.example");
    EXPECT_EQ(session.Port(), 1935);
    EXPECT_EQ(session.Tube(), 1234);
    // The address is kept without the spaces that surrounded it.
    EXPECT_EQ(session.RtmpAddress(), L"rtmp://h.example/live/1234");

    // The same session is used again, so every target field must be replaced, and the RTMP address
    // of the first call must not survive.
    ASSERT_EQ(session.SetServerURL(L"RTSP://r.example:8554"), ServerTypePush);
    EXPECT_EQ(session.Protocol(), 1);
    EXPECT_EQ(session.Host(), L"r.example");
    EXPECT_EQ(session.Port(), 8554);
    EXPECT_EQ(session.Tube(), 428);
    EXPECT_EQ(session.RtmpAddress(), L"") << "an rtsp address gives no RTMP address";
}

TEST(ServerSessionClassification, AnotherServiceKeepsTheTargetButClearsTheRtmpAddress) {
    CServerSession session(kDefault);
    ASSERT_EQ(session.SetServerURL(L"rtmp://h.example:1936/live/55"), ServerTypePush);
    ASSERT_EQ(session.SetServerURL(L"http://other.example/"), ServerTypeOtherService);
    // An http address brings no target of its own, so host, port and tube still come from the rtmp
    // address before it.
    EXPECT_EQ(session.Host(), L"h.example");
    EXPECT_EQ(session.Port(), 1936);
    EXPECT_EQ(session.Tube(), 55);
    EXPECT_EQ(session.RtmpAddress(), L"");
    // Fills the RTMP address again, so that the refused address on the next line has something to
    // clear.
    ASSERT_EQ(session.SetServerURL(L"rtmp://h.example/live/1"), ServerTypePush);
    ASSERT_EQ(session.SetServerURL(L"rtmp://h.example:99999/live/1"), ServerTypeOffline);
    EXPECT_EQ(session.RtmpAddress(), L"");
}

TEST(LogonMessage, CodesOutsideTheTableTakeTheExceptionText) {
    EXPECT_STREQ(LogonMessage(0), L"登录成功");
    EXPECT_STREQ(LogonMessage(-1), L"登录失败，账号不存在");
    EXPECT_STREQ(LogonMessage(-2), L"登录失败，账号和密码不匹配");
    EXPECT_STREQ(LogonMessage(-9), L"登录失败，发生异常");
    EXPECT_STREQ(LogonMessage(-10), L"登录失败，服务器通信失败");
    EXPECT_STREQ(LogonMessage(-11), L"登录失败，数据解析失败");
    // These codes lie in the gap between -2 and -9, above 0 and below -11, so a lookup that used
    // the code as an index without a range check would fail here.
    for (int32_t code : {-3, 1, 7, -12, INT32_MIN}) {
        EXPECT_STREQ(LogonMessage(code), L"登录失败，发生异常") << code;
    }
}

}  // namespace
