/*
 * Checks the memory layout of the strings as well as their text, since other code may read the
 * prefix directly, and covers null, empty and oversized input.
 */
#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

TEST(Bstr, HoldsTextLengthPrefixAndTerminator) {
    const std::wstring text = L"账号 a\u00e9\U0001F600";
    BSTR s = SysAllocString(text.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::wstring(s), text);
    EXPECT_EQ(SysStringLen(s), text.size());
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(s) - sizeof prefix, sizeof prefix);
    // With a 4-byte wchar_t the text has 6 characters, so the prefix must read 24: bytes, without
    // the terminator.
    EXPECT_EQ(prefix, text.size() * sizeof(wchar_t));
    EXPECT_EQ(s[text.size()], L'\0');
    SysFreeString(s);
}

TEST(Bstr, EmbeddedNulCountsAndEmptyIsNotNull) {
    const wchar_t with_nul[] = {L'a', L'\0', L'b'};
    // The length is passed in because a scan for NUL would stop after the first character.
    BSTR s = SysAllocStringLen(with_nul, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(s[2], L'b');
    SysFreeString(s);

    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], L'\0');
    SysFreeString(empty);
}

TEST(Bstr, NullAndOversizeAreRefused) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    // Multiplied by a 4-byte wchar_t this length would wrap, so it must be refused before the size
    // is computed or the text read.
    EXPECT_EQ(SysAllocStringLen(L"x", SIZE_MAX / 2), nullptr);
    BSTR zeros = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(std::wstring(zeros, 4), std::wstring(4, L'\0'));
    SysFreeString(zeros);
}
