/*
 * Exercises sealing and unsealing against real key files in temporary folders. The tests cover
 * round trips, the form of the sealed text, how the key file is made, and the result given for a
 * wrong key, a changed or malformed text and an unacceptable key file. Most first seal a text,
 * which creates the key as a side effect, and then alter the text or the file. Outputs are often
 * filled beforehand to show that a failed call clears them.
 */
#include "platform/protect/protect.h"

#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using platform::protect::result;
using platform::protect::seal;
using platform::protect::unseal;
using zorv::testing::temp_folder;

namespace {

const std::string digest = "900150983cd24fb0d6963f7d28e17f72";

// Gives 0 when the file cannot be examined, which no expected mode here equals. The mask drops the
// file type and keeps the permission bits.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Uses EXPECT because ASSERT works only in functions returning void; after a failed seal the
// caller goes on with an empty text.
std::string sealed_with(const std::string& key_path, const std::string& plain) {
    std::string sealed;
    EXPECT_EQ(seal(key_path, plain, sealed), result::ok);
    return sealed;
}

}  // namespace

TEST(Protect, RoundTripOfTextsOfEveryLength) {
    temp_folder folder;
    const std::string key = folder.file("protect.key");
    // The explicit length 5 keeps the zero byte inside the text; without it the string would end
    // there, after three bytes.
    for (const std::string& plain : {std::string(), digest, std::string("\xe5\xaf\x86\x00\x01", 5),
                                     std::string(5000, 'x')}) {
        std::string sealed = sealed_with(key, plain);
        std::string opened = "left over";
        ASSERT_EQ(unseal(key, sealed, opened), result::ok);
        EXPECT_EQ(opened, plain);
    }
}

TEST(Protect, SealedTextIsPrefixedBase64WithoutThePlainText) {
    temp_folder folder;
    const std::string key = folder.file("protect.key");
    std::string first = sealed_with(key, digest);
    std::string second = sealed_with(key, digest);
    EXPECT_EQ(first.substr(0, 3), "v1:");
    EXPECT_EQ(first.find(digest), std::string::npos);
    // The search starts at 3 because the colon of the prefix is not a base64 character.
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 3),
              std::string::npos);
    // 24 nonce + 32 text + 16 tag bytes.
    EXPECT_EQ(first.size(), 3u + 96u);
    EXPECT_NE(first, second) << "each seal takes a fresh nonce";
}

TEST(Protect, KeyFileIsMadeOnceWithMode0600) {
    temp_folder folder;
    const std::string key = folder.file("protect.key");
    std::string sealed = sealed_with(key, digest);
    EXPECT_EQ(mode_of(key), 0600u);
    std::vector<uint8_t> key_bytes = zorv::testing::read_file(key);
    EXPECT_EQ(key_bytes.size(), 32u);
    // A second seal must find the existing key and leave its bytes alone, or the first text could
    // no longer be unsealed.
    sealed_with(key, "again");
    EXPECT_EQ(zorv::testing::read_file(key), key_bytes);
    // No temporary file is left beside the key.
    std::string listing;
    ASSERT_EQ(zorv::testing::run_program({"ls", "-A", folder.path()}, &listing), 0);
    EXPECT_EQ(listing, "protect.key\n");
}

TEST(Protect, AnotherKeyOrAChangedTextFailsTheTag) {
    temp_folder folder;
    std::string sealed = sealed_with(folder.file("mine.key"), digest);
    sealed_with(folder.file("other.key"), "makes the other key");
    std::string opened = "left over";
    EXPECT_EQ(unseal(folder.file("other.key"), sealed, opened), result::not_authentic);
    EXPECT_EQ(opened, "");

    // Starts after the prefix. A step of 7 shifts the place within each group of four characters,
    // so all four places get changed.
    for (std::size_t at = 3; at < sealed.size() - 2; at += 7) {
        std::string changed = sealed;
        // An 'A' becomes 'B', so the text differs at whichever position is picked.
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        EXPECT_NE(unseal(folder.file("mine.key"), changed, opened), result::ok) << "changed at " << at;
        EXPECT_EQ(opened, "");
    }
}

