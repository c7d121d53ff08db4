// One running instance per user: a lock on a file in the user's runtime folder, held for the life
// of the process (the kernel drops it when the process ends, however it ends), and a Unix socket
// beside it on which a later start asks the running one to raise its window.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::instance {

// $XDG_RUNTIME_DIR when it is set, not empty, and a folder of the user's own with no access for
// group or others; otherwise (unset or empty) $TMPDIR or /tmp followed by "/<app>-<uid>", made 0700
// when missing and checked the same way. Empty when no such folder can be had.
std::string runtime_folder(const std::string& app);

enum class outcome {
    first,       // this process holds the lock and listens for raise requests
    second,      // another process holds it; it was asked to raise (when it listens)
    unavailable, // no runtime folder, or the lock or socket could not be set up
};

// The lock "<folder>/<name>.lock" and the socket "<folder>/<name>.sock". Not copyable.
class single_instance {
public:
    // Called on the listening thread once per raise request a later start sent.
    using raise_handler = std::function<void()>;

    // Takes the lock in `folder`. The first instance starts listening and calls `on_raise` for each
    // request; a second sends one raise request to the first and holds nothing.
    single_instance(const std::string& folder, const std::string& name, raise_handler on_raise);
    // Stops listening, removes the socket and drops the lock (the lock file stays).
    ~single_instance();
    single_instance(const single_instance&) = delete;
    single_instance& operator=(const single_instance&) = delete;

    outcome result() const { return result_; }
    std::string lock_path() const;
    std::string socket_path() const;

private:
    void take_lock();
    bool listen_for_raises();
    void serve();
    void send_raise() const;

    std::string folder_;
    std::string name_;
    raise_handler on_raise_;
    outcome result_ = outcome::unavailable;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // eventfd that ends the listening thread
    std::thread listener_;
};

}  // namespace platform::instance
