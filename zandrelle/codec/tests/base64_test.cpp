/*
 * Compares whole encoded strings with published vectors and with the output of an outside tool,
 * then calls the encoder of a single group directly, because whole strings do not show which
 * characters that step leaves alone.
 */
#include "zandrelle/codec/base64.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zorv {
namespace {

TEST(Base64, Rfc4648TestVectors) {
    // RFC 4648 section 10.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>(c.input), std::strlen(c.input)), c.expected)
            << c.input;
    }
}

TEST(Base64, GroupFillsAndZeroesTheBitsBeyondTheInput) {
    // 0xFF alone: 111111 11(0000) -> "/w==": the bits after the input are zero, not carried over.
    const uint8_t bytes[3] = {0xFF, 0xFF, 0xFF};
    const struct {
        int remaining;
        const char* expected;
    } cases[] = {{1, "/w=="}, {2, "//8="}, {3, "////"}, {7, "////"}};
    for (const auto& c : cases) {
        // EXPECT_STREQ needs out[4] to be zero still after the call; the dots make a character
        // that was not written visible.
        char out[5] = "....";
        base64_encode_group(bytes, out, c.remaining);
        EXPECT_STREQ(out, c.expected) << c.remaining;
    }
    char untouched[5] = "....";
    base64_encode_group(bytes, untouched, 0);
    EXPECT_STREQ(untouched, "....");
}

TEST(Base64, AllByteValuesMatchCoreutils) {
    // "base64" of the bytes 00 01 ... FF, from GNU coreutils.
    uint8_t bytes[256];
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    // 256 bytes are 85 groups of three and one byte over, so 86 groups of four characters, 344 in
    // all. The byte left over is FF, hence the "/w==" at the end.
    const std::string text = base64_encode(bytes, sizeof bytes);
    EXPECT_EQ(text.substr(0, 24), "AAECAwQFBgcICQoLDA0ODxAR");
    EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
    EXPECT_EQ(text.size(), 344u);
}

}  // namespace
}  // namespace zorv
