// Per-user data protection: text sealed with a key that only the user can read.
//
// The key is 32 random bytes in a file of mode 0600 owned by the user; a sealed text is "v1:" and the
// base64 of a 24-byte nonce followed by the XChaCha20-Poly1305 ciphertext and its tag. Only a holder
// of the same key file unseals it; a changed text or another key fails the tag check.
#pragma once

#include <string>
#include <string_view>

namespace platform::protect {

enum class result {
    ok = 0,
    no_key,          // unseal: the key file does not exist
    key_file_error,  // the key file could not be read, created, or is not the user's private file
    malformed,       // unseal: not "v1:" and valid base64 of at least a nonce and a tag
    not_authentic,   // unseal: the tag check failed (another key, or a changed text)
    crypto_error,    // libsodium could not start
};

// Seals `plain` with the key in `key_path`, making the key (mode 0600) when the file does not exist.
// The folder must exist. On success `sealed` holds the text; on failure it is cleared.
result seal(const std::string& key_path, std::string_view plain, std::string& sealed);

// Unseals a text that seal() made with the key in `key_path`; never makes a key. On success `plain`
// holds the text; on failure it is cleared.
result unseal(const std::string& key_path, std::string_view sealed, std::string& plain);

}  // namespace platform::protect
