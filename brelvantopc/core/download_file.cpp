/*
 * Downloads a PNG into memory and touches the disk only after status and content have been
 * checked. The bytes then go to a temporary file that is renamed over the target, so a reader of
 * the target sees the old file or the complete new one.
 */
#include "brelvantopc/core/download_file.h"

#include "brelvantopc/core/config_paths.h"
#include "brelvantopc/core/http_get.h"
#include "platform/text/wide_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool is_png(const std::string& body) {
    // The size test comes first, so that memcmp cannot read past a short body.
    return body.size() >= sizeof kPngSignature && std::memcmp(body.data(), kPngSignature, sizeof kPngSignature) == 0;
}

// A bare name gives "." and "/a.png" gives "/", where a plain cut at the slash would leave an
// empty string.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, so the loop goes on from `done`; a call
        // interrupted by a signal is repeated.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes `bytes` to a fresh file in the folder of `path`, then renames it to `path`.
bool replace_file(const std::string& path, const std::string& bytes) {
    const std::string folder = folder_of(path);
    if (!brelvantopc::MakePrivateFolder(folder)) {
        return false;
    }
    // The temporary file shares the target's folder because rename cannot cross file systems.
    // mkostemp replaces the X's in place, so `temporary` then holds the real name.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // fsync precedes the rename, so that a crash cannot leave the new name on unwritten data.
    const bool written = write_all(fd, bytes) && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    // close stands first in the condition, so the descriptor is closed even when writing failed.
    if (close(fd) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

platform::http::limits DownloadLimits() {
    platform::http::limits limits;
    limits.connect_ms = 2000;
    limits.idle_ms = 5000;
    limits.total_ms = 10000;
    limits.max_body = 1u << 20;
    return limits;
}

bool DownloadFile(const std::wstring& url, const std::wstring& path, const platform::http::limits& limits) {
    const std::string target = platform::narrow(path);
    // An empty path or one ending in '/' names no file.
    if (target.empty() || target.back() == '/') {
        return false;
    }
    platform::http::response response;
    if (HttpGet(platform::narrow(url), limits, response) != platform::http::outcome::ok ||
        response.status != 200 || !is_png(response.body)) {
        return false;
    }
    return replace_file(target, response.body);
}
