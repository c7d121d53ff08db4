/*
 * Checks that the text conversions keep well-formed characters intact in both directions and turn
 * bad input into U+FFFD without losing what follows it.
 */
#include "platform/text/wide_text.h"

#include <gtest/gtest.h>

namespace {

TEST(WideText, RoundTripsEveryWidth) {
    // One character of each UTF-8 length: 1, 2, 3 (CJK) and 4 bytes.
    const std::string utf8 = "A\xC3\xA9\xE5\xBE\xAE\xF0\x9F\x8E\xA5";
    const std::wstring wide = platform::widen(utf8);
    ASSERT_EQ(wide.size(), 4u);
    EXPECT_EQ(wide[0], L'A');
    EXPECT_EQ(wide[1], 0xE9);
    EXPECT_EQ(wide[2], 0x5FAE);
    EXPECT_EQ(wide[3], 0x1F3A5);
    EXPECT_EQ(platform::narrow(wide), utf8);
}

TEST(WideText, CodePagesAreUtf8) {
    EXPECT_EQ(platform::ansi_to_wide("\xE5\xBE\xAE"), std::wstring(1, 0x5FAE));
    EXPECT_EQ(platform::wide_to_oem(std::wstring(1, 0x5FAE)), "\xE5\xBE\xAE");
}

TEST(WideText, MalformedInputBecomesReplacementAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string input;
        std::wstring expected;
    };
    // Some literals are split after a hex escape because \x takes every hex digit that follows, so
    // "\x80b" would swallow the b. A sequence that is complete but not allowed gives one
    // replacement for all its bytes: C0 AF decodes to 0x2F, below the two-byte minimum 0x80.
    const Case cases[] = {
        {"stray continuation", "a\x80" "b", L"a\xFFFD" L"b"},
        {"truncated at end", "a\xE5\xBE", L"a\xFFFD"},
        {"truncated before ascii", "\xE5" "b", L"\xFFFD" L"b"},
        {"overlong slash", "\xC0\xAF", L"\xFFFD"},
        {"surrogate", "\xED\xA0\x80", L"\xFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\xFFFD"},
        {"invalid lead", "\xFF" "x", L"\xFFFD" L"x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::widen(c.input), c.expected) << c.name;
    }
}

TEST(WideText, InvalidWideValuesBecomeReplacement) {
    std::wstring wide = L"a";
    wide += static_cast<wchar_t>(0xD800);
    wide += static_cast<wchar_t>(0x110000);
    // Each bad value gives its own EF BF BD, which is U+FFFD in UTF-8.
    EXPECT_EQ(platform::narrow(wide), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WideText, EmbeddedZeroSurvives) {
    // The length is passed because construction from the literal alone would stop at the zero.
    const std::string utf8("a\0b", 3);
    EXPECT_EQ(platform::narrow(platform::widen(utf8)), utf8);
}

}  // namespace
