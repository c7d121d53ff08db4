/*
 * Reads a configuration file whole within a size limit, and replaces one by writing a temporary
 * file and renaming it into place. Readers of the path therefore find either the old content or
 * the new.
 */
#include "brelvantopc/core/config_file.h"

#include "platform/file/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brelvantopc {

namespace {

constexpr off_t largest_config_file = 16 << 20;

// "/home/u/Config.xml" gives "/home/u", "/Config.xml" gives "/", and a bare "Config.xml" gives
// ".".
std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool sync_folder(const std::string& folder) {
    platform::file_descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace

bool ConfigFileExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool ReadConfigFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer; the regular-file check
    // below then turns it away.
    platform::file_descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > largest_config_file) {
        return false;
    }
    char block[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        bytes.append(block, static_cast<std::size_t>(got));
        // The file can grow after fstat, so the limit is checked again on what was really read.
        if (bytes.size() > static_cast<std::size_t>(largest_config_file)) return false;
    }
}

bool ReplaceConfigFile(const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".XXXXXX";
    // mkostemp replaces the X's inside `temporary`, which then holds the real name for the rename
    // or unlink.
    platform::file_descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    // The data must be synced and closed without error before the rename, or a crash could leave
    // the new name on incomplete content.
    bool written = ::fchmod(fd.get(), 0600) == 0 && platform::write_all(fd.get(), bytes.data(), bytes.size()) &&
                   ::fsync(fd.get()) == 0 && fd.close();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is done; a failed folder sync only leaves it to the system to make it lasting.
    sync_folder(folder_of(path));
    return true;
}

}  // namespace brelvantopc
