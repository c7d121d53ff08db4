#include "brelvantopc/core/server_address.h"
#include "brelvantopc/core/version_check.h"

#include "scripted_http_server.h"
#include "tests/live_service/stand_in_service.h"
#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using brelvantopc::testing::scripted_http_server;

TEST(IsOlderVersion, TableOfVersions) {
    struct row {
        const wchar_t* own;
        const wchar_t* newest;
        bool older;
    };
    const row rows[] = {
        {L"1.0.2.7", L"1.0.2.10", true},  // numbers, not text
        {L"1.0.2.7", L"1.0.3", true},
        {L"1.0.2.7", L"1.0.2", false},
        {L"1.0.2", L"1.0.2.1", false},  // one runs out of points: the next component of each decides
        {L"1.2.3", L"1.10", true},
        {L"1.0.2.7", L"v1.0.3", false},
        {L"1.0.2.7", L"1.0.3 beta", false},
        {L"1.0.2.7", L"1.0.2.7", false},
        {L"1.0.2.7", L"", false},
        {L"", L"1.0.3", false},
        {L"2.0", L"10.0", true},
        {L"10.0", L"9.9", false},
        {L"1.007", L"1.7", false},  // leading zeros do not count
        {L"1.06", L"1.7", true},
        // components far beyond any integer type
        {L"1.99999999999999999999999", L"1.100000000000000000000000", true},
        {L"1.100000000000000000000000", L"1.99999999999999999999999", false},
        {L"99999999999999999999.1", L"99999999999999999999.2", true},
        {L"4294967296.0", L"1.0", false},  // no wrap to 0
        {L"1.0.4294967297", L"1.0.2", false},
        {L"1.0.2", L"1.0.4294967297", true},
        // a point first ends the comparison of components
        {L".5", L".7", false},
        {L"1..2", L"1..3", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(IsOlderVersion(r.own, r.newest), r.older) << r.own << L" against " << r.newest;
    }
}

TEST(GetOwnFileVersion, TheBuildsVersion) {
    // The empty wide literal in front makes the joined literal wide, as the returned string is.
    EXPECT_EQ(GetOwnFileVersion(L"FileVersion"), L"" BRELVANTOPC_FILE_VERSION);
    EXPECT_EQ(GetOwnFileVersion(L"ProductName"), L"");
}

// Sets BRELVANTO_SERVER_URL for the scope.
class server_address_override {
public:
    // The destructor removes the variable instead of restoring an earlier value, so two overrides
    // must not be nested: the inner one would end the outer one too.
    explicit server_address_override(const std::string& url) { setenv(kServerAddressVariable, url.c_str(), 1); }
    ~server_address_override() { unsetenv(kServerAddressVariable); }
};

TEST(ServerAddress, TheEnvironmentReplacesTheBuiltInAddress) {
    // A value inherited from the shell that runs the tests would otherwise hide the built-in
    // address.
    unsetenv(kServerAddressVariable);
    EXPECT_EQ(DefaultServerAddress(), kBuiltInServerAddress);
    EXPECT_EQ(VersionPageAddress(), L"http://live.brelvantix.example/pages/version/getVersion.jsp?type=client");
    {
        server_address_override local("http://127.0.0.1:8080/");
        EXPECT_EQ(DefaultServerAddress(), L"http://127.0.0.1:8080/");
        EXPECT_EQ(VersionPageAddress(), L"http://127.0.0.1:8080/pages/version/getVersion.jsp?type=client");
    }
    // A variable that is set but empty counts as not set.
    setenv(kServerAddressVariable, "", 1);
    EXPECT_EQ(DefaultServerAddress(), kBuiltInServerAddress);
    unsetenv(kServerAddressVariable);
}

// The version page served by the stand-in live service from its files.
class VersionPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = std::make_unique<zorv::testing::stand_in_service>(); }
    static void TearDownTestSuite() { service_.reset(); }
    void SetUp() override { ASSERT_TRUE(service_->ready()); }
    // Removing the page lets each test start with nothing published, which the 404 check relies
    // on.
    void TearDown() override { std::filesystem::remove(page_file()); }

    static std::string page_file() { return service_->folder() + "/files/pages/version/getVersion.jsp"; }
    static void publish(const std::string& body) {
        std::filesystem::create_directories(service_->folder() + "/files/pages/version");
        ASSERT_TRUE(zorv::testing::write_file(page_file(), std::vector<uint8_t>(body.begin(), body.end())));
    }
    static std::wstring query() {
        // The override has to be in force when VersionPageAddress runs, because the address is
        // built from the variable at that moment.
        server_address_override local(service_->base_url());
        return QueryNewestVersion(VersionPageAddress());
    }
    // {"version":"<v>"} padded with blanks to `size` bytes.
    static std::string padded(const std::string& version, size_t size) {
        std::string body = "{\"version\":\"" + version + "\"}";
        // Blanks after the closing brace are still valid JSON, so only the length changes. A size
        // below the text's own length would cut it.
        body.resize(size, ' ');
        return body;
    }

    static inline std::unique_ptr<zorv::testing::stand_in_service> service_;
};

