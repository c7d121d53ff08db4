// A configuration in a temporary folder: the user folder, the program folder, and helpers to write
// and read Config.xml there.
#pragma once

#include "brelvantopc/core/config.h"
#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace config_testing {

inline const std::wstring default_server_url = L"http://service.invalid/brelvanto";
inline const std::wstring default_save_folder = L"/home/presenter/temp";

class ConfigFolder {
public:
    ConfigFolder()
        : user_folder(folder.file("config/brelvantopc")), program_folder(folder.file("program")) {
        std::filesystem::create_directories(program_folder);
    }

    ConfigLocations locations() const {
        return ConfigLocations{user_folder, program_folder, default_server_url, default_save_folder};
    }
    std::unique_ptr<CConfig> load() const { return std::make_unique<CConfig>(locations()); }

    std::string user_file() const { return user_folder + "/Config.xml"; }
    std::string key_file() const { return user_folder + "/protect.key"; }
    std::string program_file() const { return program_folder + "/Config.xml"; }

    // Writes a per-user Config.xml (making the folder as the program would).
    void write_user_file(const std::string& text) const {
        std::filesystem::create_directories(user_folder);
        ASSERT_TRUE(zorv::testing::write_file(user_file(), std::vector<uint8_t>(text.begin(), text.end())));
    }
    std::string read_user_file() const {
        std::vector<uint8_t> bytes = zorv::testing::read_file(user_file());
        return std::string(bytes.begin(), bytes.end());
    }

    zorv::testing::temp_folder folder;
    std::string user_folder;
    std::string program_folder;
};

}  // namespace config_testing