TEST(Protect, MalformedTextsAreRefused) {
    temp_folder folder;
    const std::string key = folder.file("protect.key");
    std::string sealed = sealed_with(key, digest);
    // The key exists throughout, so the refusals come from the text alone. The cut text keeps 40
    // base64 characters, which decode to 30 bytes, under the minimum of 40.
    const std::string cases[] = {
        "",
        digest,
        "v1:",
        "v2:" + sealed.substr(3),
        "V1:" + sealed.substr(3),
        "v1:not base64!",
        sealed.substr(0, 3 + 40),                 // shorter than a nonce and a tag
        sealed + "=",                             // trailing text
        sealed.substr(0, 3) + " " + sealed.substr(3),
    };
    for (const std::string& text : cases) {
        std::string opened = "left over";
        EXPECT_EQ(unseal(key, text, opened), result::malformed) << text;
        EXPECT_EQ(opened, "");
    }
}

TEST(Protect, UnsealWithoutKeyFileMakesNoKey) {
    temp_folder folder;
    std::string sealed = sealed_with(folder.file("first.key"), digest);
    std::string opened;
    // The text itself is well formed, so unseal gets as far as looking for the key and reports its
    // absence.
    EXPECT_EQ(unseal(folder.file("missing.key"), sealed, opened), result::no_key);
    EXPECT_FALSE(exists(folder.file("missing.key")));
}

TEST(Protect, KeyFilesThatOthersCouldReadOrSwapAreRefused) {
    temp_folder folder;
    const std::string key = folder.file("protect.key");
    std::string sealed = sealed_with(key, digest);
    std::string opened;

    ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
    EXPECT_EQ(unseal(key, sealed, opened), result::key_file_error);
    std::string resealed;
    EXPECT_EQ(seal(key, digest, resealed), result::key_file_error);
    EXPECT_EQ(resealed, "");
    // Restores the mode so that the link below points to an acceptable key and is refused for
    // being a link.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

    const std::string link = folder.file("link.key");
    ASSERT_EQ(::symlink(key.c_str(), link.c_str()), 0);
    EXPECT_EQ(unseal(link, sealed, opened), result::key_file_error);

    const std::string short_key = folder.file("short.key");
    // One byte short of a key; with the mode then set to 0600, only the size is wrong.
    ASSERT_TRUE(zorv::testing::write_file(short_key, std::vector<uint8_t>(31, 7)));
    ASSERT_EQ(::chmod(short_key.c_str(), 0600), 0);
    EXPECT_EQ(unseal(short_key, sealed, opened), result::key_file_error);

    // The missing folder first looks like a missing key, and then the temporary file cannot be
    // created, so the result is key_file_error.
    EXPECT_EQ(seal(folder.file("no/such/folder.key"), digest, resealed), result::key_file_error);
}

// Processes sealing at once with no key yet all end up with the one key: each unseals the others' texts.
TEST(Protect, ProcessesMakingTheKeyAtOnceShareIt) {
    temp_folder folder;
    const std::string key = folder.file("protect.key");
    constexpr int process_count = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < process_count; ++i) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it neither runs the destructor of `folder` nor
        // carries on with the parent's tests. Status 1 means sealing failed, 2 that writing the
        // result failed.
        if (child == 0) {
            std::string sealed;
            if (seal(key, "text " + std::to_string(i), sealed) != result::ok) _exit(1);
            _exit(zorv::testing::write_file(folder.file("sealed." + std::to_string(i)),
                                            std::vector<uint8_t>(sealed.begin(), sealed.end()))
                      ? 0
                      : 2);
        }
        children.push_back(child);
    }
    // All children must have finished before their files are read.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Opens each text with the key left on disk; a child that had sealed with a losing key would
    // show up as not_authentic.
    for (int i = 0; i < process_count; ++i) {
        std::vector<uint8_t> bytes = zorv::testing::read_file(folder.file("sealed." + std::to_string(i)));
        std::string opened;
        ASSERT_EQ(unseal(key, std::string(bytes.begin(), bytes.end()), opened), result::ok) << i;
        EXPECT_EQ(opened, "text " + std::to_string(i));
    }
}
