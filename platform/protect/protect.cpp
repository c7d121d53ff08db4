/*
 * Encrypts a text under a key held in a file, encodes it as printable text, and reverses both
 * steps. Sealing reads the key, making one if the file is absent, then encrypts and encodes;
 * unsealing decodes first and reads the key only for a text of the right shape. The key file is
 * the only state kept between calls. Both directions start libsodium before any other step and
 * fill their output only after the last step that can fail.
 */
#include "platform/protect/protect.h"

#include "platform/file/file.h"

#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace platform::protect {

namespace {

constexpr std::string_view sealed_prefix = "v1:";
constexpr std::size_t key_size = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The key bytes, wiped when they go.
class secret_key {
public:
    secret_key() = default;
    ~secret_key() { sodium_memzero(bytes_.data(), bytes_.size()); }
    secret_key(const secret_key&) = delete;
    secret_key& operator=(const secret_key&) = delete;
    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }

private:
    std::array<unsigned char, key_size> bytes_{};
};

// sodium_init gives 0 the first time and 1 when already started, so repeated calls pass; only a
// negative value is a failure.
bool sodium_ready() { return sodium_init() >= 0; }

// Loops because read may give fewer bytes than asked, say 20 and then 12 of 32. End of file before
// `size` bytes counts as failure.
bool read_exactly(int fd, unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Reads the key from a regular file of the user's own that nobody else can read or write, holding
// exactly the key's bytes. A link is not followed.
result read_key(const std::string& key_path, secret_key& key) {
    platform::file_descriptor fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // Only ENOENT becomes no_key, the one result that leads to making a key. A link fails with
    // another errno and so is never taken for a missing file.
    if (fd.get() < 0) return errno == ENOENT ? result::no_key : result::key_file_error;
    struct stat info {};
    // Checks the open descriptor, not the path, so the file examined is the file read. Mode 0640 &
    // 077 leaves 040 and is refused; 0600 leaves 0.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0 || info.st_size != static_cast<off_t>(key_size)) {
        return result::key_file_error;
    }
    return read_exactly(fd.get(), key.data(), key_size) ? result::ok : result::key_file_error;
}

// Writes a new random key to a private temporary file beside `key_path` and links it into place,
// so that a reader never sees half a key and, of two processes making a key at once, one wins and
// both use its key.
result create_key(const std::string& key_path) {
    std::string temporary = key_path + ".XXXXXX";
    platform::file_descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return result::key_file_error;
    secret_key key;
    randombytes_buf(key.data(), key_size);
    // The chain stops at the first failure, so the key gets its final name only once its mode is
    // set and its bytes are written, synced and closed.
    bool written = ::fchmod(fd.get(), 0600) == 0 && platform::write_all(fd.get(), key.data(), key_size) &&
                   ::fsync(fd.get()) == 0 && fd.close();
    // link never replaces an existing file. EEXIST means another process's key is already in
    // place, which counts as success; replacing it would leave texts sealed under that key
    // unreadable.
    bool linked = written && (::link(temporary.c_str(), key_path.c_str()) == 0 || errno == EEXIST);
    ::unlink(temporary.c_str());
    return linked ? result::ok : result::key_file_error;
}

result read_or_create_key(const std::string& key_path, secret_key& key) {
    result read = read_key(key_path, key);
    if (read != result::no_key) return read;
    result created = create_key(key_path);
    if (created != result::ok) return created;
    // Reads the file back because the key in place may be another process's, not the one just
    // generated.
    return read_key(key_path, key);
}

std::string to_base64(const std::vector<unsigned char>& bytes) {
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length counts a terminating zero: 72 bytes need 97, trimmed to 96 characters
    // below.
    std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

bool from_base64(std::string_view text, std::vector<unsigned char>& bytes) {
    // Four characters give three bytes; the extra 3 leave room for a length that is not a multiple
    // of four.
    bytes.assign(text.size() / 4 * 3 + 3, 0);
    std::size_t length = 0;
    const char* end = nullptr;
    // With `end` passed, decoding can succeed yet stop early at a foreign character, so `end` must
    // also be the end of the text.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return false;
    }
    bytes.resize(length);
    return true;
}

}  // namespace

result seal(const std::string& key_path, std::string_view plain, std::string& sealed) {
    sealed.clear();
    if (!sodium_ready()) return result::crypto_error;
    secret_key key;
    result got_key = read_or_create_key(key_path, key);
    if (got_key != result::ok) return got_key;

    // Laid out as nonce, ciphertext, tag: a 32-byte text takes 24 + 32 + 16 = 72 bytes.
    std::vector<unsigned char> box(nonce_size + plain.size() + tag_size);
    randombytes_buf(box.data(), nonce_size);
    unsigned long long cipher_length = 0;
    // The prefix is passed as associated data, so the tag covers it too; unseal must supply the
    // same bytes.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        box.data() + nonce_size, &cipher_length, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(sealed_prefix.data()), sealed_prefix.size(),
        nullptr, box.data(), key.data());
    sealed = std::string(sealed_prefix) + to_base64(box);
    return result::ok;
}

result unseal(const std::string& key_path, std::string_view sealed, std::string& plain) {
    plain.clear();
    if (!sodium_ready()) return result::crypto_error;
    if (sealed.substr(0, sealed_prefix.size()) != sealed_prefix) return result::malformed;
    std::vector<unsigned char> box;
    // The minimum of 40 bytes, which an empty text seals to, also keeps the size subtraction below
    // from wrapping.
    if (!from_base64(sealed.substr(sealed_prefix.size()), box) || box.size() < nonce_size + tag_size) {
        return result::malformed;
    }
    secret_key key;
    result got_key = read_key(key_path, key);
    if (got_key != result::ok) return got_key;

    std::string opened(box.size() - nonce_size - tag_size, '\0');
    unsigned long long opened_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(opened.data()), &opened_length, nullptr, box.data() + nonce_size,
            box.size() - nonce_size, reinterpret_cast<const unsigned char*>(sealed_prefix.data()),
            sealed_prefix.size(), box.data(), key.data()) != 0) {
        return result::not_authentic;
    }
    opened.resize(opened_length);
    plain = std::move(opened);
    return result::ok;
}

}  // namespace platform::protect
