/*
 * Runs DownloadFile against local servers with scripted answers and checks both its result and
 * what is on disk afterwards. The fixture plants an old portrait in a temporary folder, so a
 * success must replace its bytes and a failure must leave them, with no second file beside them.
 * Servers are built with their answer before the download starts, and the URL comes from the
 * server object. Refusals are provoked one cause at a time: status, size, content, redirect, URL
 * scheme, time limit and certificate.
 */
#include "brelvantopc/core/download_file.h"

#include "scripted_http_server.h"
#include "tests/support/background_process.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

using brelvantopc::testing::scripted_http_server;
using zorv::testing::temp_folder;

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Only the first eight bytes are PNG and the rest is filler, so an accepted body shows that the
// picture is not decoded. A size below 8 would cut the signature itself.
std::string png_of_size(size_t size) {
    std::string body = kPngSignature;
    body.resize(size, 'p');
    return body;
}

// Widens one char at a time, which is right only for ASCII, so URLs and paths passed through here
// must be ASCII.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string file_text(const std::string& path) {
    const auto bytes = zorv::testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// A folder holding an old portrait; after a failed download it must hold exactly that.
class PortraitDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zorv::testing::write_file(path(), std::vector<uint8_t>(old_.begin(), old_.end())));
    }
    std::string path() const { return folder_.file("portrait.png"); }
    // Counting the entries as well as comparing the bytes catches a partly written extra file that
    // a failed download did not remove.
    void expect_old_file_only() const {
        EXPECT_EQ(file_text(path()), old_);
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
            ++files;
            EXPECT_EQ(entry.path().filename(), "portrait.png") << "left behind";
        }
        EXPECT_EQ(files, 1u);
    }
    bool download(const std::string& url) const { return DownloadFile(wide(url), wide(path())); }

    temp_folder folder_;
    const std::string old_ = kPngSignature + "the old picture";
};

TEST_F(PortraitDownload, APngReplacesTheOldFile) {
    const std::string body = png_of_size(30000);
    scripted_http_server server(scripted_http_server::response(200, body));
    EXPECT_TRUE(download(server.url("/portraits/p.png")));
    EXPECT_EQ(file_text(path()), body);
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An ASSERT, because the next line indexes the first request and must not run on an empty
    // list.
    ASSERT_EQ(server.request_lines().size(), 1u);
    EXPECT_EQ(server.request_lines()[0], "GET /portraits/p.png HTTP/1.1");
}

TEST_F(PortraitDownload, ExactlyOneMebibyteIsTaken) {
    // 1048576 bytes, the largest body accepted; the failure table below sends one byte more and
    // expects a refusal.
    const std::string body = png_of_size(1u << 20);
    scripted_http_server server(scripted_http_server::response(200, body));
    EXPECT_TRUE(download(server.url("/p.png")));
    EXPECT_EQ(file_text(path()).size(), body.size());
}

TEST_F(PortraitDownload, FailuresLeaveTheOldFile) {
    struct row {
        const char* what;
        std::string answer;
    };
    // A redirect to another origin is refused even though the other origin has a picture.
    scripted_http_server other_origin(scripted_http_server::response(200, png_of_size(100)));
    // The error statuses and the oversized body carry a valid PNG start, so only the status or the
    // size can cause the refusal. The cut-off answer promises 5000 bytes and delivers 1000.
    const row rows[] = {
        {"404", scripted_http_server::response(404, png_of_size(100))},
        {"500", scripted_http_server::response(500, png_of_size(100))},
        {"over a mebibyte", scripted_http_server::response(200, png_of_size((1u << 20) + 1))},
        {"not a PNG", scripted_http_server::response(200, "GIF89a not a portrait at all")},
        {"shorter than the signature", scripted_http_server::response(200, kPngSignature.substr(0, 7))},
        {"cut off", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + png_of_size(1000)},
        {"redirect to another origin",
         scripted_http_server::response(302, "", "Location: " + other_origin.url("/p.png") + "\r\n")},
        {"redirect to a file", scripted_http_server::response(302, "", "Location: file:///etc/hostname\r\n")},
    };
    for (const row& r : rows) {
        scripted_http_server server(r.answer);
        EXPECT_FALSE(download(server.url("/p.png"))) << r.what;
        expect_old_file_only();
    }
    // An empty request list shows that the redirect was refused before the second server was
    // contacted, not after its picture arrived.
    EXPECT_TRUE(other_origin.request_lines().empty());
}

