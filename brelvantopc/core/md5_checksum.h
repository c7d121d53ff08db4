// MD5 (RFC 1321) of a byte block as lower-case hex, over libcrypto's EVP digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CMD5Checksum {
public:
    CMD5Checksum() = default;
    virtual ~CMD5Checksum() = default;

    // The digest of `length` bytes at `data` as 32 lower-case hex digits; an empty text when the
    // digest could not be computed (libcrypto refused the context).
    static std::wstring GetMD5(const std::uint8_t* data, std::size_t length);
};
