#include "app/single_instance.hpp"

#include "common/config.hpp"
#include "common/json.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tolvane::instance {
namespace {

constexpr std::size_t max_handover_bytes = 1024 * 1024;
constexpr int io_timeout_ms = 2000;
// The running instance answers once its main loop has taken the hand-over, which during its
// own start-up can take a while (HandoverInbox's patience is shorter).
constexpr int answer_timeout_ms = 15000;
constexpr auto retry_interval = std::chrono::milliseconds(50);

std::string socket_file_name() {
    std::string name(app_identifier);
    for (auto& c : name) {
        if (c == '.' || c == '-') {
            c = '_';
        }
    }
    return name + "_si.sock";
}

// A folder only `uid` can enter: ours, a real directory, no group or other permissions.
bool private_dir(const std::filesystem::path& dir, uid_t uid) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 077) == 0;
}

Result<sockaddr_un> address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto& native = path.native();
    if (native.size() >= sizeof(addr.sun_path)) {
        return fail(fmt::format("socket path too long: {}", native));
    }
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
    return addr;
}

bool wait_for(int fd, short events, int timeout_ms = io_timeout_ms) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & events) != 0;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT)) {
            return false;
        }
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until a newline, end of stream or the size limit.
Result<std::string> read_line(int fd, std::size_t limit, int timeout_ms = io_timeout_ms) {
    std::string text;
    char buffer[4096];
    while (text.find('\n') == std::string::npos) {
        if (!wait_for(fd, POLLIN, timeout_ms)) {
            return fail("timed out");
        }
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) {
            return fail("message too large");
        }
    }
    return text.substr(0, text.find('\n'));
}

struct Connect {
    UniqueFd fd;
    int error = 0;
};

Connect connect_to(const sockaddr_un& addr) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return {{}, errno};
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return {{}, errno};
    }
    return {std::move(fd), 0};
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<std::filesystem::path> socket_path() {
    const uid_t uid = ::getuid();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        if (private_dir(runtime, uid)) {
            return std::filesystem::path(runtime) / socket_file_name();
        }
    }
    const std::filesystem::path dir = fmt::format("/tmp/{}-{}", app_identifier, uid);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    }
    // Someone else may have created the folder first: never trust one that is not ours alone.
    if (!private_dir(dir, uid)) {
        return fail(fmt::format("{} is not a private folder of this user", dir.string()));
    }
    return dir / socket_file_name();
}

std::string encode(const Handover& handover) {
    Json message = {{"args", handover.args}, {"cwd", handover.cwd}};
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<Handover> decode(std::string_view text) {
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return fail("hand-over is not a JSON object");
    }
    Handover handover;
    auto args = message.find("args");
    auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) {
        return fail("hand-over lacks args or cwd");
    }
    for (const auto& arg : *args) {
        if (!arg.is_string()) {
            return fail("hand-over argument is not a string");
        }
        handover.args.push_back(arg.get<std::string>());
    }
    handover.cwd = cwd->get<std::string>();
    return handover;
}

Listener::Listener(UniqueFd socket, std::filesystem::path path, uid_t trusted_uid, Callback callback)
    : socket_(std::move(socket)), path_(std::move(path)), trusted_uid_(trusted_uid),
      callback_(std::move(callback)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        bound_inode_ = st.st_ino;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        wake_read_ = UniqueFd(fds[0]);
        wake_write_ = UniqueFd(fds[1]);
    }
    thread_ = std::jthread([this] { run(); });
}

