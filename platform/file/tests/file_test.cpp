#include "platform/file/file.h"

#include <gtest/gtest.h>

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
        char name[] = "/tmp/platform_file_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        path_ = name;
        for (int i = 0; i < 1000; ++i) {
            bytes_.push_back(static_cast<unsigned char>(i * 7));
        }
        FILE* out = fdopen(fd, "wb");
        ASSERT_EQ(std::fwrite(bytes_.data(), 1, bytes_.size(), out), bytes_.size());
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

}  // namespace