TEST_F(VersionPage, TheVersionMemberOfA200Reply) {
    publish("{\"version\":\"1.0.3\",\"notes\":\"新\"}");
    EXPECT_EQ(query(), L"1.0.3");
    const auto requests = service_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().substr(0, requests.back().find("\r\n")),
              "GET /pages/version/getVersion.jsp?type=client HTTP/1.1");
}

TEST_F(VersionPage, BodySizes) {
    // The body must stay below 102400 bytes (100 * 1024): 102399 still gives the version, one byte
    // more gives none.
    publish(padded("1.0.4", 102399));
    EXPECT_EQ(query(), L"1.0.4");
    publish(padded("1.0.4", 102400));
    EXPECT_EQ(query(), L"");
}

TEST_F(VersionPage, RepliesThatGiveNoVersion) {
    EXPECT_EQ(query(), L"") << "404";
    // The last two bodies are an object that is never closed and 5000 nested arrays, which the
    // parser must turn down without failing itself.
    for (const std::string& body : {std::string(""), std::string("{}"), std::string("{\"Version\":\"1.0.3\"}"),
                                    std::string("{\"version\":103}"), std::string("{\"version\":null}"),
                                    std::string("{\"version\":[\"1.0.3\"]}"), std::string("\"1.0.3\""),
                                    std::string("[{\"version\":\"1.0.3\"}]"), std::string("<html>1.0.3</html>"),
                                    std::string("{\"version\":\"1.0.3\""), std::string(5000, '[')}) {
        publish(body);
        EXPECT_EQ(query(), L"") << body.substr(0, 60);
    }
}

TEST_F(VersionPage, TheBodyEndsAtItsFirstNul) {
    // The explicit lengths carry the NUL into the string: 19 bytes of JSON, the NUL and 7 more
    // make 27. In the second body the NUL follows the colon, so what remains is incomplete.
    publish(std::string("{\"version\":\"1.0.5\"}\0garbage", 27));
    EXPECT_EQ(query(), L"1.0.5");
    publish(std::string("{\"version\":\0\"1.0.5\"}", 20));
    EXPECT_EQ(query(), L"");
}

TEST(VersionQuery, ASilentOrMissingServerGivesNoVersionWithinSeconds) {
    scripted_http_server silent("", {}, true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryNewestVersion(std::wstring(L"http://127.0.0.1:") + std::to_wstring(silent.port()) + kVersionPagePath), L"");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(6));
    // One request line means the query does not try again after the timeout.
    EXPECT_EQ(silent.request_lines().size(), 1u);

    zorv::testing::reserved_loopback_port closed;
    EXPECT_EQ(QueryNewestVersion(L"http://127.0.0.1:" + std::to_wstring(closed.number()) + kVersionPagePath), L"");
}

TEST(VersionQuery, AFailedStatusGivesNoVersion) {
    // The body holds a usable version each time, so the status alone decides; 201 shows that
    // success codes other than 200 do not count.
    for (int status : {201, 301, 500}) {
        scripted_http_server server(scripted_http_server::response(status, "{\"version\":\"9.9\"}"));
        EXPECT_EQ(QueryNewestVersion(std::wstring(L"http://127.0.0.1:") + std::to_wstring(server.port()) + kVersionPagePath),
                  L"")
            << status;
    }
}

}  // namespace
