/*
 * Works out the user's folders from the environment, with the password database as the last source
 * for the home folder, and makes such a folder private. An empty string means that no location was
 * found, and it passes up through the functions that build on it.
 */
#include "brelvantopc/core/config_paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace brelvantopc {

namespace {

constexpr const char* program_folder_name = "brelvantopc";

bool is_absolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string password_database_home() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 for no fixed limit; 16384 bytes are used then.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        !is_absolute(found->pw_dir)) {
        return {};
    }
    // pw_dir points into the local buffer, so the returned string has to be a copy.
    return found->pw_dir;
}

// The XDG base folder named by `variable`, or <home>/<fallback>, with the program's folder below it.
std::string xdg_program_folder(const char* variable, const char* fallback) {
    const char* base = std::getenv(variable);
    if (is_absolute(base)) return std::string(base) + "/" + program_folder_name;
    std::string home = HomeFolder();
    if (home.empty()) return {};
    return home + "/" + fallback + "/" + program_folder_name;
}

bool make_folder(const std::string& path) {
    // EEXIST also covers a plain file of that name; MakePrivateFolder's later mkdir or its
    // O_DIRECTORY open fails on that.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    return false;
}

}  // namespace

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (is_absolute(home)) return home;
    return password_database_home();
}

std::string UserConfigFolder() { return xdg_program_folder("XDG_CONFIG_HOME", ".config"); }

std::string UserCacheFolder() { return xdg_program_folder("XDG_CACHE_HOME", ".cache"); }

std::string PortraitPath() {
    std::string folder = UserCacheFolder();
    return folder.empty() ? std::string() : folder + "/portrait.png";
}

bool MakePrivateFolder(const std::string& folder) {
    if (!is_absolute(folder.c_str())) {
        errno = EINVAL;
        return false;
    }
    // The search starts after the root slash: for "/home/u/.config" the loop makes "/home" and
    // "/home/u", and the full path follows below.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        if (!make_folder(folder.substr(0, slash))) return false;
    }
    if (!make_folder(folder)) return false;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (ok && info.st_uid != ::geteuid()) {
        errno = EPERM;
        ok = false;
    }
    // The mask includes the set-id and sticky bits, so 0755 and 02700 are both brought to 0700.
    if (ok && (info.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
    // close may change errno, which the caller reads for the reason of a failure.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

}  // namespace brelvantopc
