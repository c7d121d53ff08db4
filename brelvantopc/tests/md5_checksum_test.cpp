#include "brelvantopc/core/md5_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace {

std::wstring md5_of(const std::string& text) {
    return CMD5Checksum::GetMD5(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// md5sum's digest of `text`, written to a temporary file first so that every byte reaches it.
std::wstring md5sum_of(const std::string& text) {
    char path[] = "/tmp/md5_checksum_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return L"mkstemp failed";
    FILE* file = fdopen(fd, "wb");
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    std::string command = std::string("md5sum ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 128> line{};
    std::string out;
    if (pipe != nullptr && fgets(line.data(), line.size(), pipe) != nullptr) out = line.data();
    if (pipe != nullptr) pclose(pipe);
    std::remove(path);
    return std::wstring(out.begin(), out.begin() + std::min<std::size_t>(32, out.size()));
}

}  // namespace

// RFC 1321, appendix A.5.
TEST(MD5Checksum, Rfc1321Suite) {
    struct Case {
        const char* message;
        const wchar_t* digest;
    };
    const Case cases[] = {
        {"", L"d41d8cd98f00b204e9800998ecf8427e"},
        {"a", L"0cc175b9c0f1b6a831c399e269772661"},
        {"abc", L"900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", L"f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", L"c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         L"d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         L"57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(md5_of(c.message), c.digest) << c.message;
    }
}

// The lengths where the padding changes: 55 bytes fit the length in the last block, 56 need one more
// block, 64 fill a block exactly. Non-ASCII bytes included, as a UTF-8 password gives them.
TEST(MD5Checksum, PaddingBoundariesMatchMd5sum) {
    for (std::size_t length : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        std::string message;
        for (std::size_t i = 0; i < length; ++i) message.push_back(static_cast<char>((i * 37 + 11) & 0xff));
        std::wstring expected = md5sum_of(message);
        ASSERT_EQ(expected.size(), 32u);
        EXPECT_EQ(md5_of(message), expected) << "length " << length;
    }
}

TEST(MD5Checksum, ChineseUtf8Password) {
    std::string password = "\xe5\xaf\x86\xe7\xa0\x81";  // "密码"
    EXPECT_EQ(md5_of(password), md5sum_of(password));
}
