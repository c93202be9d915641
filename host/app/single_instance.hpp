#pragma once

#include "app/main_thread.hpp"
#include "common/result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// Accepts hand-overs on a worker thread and passes each to the callback (on that thread). The
// launch is acknowledged only when the callback returns true; without the acknowledgement it
// tries again and may become the next instance. Connections from another user are dropped unread.
class Listener {
public:
    using Callback = std::function<bool(Handover)>;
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

// Hand-overs on their way from the listener's thread to the main thread. A hand-over counts as
// taken only once the running application has it; until the application runs, hand-overs wait
// here, and once it closes they are refused (the launch then becomes the next instance).
// Close the inbox before destroying a listener that offers to it, and destroy that listener
// before the inbox.
class HandoverInbox {
public:
    using Deliver = std::function<void(const Handover&)>;
    // A hand-over not delivered within `patience` is refused.
    explicit HandoverInbox(std::chrono::milliseconds patience = std::chrono::seconds(10));
    HandoverInbox(const HandoverInbox&) = delete;
    HandoverInbox& operator=(const HandoverInbox&) = delete;
    ~HandoverInbox() noexcept; // main thread; refuses what still waits

    // Listener thread: queues the hand-over and waits until it was delivered (true) or refused.
    bool offer(Handover handover);
    // Main thread: from now on hand-overs go to `deliver`, from the main loop; waiting ones first.
    void open(Deliver deliver);
    // Main thread: refuses waiting and later hand-overs.
    void close();

private:
    enum class State { waiting, delivering, delivered, refused };
    struct Entry {
        Handover handover;
        State state = State::waiting;
    };
    void deliver_waiting(); // main thread

    std::chrono::milliseconds patience_;
    std::mutex mutex_;
    std::condition_variable settled_;
    std::deque<std::shared_ptr<Entry>> waiting_;
    Deliver deliver_;
    bool closed_ = false;
    app::MainLoopExecutor main_;
};

enum class Role {
    handed_over,    // another instance took the arguments; exit with status 0
    first_instance, // we listen for later launches
    standalone,     // the rendezvous failed for another reason: run, but do not listen
    busy,           // another instance holds the data folder and took no hand-over: do not run
};

struct Startup {
    Role role;
    std::unique_ptr<Listener> listener; // set for first_instance
    UniqueFd data_lock;                 // held for the life of the process when we run
    std::string diagnostic;             // why we run standalone, or why we cannot run
};

struct Rendezvous {
    std::filesystem::path socket;    // empty when no private socket folder could be had
    std::filesystem::path lock_file; // in the data folder: whoever holds it owns the database
    uid_t trusted_uid;
    // How long a launch keeps trying while another instance starts or closes.
    std::chrono::milliseconds patience = std::chrono::seconds(20);
};

// Tries to hand `handover` to a running instance; otherwise claims the data folder's lock (an
// exclusive flock held for the life of the process, so that two instances never share one
// database), removes a stale socket and becomes the first instance, listening with `callback`.
// While another process holds the lock without taking the hand-over (it is starting, or closing
// and no longer listening), it waits and tries again, up to `patience`.
Startup start(const Rendezvous& rendezvous, const Handover& handover, Listener::Callback callback);

// The wire form of a hand-over (one JSON object) and its parser, which refuses anything else.
std::string encode(const Handover& handover);
Result<Handover> decode(std::string_view text);

} // namespace tolvane::instance
