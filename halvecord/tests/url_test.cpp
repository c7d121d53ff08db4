/*
 * Checks the two steps that turn a configured wide address into something a request can use.
 * Escaping comes first and yields printable ASCII within a length limit; cracking then splits that
 * text into scheme, host, port, path and the remainder, or refuses it. The tables test the steps
 * separately, and the mutation test chains them in that order and checks what must hold for
 * whatever gets through.
 */
#include "halvecord/url.h"

#include "halvecord/settings.h"
#include "mutation.h"
#include "platform/text/wide_text.h"

#include <gtest/gtest.h>

namespace halvecord {
namespace {

TEST(EscapeUrl, OutsidePrintableAsciiBecomesPercentUtf8) {
    // Characters outside the printable range are escaped per UTF-8 byte, so each Chinese character
    // gives three escapes and the emoji four. A percent sign passes unchanged, which keeps %41
    // from becoming %2541.
    const std::vector<std::pair<std::wstring, std::string>> cases = {
        {L"http://h/a b", "http://h/a%20b"},
        {L"http://h/路径", "http://h/%E8%B7%AF%E5%BE%84"},
        {L"http://h/\t\x7f", "http://h/%09%7F"},
        {L"http://h/~!$&'()*+,;=:@?x=%41#f", "http://h/~!$&'()*+,;=:@?x=%41#f"},
        {L"http://h/\U0001F600", "http://h/%F0%9F%98%80"},
    };
    for (const auto& [address, escaped] : cases) {
        std::string out;
        EXPECT_TRUE(escape_url(address, out));
        EXPECT_EQ(out, escaped);
    }
}

TEST(EscapeUrl, RefusesWhatPassesTheLengthLimit) {
    std::string out;
    const std::wstring base = L"http://h/";
    // The limit is inclusive: an address of exactly max_url_length passes, and one character more
    // fails.
    EXPECT_TRUE(escape_url(base + std::wstring(max_url_length - base.size(), L'a'), out));
    EXPECT_EQ(out.size(), max_url_length);
    EXPECT_FALSE(escape_url(base + std::wstring(max_url_length - base.size() + 1, L'a'), out));
    // The limit applies to the escaped text. These 710 characters grow to 10 + 700 * 3 = 2110.
    EXPECT_FALSE(escape_url(base + std::wstring(700, L' '), out));
}

struct crack_case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* extra;
};

TEST(CrackUrl, GivesSchemeHostPortPathAndExtra) {
    // The scheme is lowered while the host keeps its case. A missing port comes from the scheme,
    // 80 or 443, and a missing path becomes a slash. Query and fragment stay together in extra
    // with their leading mark. User information, bracketed hosts, percent signs in the host and
    // ports outside 1 to 65535 are refused.
    const std::vector<crack_case> cases = {
        {"http://h.example/services/S?wsdl", true, "http", "h.example", 80, "/services/S", "?wsdl"},
        {"HTTP://H.example:8080/p", true, "http", "H.example", 8080, "/p", ""},
        {"https://h.example/p?q#f", true, "https", "h.example", 443, "/p", "?q#f"},
        {"http://h.example", true, "http", "h.example", 80, "/", ""},
        {"http://h.example?wsdl", true, "http", "h.example", 80, "/", "?wsdl"},
        {"http://127.0.0.1:1/x", true, "http", "127.0.0.1", 1, "/x", ""},
        {"/services/BrelvantixService?wsdl", false, "", "", 0, "", ""},
        {"", false, "", "", 0, "", ""},
        {"ftp://h/p", false, "", "", 0, "", ""},
        {"file:///etc/passwd", false, "", "", 0, "", ""},
        {"http:///p", false, "", "", 0, "", ""},
        {"http://user:pass@h/p", false, "", "", 0, "", ""},
        {"http://h:0/p", false, "", "", 0, "", ""},
        {"http://h:65536/p", false, "", "", 0, "", ""},
        {"http://h:80x/p", false, "", "", 0, "", ""},
        {"http://[::1]/p", false, "", "", 0, "", ""},
        {"http://h%0D%0AX:1/p", false, "", "", 0, "", ""},
    };
    for (const crack_case& c : cases) {
        SCOPED_TRACE(c.url);
        cracked_url parts;
        // Stops the test on a wrong verdict, so the parts are never compared after an unexpected
        // refusal.
        ASSERT_EQ(crack_url(c.url, parts), c.ok);
        if (c.ok) {
            EXPECT_EQ(parts.scheme, c.scheme);
            EXPECT_EQ(parts.host, c.host);
            EXPECT_EQ(parts.port, c.port);
            EXPECT_EQ(parts.path, c.path);
            EXPECT_EQ(parts.extra, c.extra);
        }
    }
}

TEST(CrackUrl, RequestUrlNamesThePortAndKeepsTheQuery) {
    cracked_url parts;
    ASSERT_TRUE(crack_url("http://h.example/services/S?wsdl", parts));
    // The port is written out even though 80 is the default for http and the address did not name
    // it.
    EXPECT_EQ(parts.request_url(), "http://h.example:80/services/S?wsdl");
}

// Robustness: mutated addresses through both steps; nothing crashes, a cracked address is sane.
TEST(UrlMutation, EscapeAndCrackTakeAnyText) {
    std::mt19937 random(20261226);
    const std::string seed = "https://live.h-1.example:8443/a/services/BrelvantixService?wsdl&x=%41#frag";
    for (int i = 0; i < 20000; ++i) {
        const std::string mutated = testing::mutate(seed, random);
        std::string escaped;
        // A refusal is a valid outcome for a mutated address; the checks below apply to accepted
        // text.
        if (!escape_url(platform::widen(mutated), escaped)) {
            continue;
        }
        for (char c : escaped) {
            // Blank and DEL are excluded along with control characters. Bytes from 0x80 up fail
            // too, whether char is signed or not.
            ASSERT_TRUE(c > 0x20 && c < 0x7F) << mutated;
        }
        cracked_url parts;
        if (crack_url(escaped, parts)) {
            ASSERT_FALSE(parts.host.empty());
            ASSERT_TRUE(parts.port >= 1 && parts.port <= 65535);
            // front() needs a non-empty path, which holds because cracking supplies a slash when
            // the address has none.
            ASSERT_EQ(parts.path.front(), '/');
        }
    }
}

}  // namespace
}  // namespace halvecord
