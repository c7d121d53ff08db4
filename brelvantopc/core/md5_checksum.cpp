/*
 * Runs a byte block through one libcrypto digest context and spells the result as wide hex text; a
 * step that libcrypto refuses gives an empty string, not a partial digest.
 */
#include "brelvantopc/core/md5_checksum.h"

#include <openssl/evp.h>

#include <memory>

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

std::wstring to_lower_hex(const unsigned char* bytes, unsigned int count) {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(count * 2);
    for (unsigned int i = 0; i < count; ++i) {
        // The high nibble goes first and leading zeros are kept: 0x3a becomes "3a" and 0x05
        // becomes "05".
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace

std::wstring CMD5Checksum::GetMD5(const std::uint8_t* data, std::size_t length) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        return {};
    }
    // With length 0 the update is skipped, so data may be null and the result is the digest of the
    // empty message.
    if (length > 0 && EVP_DigestUpdate(context.get(), data, length) != 1) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digest_length) != 1) {
        return {};
    }
    return to_lower_hex(digest, digest_length);
}