Listener::~Listener() noexcept {
    if (wake_write_) {
        (void)!::write(wake_write_.get(), "x", 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // Remove the socket file only if it is still the one we bound.
    struct stat on_disk {};
    if (::lstat(path_.c_str(), &on_disk) == 0 && S_ISSOCK(on_disk.st_mode) &&
        on_disk.st_ino == bound_inode_) {
        ::unlink(path_.c_str());
    }
}

void Listener::run() {
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        int rc = ::poll(fds, wake_read_ ? 2 : 1, -1);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (wake_read_ && (fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) {
            serve(client.get());
        }
    }
}

void Listener::serve(int client) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != trusted_uid_) {
        ++refused_;
        return;
    }
    auto line = read_line(client, max_handover_bytes);
    if (!line) {
        return;
    }
    auto handover = decode(*line);
    if (!handover) {
        return;
    }
    // Acknowledged only once the running application has the arguments: a launch told "ok"
    // exits, so a hand-over that is then dropped would be lost.
    if (callback_(std::move(*handover))) {
        write_all(client, "ok\n");
    }
}

HandoverInbox::HandoverInbox(std::chrono::milliseconds patience) : patience_(patience) {}

HandoverInbox::~HandoverInbox() noexcept {
    close();
}

bool HandoverInbox::offer(Handover handover) {
    auto entry = std::make_shared<Entry>(Entry{std::move(handover)});
    std::unique_lock lock(mutex_);
    if (closed_) {
        return false;
    }
    waiting_.push_back(entry);
    main_.post([this] { deliver_waiting(); });
    const auto settled = [&] { return entry->state == State::delivered || entry->state == State::refused; };
    if (!settled_.wait_for(lock, patience_, settled)) {
        if (entry->state == State::waiting) {
            entry->state = State::refused; // the main thread skips it
        } else {
            settled_.wait(lock, settled); // being delivered right now: a moment more
        }
    }
    return entry->state == State::delivered;
}

void HandoverInbox::open(Deliver deliver) {
    TOLVANE_ASSERT_MAIN_THREAD("HandoverInbox::open");
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        deliver_ = std::move(deliver);
    }
    main_.post([this] { deliver_waiting(); });
}

void HandoverInbox::close() {
    TOLVANE_ASSERT_MAIN_THREAD("HandoverInbox::close");
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        deliver_ = nullptr;
        for (auto& entry : waiting_) {
            if (entry->state == State::waiting) {
                entry->state = State::refused;
            }
        }
        waiting_.clear();
    }
    settled_.notify_all();
}

void HandoverInbox::deliver_waiting() {
    TOLVANE_ASSERT_MAIN_THREAD("hand-over delivery");
    for (;;) {
        std::shared_ptr<Entry> entry;
        Deliver deliver;
        {
            std::lock_guard lock(mutex_);
            if (!deliver_ || waiting_.empty()) {
                return; // not running yet (they stay queued), or nothing left
            }
            entry = std::move(waiting_.front());
            waiting_.pop_front();
            if (entry->state != State::waiting) {
                continue; // its launch gave up waiting
            }
            entry->state = State::delivering;
            deliver = deliver_;
        }
        deliver(entry->handover);
        {
            std::lock_guard lock(mutex_);
            entry->state = State::delivered;
        }
        settled_.notify_all();
    }
}

namespace {

enum class LockState { held, busy, failed };

struct DataLock {
    LockState state;
    UniqueFd fd;
    std::string error;
};

// An exclusive lock on the data folder's lock file, held for as long as `fd` stays open. The
// descriptor is close-on-exec, so helper processes (web view, browser) never keep it.
DataLock lock_data_folder(const std::filesystem::path& lock_file) {
    std::error_code ec;
    std::filesystem::create_directories(lock_file.parent_path(), ec);
    UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return {LockState::failed,
                {},
                fmt::format("cannot open {}: {}", lock_file.string(), std::strerror(errno))};
    }
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        return {LockState::held, std::move(fd), {}};
    }
    if (errno == EWOULDBLOCK) {
        return {LockState::busy, {}, {}};
    }
    return {
        LockState::failed, {}, fmt::format("cannot lock {}: {}", lock_file.string(), std::strerror(errno))};
}

enum class Handed { yes, nobody, no_answer, failed };

