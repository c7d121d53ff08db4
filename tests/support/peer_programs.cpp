/*
 * Starts outside programs with posix_spawnp and collects what they print, then builds the ffprobe
 * and ffmpeg helpers on that one function. run_program turns an argument list into an exit status
 * plus captured text; ffprobe_json parses the standard output, while ffmpeg_decode_errors hands
 * back the standard error. read_file serves callers and also run_program, which picks up standard
 * error from a temporary file once the program has ended.
 */
#include "tests/support/peer_programs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace zorv::testing {

temp_folder::temp_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards. On failure
    // path_ stays empty, which is what ok() reports.
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

temp_folder::~temp_folder() {
    if (!path_.empty()) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
}

int run_program(const std::vector<std::string>& argv, std::string* output, std::string* errors) {
    int pipe_ends[2];
    if (argv.empty() || pipe(pipe_ends) != 0) {
        return -1;
    }
    // Standard error goes to a file, so that a full pipe can never stall the program.
    std::string error_path;
    int error_fd = -1;
    if (errors != nullptr) {
        error_path = (std::filesystem::temp_directory_path() / "zorv-stderr-XXXXXX").string();
        error_fd = mkstemp(error_path.data());
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Actions run in the order added, so the write end must be duplicated onto standard output
    // before it is closed here.
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
    }

    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its own write end first; while it stayed open, the read loop below would
    // never see end of file.
    close(pipe_ends[1]);
    std::string text;
    if (spawned == 0) {
        char chunk[4096];
        for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    close(pipe_ends[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a program with more output than the pipe holds
    // would otherwise block forever.
    const bool waited = spawned == 0 && waitpid(pid, &status, 0) == pid;
    if (error_fd >= 0) {
        close(error_fd);
        // This runs before the failure return, so the temporary file goes even when the spawn
        // failed.
        const std::vector<uint8_t> error_bytes = read_file(error_path);
        errors->assign(error_bytes.begin(), error_bytes.end());
        unlink(error_path.c_str());
    }
    if (!waited) {
        return -1;
    }
    if (output != nullptr) {
        *output = std::move(text);
    }
    // A program ended by a signal has no exit status and gives -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, just like an empty file.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

Json::Value ffprobe_json(const std::vector<std::string>& arguments, const std::string& file) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), {"-of", "json", file});
    std::string text;
    if (run_program(argv, &text) != 0) {
        return Json::Value();
    }
    Json::Value root;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        return Json::Value();
    }
    return root;
}

std::string ffmpeg_decode_errors(const std::string& path) {
    std::string errors;
    const int status =
        run_program({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, nullptr, &errors);
    if (status != 0) {
        return "ffmpeg exited with " + std::to_string(status) + ": " + errors;
    }
    return errors;
}

}  // namespace zorv::testing
