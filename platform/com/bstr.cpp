/*
 * Allocates, measures and frees length-prefixed wide strings. Callers hold a pointer to the first
 * character, and the functions step back over the 4-byte prefix to reach the length or the start
 * of the malloc block.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

uint32_t* prefix_of(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

}  // namespace

extern "C" BSTR SysAllocStringLen(const wchar_t* text, size_t length) {
    // The prefix counts bytes in 32 bits, as the automation string type does.
    if (length > (UINT32_MAX - sizeof(uint32_t)) / sizeof(wchar_t) - 1) {
        return nullptr;
    }
    // With a 4-byte wchar_t the longest accepted length is 1,073,741,821, so prefix, text and
    // terminator come to 4,294,967,292 bytes and the byte count fits its prefix.
    const size_t bytes = length * sizeof(wchar_t);
    // The prefix is padded to the alignment of wchar_t (4 on Linux, the same as the prefix).
    static_assert(alignof(wchar_t) <= sizeof(uint32_t));
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(wchar_t)));
    if (block == nullptr) {
        return nullptr;
    }
    const uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, sizeof prefix);
    auto* chars = reinterpret_cast<wchar_t*>(block + sizeof(uint32_t));
    if (text != nullptr) {
        std::memcpy(chars, text, bytes);
    } else {
        std::memset(chars, 0, bytes);
    }
    chars[length] = L'\0';
    return chars;
}

extern "C" BSTR SysAllocString(const wchar_t* text) {
    if (text == nullptr) {
        return nullptr;
    }
    return SysAllocStringLen(text, std::wcslen(text));
}

extern "C" void SysFreeString(BSTR text) {
    if (text != nullptr) {
        // free needs the address malloc returned, which is the prefix and not the first character.
        std::free(prefix_of(text));
    }
}

extern "C" size_t SysStringLen(BSTR text) {
    if (text == nullptr) {
        return 0;
    }
    uint32_t bytes = 0;
    std::memcpy(&bytes, prefix_of(text), sizeof bytes);
    return bytes / sizeof(wchar_t);
}
