/*
 * Checks the file wrappers against real temporary files. The fixture writes 1000 known bytes
 * before each of its tests and removes the file afterwards; the descriptor test makes its own
 * file, writes it, then reopens it to compare.
 */
#include "platform/file/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class ReadOnlyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkstemp replaces the six X characters in place with the name
        // it chose.
        char name[] = "/tmp/platform_file_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        path_ = name;
        for (int i = 0; i < 1000; ++i) {
            // Wraps modulo 256, so neighbouring bytes differ: index 998 holds 74 and index 999
            // holds 81.
            bytes_.push_back(static_cast<unsigned char>(i * 7));
        }
        FILE* out = fdopen(fd, "wb");
        ASSERT_EQ(std::fwrite(bytes_.data(), 1, bytes_.size(), out), bytes_.size());
        // Closes fd as well, since fdopen took it over, and flushes the bytes before a test opens
        // the path.
        std::fclose(out);
    }
    void TearDown() override { std::remove(path_.c_str()); }

    std::string path_;
    std::vector<unsigned char> bytes_;
};

TEST_F(ReadOnlyFile, ReadsSizeSeeksAndEnds) {
    platform::read_only_file file;
    ASSERT_TRUE(file.open(path_.c_str()));
    EXPECT_EQ(file.size(), 1000);
    std::vector<unsigned char> got(600);
    EXPECT_EQ(file.read(got.data(), 600), 600);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes_.begin()));
    EXPECT_EQ(file.read(got.data(), 600), 400);  // the rest, then the end
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 400, bytes_.begin() + 600));
    EXPECT_EQ(file.read(got.data(), 600), 0);
    // Two bytes remain from 998, so asking for 10 gives 2.
    ASSERT_TRUE(file.seek(998));
    EXPECT_EQ(file.read(got.data(), 10), 2);
    EXPECT_EQ(got[0], bytes_[998]);
    EXPECT_EQ(got[1], bytes_[999]);
}

TEST_F(ReadOnlyFile, FailuresGiveTheirErrno) {
    platform::read_only_file file;
    EXPECT_FALSE(file.open("/nonexistent/platform_file"));
    EXPECT_EQ(file.last_error(), ENOENT);
    EXPECT_FALSE(file.open("/tmp"));
    EXPECT_EQ(file.last_error(), EISDIR);
    unsigned char byte = 0;
    // The refused directory was closed again, so the reader holds no descriptor here.
    EXPECT_EQ(file.read(&byte, 1), -1);
    EXPECT_EQ(file.last_error(), EBADF);
    EXPECT_EQ(file.size(), -1);
    ASSERT_TRUE(file.open(path_.c_str()));
    EXPECT_FALSE(file.seek(-1));
    EXPECT_EQ(file.last_error(), EINVAL);
    file.close();
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(file.seek(0));
}

TEST(FileDescriptor, WritesWholeBuffersAndClosesOnceAtTheEnd) {
    char name[] = "/tmp/platform_fd_XXXXXX";
    int raw = mkstemp(name);
    ASSERT_GE(raw, 0);
    // 3 << 20 is 3145728 bytes.
    const std::vector<unsigned char> bytes(3 << 20, 0x5a);  // more than a pipe or one write may take
    {
        // The inner scope ends the owner's life before the fcntl check; raw is only a copy of the
        // number.
        platform::file_descriptor fd(raw);
        EXPECT_TRUE(platform::write_all(fd.get(), bytes.data(), bytes.size()));
    }
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);  // closed by the destructor

    platform::file_descriptor read_only(open(name, O_RDONLY));
    ASSERT_GE(read_only.get(), 0);
    EXPECT_FALSE(platform::write_all(read_only.get(), bytes.data(), 1));
    // One spare byte, so a file longer than expected would show in the count read.
    std::vector<unsigned char> back(bytes.size() + 1);
    EXPECT_EQ(read(read_only.get(), back.data(), back.size()), static_cast<ssize_t>(bytes.size()));
    back.pop_back();
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(read_only.close());
    // The first close left -1 behind, and closing that fails.
    EXPECT_FALSE(read_only.close());  // nothing left to close
    std::remove(name);
}

}  // namespace