// Sends the hand-over to whoever listens at `addr`.
Handed hand_over(const sockaddr_un& addr, const Handover& handover, std::string& diagnostic) {
    auto connection = connect_to(addr);
    if (!connection.fd) {
        if (connection.error == ENOENT || connection.error == ECONNREFUSED) {
            return Handed::nobody;
        }
        diagnostic = fmt::format("hand-over failed: {}", std::strerror(connection.error));
        return Handed::failed;
    }
    if (!write_all(connection.fd.get(), encode(handover))) {
        return Handed::no_answer;
    }
    auto answer = read_line(connection.fd.get(), 16, answer_timeout_ms);
    return answer && *answer == "ok" ? Handed::yes : Handed::no_answer;
}

// Binds and listens at `path`, replacing a socket file that nobody listens on. Called with the
// data folder's lock held; a second lock next to the socket keeps launches on other data
// folders from removing each other's fresh socket.
Startup listen_at(const std::filesystem::path& path, const sockaddr_un& addr, uid_t trusted_uid,
                  Listener::Callback& callback, bool& retry) {
    retry = false;
    const auto guard_path = std::filesystem::path(path.native() + ".lock");
    UniqueFd guard(::open(guard_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (guard) {
        while (::flock(guard.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    auto probe = connect_to(addr);
    if (probe.fd) {
        retry = true; // someone listens after all: hand over to it
        return {Role::standalone, nullptr, {}, {}};
    }
    // Nobody listens: a socket file left by a crash is removed. Only a socket is removed, never a
    // file of another kind that happens to have the name.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != trusted_uid) {
            return {Role::standalone, nullptr, {}, fmt::format("{} is not our socket", path.string())};
        }
        ::unlink(path.c_str());
    }
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server) {
        return {Role::standalone, nullptr, {}, std::strerror(errno)};
    }
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(server.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0) {
        return {Role::standalone,
                nullptr,
                {},
                fmt::format("cannot bind {}: {}", path.string(), std::strerror(bind_error))};
    }
    if (::listen(server.get(), 8) != 0) {
        return {Role::standalone, nullptr, {}, std::strerror(errno)};
    }
    return {Role::first_instance,
            std::make_unique<Listener>(std::move(server), path, trusted_uid, std::move(callback)),
            {},
            {}};
}

} // namespace

Startup start(const Rendezvous& rendezvous, const Handover& handover, Listener::Callback callback) {
    std::optional<sockaddr_un> addr;
    std::string diagnostic;
    if (!rendezvous.socket.empty()) {
        if (auto a = address(rendezvous.socket); a) {
            addr = *a;
        } else {
            diagnostic = a.error();
        }
    } else {
        diagnostic = "no private folder for the single-instance socket";
    }
    const auto deadline = std::chrono::steady_clock::now() + rendezvous.patience;
    for (;;) {
        if (addr) {
            switch (hand_over(*addr, handover, diagnostic)) {
            case Handed::yes:
                return {Role::handed_over, nullptr, {}, {}};
            case Handed::failed:
                addr.reset(); // the socket cannot be used: run without listening
                break;
            case Handed::nobody:
            case Handed::no_answer: // starting or closing: the lock decides
                break;
            }
        }
        auto lock = lock_data_folder(rendezvous.lock_file);
        if (lock.state == LockState::failed) {
            // No lock can be had here at all (a file system without locks): run as before.
            return {Role::standalone, nullptr, {}, lock.error};
        }
        if (lock.state == LockState::held) {
            if (!addr) {
                return {Role::standalone, nullptr, std::move(lock.fd), diagnostic};
            }
            bool retry = false;
            auto claimed = listen_at(rendezvous.socket, *addr, rendezvous.trusted_uid, callback, retry);
            if (!retry) {
                claimed.data_lock = std::move(lock.fd);
                return claimed;
            }
            // Another instance on another data folder listens there: hand over to it.
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return {Role::busy, nullptr, {}, "another instance is using the data folder"};
        }
        std::this_thread::sleep_for(retry_interval);
    }
}

} // namespace tolvane::instance
