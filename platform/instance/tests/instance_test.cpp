/*
 * Checks the choice of the runtime folder, then the lock between instances, first inside one
 * process and then between real ones. The folder cases steer the code through environment
 * variables that scoped_env puts back. In-process cases count raises in a callback, while process
 * cases read the harness program's output and its raise log. A raise arrives on another thread or
 * in another process, so it is waited for, then checked again after a short pause to catch an
 * extra one.
 */
#include "platform/instance/instance.h"

#include "tests/support/background_process.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using platform::instance::outcome;
using platform::instance::single_instance;
using zorv::testing::temp_folder;

// A file that does not exist reads as an empty string, which the last case relies on.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets or clears an environment variable for the scope.
class scoped_env {
public:
    // Keeps the name by pointer, so the name must outlive the object; the cases pass literals. A
    // variable that was unset before is unset again at the end, not set to empty.
    scoped_env(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
            had_ = true;
        }
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~scoped_env() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(RuntimeFolder, TakesAPrivateXdgRuntimeDir) {
    temp_folder tmp;
    chmod(tmp.path().c_str(), 0700);
    scoped_env runtime("XDG_RUNTIME_DIR", tmp.path().c_str());
    EXPECT_EQ(platform::instance::runtime_folder("brelvantopc"), tmp.path());
}

TEST(RuntimeFolder, RefusesAnXdgRuntimeDirOthersCanEnter) {
    temp_folder tmp;
    // 0755 & 077 is 055, not zero, so the folder is refused, and the result is empty rather than a
    // folder under TMPDIR.
    chmod(tmp.path().c_str(), 0755);
    scoped_env runtime("XDG_RUNTIME_DIR", tmp.path().c_str());
    EXPECT_EQ(platform::instance::runtime_folder("brelvantopc"), "");
}

TEST(RuntimeFolder, WithoutXdgRuntimeDirMakesA0700FolderOfTheUsersOwn) {
    temp_folder tmp;
    scoped_env runtime("XDG_RUNTIME_DIR", nullptr);
    scoped_env tmpdir("TMPDIR", tmp.path().c_str());
    const std::string expected = tmp.path() + "/brelvantopc-" + std::to_string(geteuid());
    EXPECT_EQ(platform::instance::runtime_folder("brelvantopc"), expected);
    EXPECT_EQ(mode_of(expected), 0700u);
    EXPECT_EQ(platform::instance::runtime_folder("brelvantopc"), expected);  // found again
}

TEST(RuntimeFolder, WithoutXdgRuntimeDirRefusesAnOpenFolderOrALinkInItsPlace) {
    temp_folder tmp;
    // Empty counts as unset, so TMPDIR is used.
    scoped_env runtime("XDG_RUNTIME_DIR", "");
    scoped_env tmpdir("TMPDIR", tmp.path().c_str());
    const std::string place = tmp.path() + "/brelvantopc-" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(place.c_str(), 0777), 0);
    // The umask narrows the mode given to mkdir, so chmod sets it outright.
    chmod(place.c_str(), 0777);
    EXPECT_EQ(platform::instance::runtime_folder("brelvantopc"), "");
    ASSERT_EQ(rmdir(place.c_str()), 0);

    const std::string elsewhere = tmp.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    // The target would pass the check by itself; the link is what makes it fail.
    ASSERT_EQ(symlink(elsewhere.c_str(), place.c_str()), 0);
    EXPECT_EQ(platform::instance::runtime_folder("brelvantopc"), "");
}

