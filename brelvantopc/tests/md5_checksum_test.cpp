#include "brelvantopc/core/md5_checksum.h"

#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::wstring md5_of(const std::string& text) {
    return CMD5Checksum::GetMD5(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// md5sum's digest of `text`, given to it in a file so that every byte reaches it.
std::wstring md5sum_of(const std::string& text) {
    zorv::testing::temp_folder folder;
    const std::string path = folder.file("message");
    if (!zorv::testing::write_file(path, std::vector<uint8_t>(text.begin(), text.end()))) return L"not written";
    std::string output;
    if (zorv::testing::run_program({"md5sum", path}, &output) != 0 || output.size() < 32) return L"md5sum failed";
    return std::wstring(output.begin(), output.begin() + 32);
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
