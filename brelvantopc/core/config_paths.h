// Where the program keeps one user's files: the XDG base folders, and private folders for them.
#pragma once

#include <string>

namespace brelvantopc {

// The home folder: $HOME when it is an absolute path, else the user's entry in the password
// database; empty when neither gives one.
std::string HomeFolder();

// $XDG_CONFIG_HOME/brelvantopc, or <home>/.config/brelvantopc when the variable is unset, empty or
// not absolute. Config.xml and the sealing key live here.
std::string UserConfigFolder();

// $XDG_CACHE_HOME/brelvantopc, or <home>/.cache/brelvantopc likewise. The portrait lives here.
std::string UserCacheFolder();

// The portrait picture of the logged-on account: UserCacheFolder() + "/portrait.png".
std::string PortraitPath();

// Makes `folder` with its missing parents (mode 0700 each) and checks that it is a folder of the
// user's own, not a link, taking group and other access away from it. False when it cannot be made
// so; errno tells why.
bool MakePrivateFolder(const std::string& folder);

}  // namespace brelvantopc
