/*
 * Checks opening by putting a fake xdg-open script first on PATH and reading back the arguments it
 * recorded, then checks the composition flag. The opener runs in the background, so the tests wait
 * for its record instead of expecting it on return.
 */
#include "platform/shell/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

namespace {

using zorv::testing::temp_folder;

// A stand-in xdg-open first on PATH that writes its argument count and arguments, one a line.
class recording_xdg_open {
public:
    recording_xdg_open() : old_path_(getenv("PATH") != nullptr ? getenv("PATH") : "") {
        // The script writes to a temporary name and then renames it, so a record that can be read
        // is complete.
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + folder_.file("record.tmp") +
                                   "\"\nmv \"" + folder_.file("record.tmp") + "\" \"" + record() + "\"\n";
        zorv::testing::write_file(folder_.file("xdg-open"), std::vector<uint8_t>(script.begin(), script.end()));
        chmod(folder_.file("xdg-open").c_str(), 0700);
        // The old PATH stays behind the folder because the script itself still needs to find mv.
        setenv("PATH", (folder_.path() + ":" + old_path_).c_str(), 1);
    }
    ~recording_xdg_open() { setenv("PATH", old_path_.c_str(), 1); }

    std::string record() const { return folder_.file("record"); }
    // What the stand-in was given, once it has written it.
    std::string arguments() const {
        zorv::testing::eventually([&] { return !zorv::testing::read_file(record()).empty(); });
        const std::vector<uint8_t> bytes = zorv::testing::read_file(record());
        return std::string(bytes.begin(), bytes.end());
    }

private:
    temp_folder folder_;
    std::string old_path_;
};

TEST(ShellOpen, XdgOpenGetsTheTargetAsItsOneArgument) {
    // Spaces, quotes, `$(...)`, `&` and a leading dash would be split, expanded or lost if a shell
    // parsed the target.
    const std::string targets[] = {
        "/tmp/a folder/it's; $(touch pwned) `x` *.flv",
        "https://example.com/live?room=1&user=2",
        "-not-an-option",
        "直播/录像.flv",
    };
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        // A new object per target means a new folder, so an earlier record cannot satisfy the
        // wait.
        recording_xdg_open xdg_open;
        ASSERT_TRUE(platform::shell::open_with_desktop(target));
        EXPECT_EQ(xdg_open.arguments(), "1\n" + target + "\n");
    }
}

TEST(ShellOpen, RefusesAnEmptyTargetAndAMissingXdgOpen) {
    EXPECT_FALSE(platform::shell::open_with_desktop(""));
    temp_folder empty;
    const std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // With only an empty folder on PATH the spawn finds no program. The old value is put back
    // afterwards for later tests.
    setenv("PATH", empty.path().c_str(), 1);
    EXPECT_FALSE(platform::shell::open_with_desktop("/tmp"));
    setenv("PATH", old_path.c_str(), 1);
}

TEST(Dwm, CompositionCallsRecordTheirFlag) {
    // Holds only while nothing earlier in the process has set the flag, as it is never reset.
    EXPECT_FALSE(platform::shell::dwm_composition_flag().has_value());
    EXPECT_EQ(platform::shell::dwm_enable_composition(platform::shell::dwm_ec_disable_composition), 0);
    EXPECT_EQ(platform::shell::dwm_composition_flag(), platform::shell::dwm_ec_disable_composition);
    EXPECT_EQ(platform::shell::dwm_enable_composition(platform::shell::dwm_ec_enable_composition), 0);
    EXPECT_EQ(platform::shell::dwm_composition_flag(), platform::shell::dwm_ec_enable_composition);
}

}  // namespace
