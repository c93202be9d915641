#pragma once

#include "common/result.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::instance {

// What a second launch hands to the running instance.
struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() noexcept;
    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The rendezvous socket: "com_tolvane_desktop_si.sock" in $XDG_RUNTIME_DIR when that folder is
// ours alone, else in a 0700 folder /tmp/com.tolvane.desktop-<uid> that this function creates
// or verifies (owned by us, not a link, no access for others).
Result<std::filesystem::path> socket_path();

// Accepts hand-overs on a worker thread and passes each to the callback (on that thread).
// Connections from another user are dropped unread.
class Listener {
public:
    using Callback = std::function<void(Handover)>;
    Listener(UniqueFd socket, std::filesystem::path path, uid_t trusted_uid, Callback callback);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() noexcept; // stops accepting and removes the socket file

    [[nodiscard]] std::size_t refused_peers() const { return refused_.load(); }

private:
    void run();
    void serve(int client);

    UniqueFd socket_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::filesystem::path path_;
    uid_t trusted_uid_;
    ino_t bound_inode_ = 0;
    Callback callback_;
    std::atomic<std::size_t> refused_{0};
    std::jthread thread_;
};

enum class Role {
    handed_over,    // another instance took the arguments; exit with status 0
    first_instance, // we listen for later launches
    standalone,     // hand-over failed for another reason: run, but do not listen
};

struct Startup {
    Role role;
    std::unique_ptr<Listener> listener; // set for first_instance
    std::string diagnostic;             // why we run standalone
};

// Tries to hand `handover` to a running instance at `path`; otherwise removes a stale socket and
// becomes the first instance, listening with `callback`.
Startup start(const std::filesystem::path& path, const Handover& handover, Listener::Callback callback,
              uid_t trusted_uid);

// The wire form of a hand-over (one JSON object) and its parser, which refuses anything else.
std::string encode(const Handover& handover);
Result<Handover> decode(std::string_view text);

} // namespace tolvane::instance