TEST_F(PortraitDownload, OnlyHttpAddressesAreFetched) {
    temp_folder other;
    const std::string elsewhere = other.file("elsewhere.png");
    // The file URL names an existing file with a PNG signature, so a refusal cannot be put down to
    // a missing file or wrong content.
    ASSERT_TRUE(zorv::testing::write_file(elsewhere, std::vector<uint8_t>(kPngSignature.begin(), kPngSignature.end())));
    for (const std::string& url : {"file://" + elsewhere, std::string("ftp://127.0.0.1/p.png"),
                                   std::string("p.png"), std::string("")}) {
        EXPECT_FALSE(download(url)) << url;
        expect_old_file_only();
    }
}

TEST_F(PortraitDownload, AnUnreachableServerLeavesTheOldFile) {
    zorv::testing::reserved_loopback_port closed;
    EXPECT_FALSE(download("http://127.0.0.1:" + std::to_string(closed.number()) + "/p.png"));
    expect_old_file_only();
}

TEST_F(PortraitDownload, ASilentServerEndsWithinTheLimits) {
    scripted_http_server server("", {}, true);
    // Starts from the normal limits and shortens just the total to 1.5 seconds; the 5 second bound
    // below leaves slack for a slow machine.
    platform::http::limits limits = DownloadLimits();
    limits.total_ms = 1500;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DownloadFile(wide(server.url("/p.png")), wide(path()), limits));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    expect_old_file_only();
}

// https is fetched with the certificate checked: openssl's s_server with a self-signed certificate
// sees the client refuse it.
TEST_F(PortraitDownload, HttpsRefusesAnUntrustedCertificate) {
    temp_folder keys;
    const std::string key = keys.file("key.pem"), cert = keys.file("cert.pem");
    std::string output;
    // -nodes leaves the key unencrypted, so s_server can start without asking for a passphrase.
    // Both output arguments share one string, which is printed if openssl fails.
    ASSERT_EQ(zorv::testing::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                          "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                                         &output, &output),
              0)
        << output;
    zorv::testing::reserved_loopback_port port;
    zorv::testing::background_process server({"openssl", "s_server", "-accept",
                                              "127.0.0.1:" + std::to_string(port.number()), "-cert", cert, "-key",
                                              key, "-www"});
    // Without this wait a connection refused by a port not yet open would also make the download
    // fail, and the test would pass without reaching TLS.
    ASSERT_TRUE(zorv::testing::wait_for_listener(port.number(), std::chrono::seconds(10))) << server.log();
    EXPECT_FALSE(download("https://127.0.0.1:" + std::to_string(port.number()) + "/p.png"));
    // The alert in the server's log ties the failure to the certificate check. It is polled for,
    // since another process writes the log at its own pace.
    EXPECT_TRUE(zorv::testing::eventually([&] { return server.log().find("unknown ca") != std::string::npos; }))
        << server.log();
    expect_old_file_only();
}

TEST(DownloadFile, MakesMissingFoldersPrivate) {
    temp_folder folder;
    scripted_http_server server(scripted_http_server::response(200, png_of_size(64)));
    const std::string path = folder.file("cache/brelvantopc/portrait.png");
    EXPECT_TRUE(DownloadFile(wide(server.url("/p.png")), wide(path)));
    EXPECT_EQ(file_text(path), png_of_size(64));
    struct stat st {};
    ASSERT_EQ(stat(folder.file("cache/brelvantopc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