TEST(SingleInstance, ASecondInstanceInOneFolderAsksTheFirstToRaiseOnce) {
    temp_folder tmp;
    std::atomic<int> raises{0};
    single_instance first(tmp.path(), "app", [&raises] { ++raises; });
    ASSERT_EQ(first.result(), outcome::first);
    EXPECT_EQ(mode_of(first.lock_path()), 0600u);
    {
        // Both can live in one process because flock ties a lock to each separate open of the
        // file.
        single_instance second(tmp.path(), "app", [] { ADD_FAILURE() << "the second instance was raised"; });
        EXPECT_EQ(second.result(), outcome::second);
    }
    EXPECT_TRUE(zorv::testing::eventually([&raises] { return raises.load() == 1; }));
    usleep(100000);
    EXPECT_EQ(raises.load(), 1);

    // Another name has its own lock and socket in the same folder. The empty handler is allowed,
    // as serve tests it before the call.
    single_instance other_name(tmp.path(), "other", nullptr);
    EXPECT_EQ(other_name.result(), outcome::first);
}

TEST(SingleInstance, TheLockEndsWithTheFirstInstance) {
    temp_folder tmp;
    {
        single_instance first(tmp.path(), "app", nullptr);
        ASSERT_EQ(first.result(), outcome::first);
    }
    // The lock file is still there, so this shows that the lock decides and not the file.
    single_instance next(tmp.path(), "app", nullptr);
    EXPECT_EQ(next.result(), outcome::first);
}

TEST(SingleInstance, NoFolderOrAnUnusableNameIsUnavailable) {
    temp_folder tmp;
    EXPECT_EQ(single_instance("", "app", nullptr).result(), outcome::unavailable);
    // open creates the lock file but not a missing folder.
    EXPECT_EQ(single_instance(tmp.file("missing"), "app", nullptr).result(), outcome::unavailable);
    EXPECT_EQ(single_instance(tmp.path(), "a/b", nullptr).result(), outcome::unavailable);
    // Too long for a Unix socket address, which holds 108 bytes on Linux, though still a valid
    // folder name. The lock is taken first and given back when the socket cannot be set up.
    const std::string long_folder = tmp.path() + "/" + std::string(120, 'x');
    ASSERT_EQ(mkdir(long_folder.c_str(), 0700), 0);
    EXPECT_EQ(single_instance(long_folder, "app", nullptr).result(), outcome::unavailable);
}

class SingleInstanceProcesses : public ::testing::Test {
protected:
    std::vector<std::string> harness(const char* mode) const {
        return {INSTANCE_HARNESS, folder_.path(), "app", raise_log(), mode};
    }
    std::string raise_log() const { return folder_.file("raises.txt"); }
    // Starts a first instance that holds the lock and waits until it says so.
    std::unique_ptr<zorv::testing::background_process> start_first() const {
        auto first = std::make_unique<zorv::testing::background_process>(harness("hold"));
        EXPECT_TRUE(zorv::testing::eventually([&first] { return first->log() == "first\n"; })) << first->log();
        return first;
    }
    temp_folder folder_;
};

TEST_F(SingleInstanceProcesses, TheSecondEndsAndTheFirstGetsOneRaiseRequest) {
    auto first = start_first();
    std::string output;
    // The harness is told to hold, but as a second instance it returns before that matters.
    EXPECT_EQ(zorv::testing::run_program(harness("hold"), &output), 0);
    EXPECT_EQ(output, "second\n");
    EXPECT_TRUE(zorv::testing::eventually([this] { return read_text(raise_log()) == "raise\n"; }));
    usleep(100000);
    EXPECT_EQ(read_text(raise_log()), "raise\n");
    EXPECT_EQ(first->wait(std::chrono::milliseconds(0)), -1);  // still running
}

TEST_F(SingleInstanceProcesses, AKilledFirstLeavesNoLock) {
    auto first = start_first();
    // SIGKILL runs no destructor, so the socket file stays behind and the kernel drops the lock.
    // The next start has to remove the old socket before it can bind.
    ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
    EXPECT_EQ(first->wait(std::chrono::seconds(10)), 128 + SIGKILL);
    std::string output;
    EXPECT_EQ(zorv::testing::run_program(harness("once"), &output), 0);
    EXPECT_EQ(output, "first\n");
    // The new start became first and asked nobody to raise, so the log was not written.
    EXPECT_EQ(read_text(raise_log()), "");
}

}  // namespace
