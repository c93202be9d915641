#include "app/single_instance.hpp"

#include "common/config.hpp"
#include "common/json.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvane::instance {
namespace {

constexpr std::size_t max_handover_bytes = 1024 * 1024;
constexpr int io_timeout_ms = 2000;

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

bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, io_timeout_ms);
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
Result<std::string> read_line(int fd, std::size_t limit) {
    std::string text;
    char buffer[4096];
    while (text.find('\n') == std::string::npos) {
        if (!wait_for(fd, POLLIN)) {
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
    write_all(client, "ok\n");
    callback_(std::move(*handover));
}

Startup start(const std::filesystem::path& path, const Handover& handover, Listener::Callback callback,
              uid_t trusted_uid) {
    auto addr = address(path);
    if (!addr) {
        return {Role::standalone, nullptr, addr.error()};
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = connect_to(*addr);
        if (connection.fd) {
            if (!write_all(connection.fd.get(), encode(handover))) {
                return {Role::standalone, nullptr, "hand-over could not be sent"};
            }
            auto answer = read_line(connection.fd.get(), 16);
            if (answer && *answer == "ok") {
                return {Role::handed_over, nullptr, {}};
            }
            return {Role::standalone, nullptr, "running instance did not acknowledge the hand-over"};
        }
        if (connection.error != ENOENT && connection.error != ECONNREFUSED) {
            return {Role::standalone, nullptr,
                    fmt::format("hand-over failed: {}", std::strerror(connection.error))};
        }
        // Nobody listens: a socket file left by a crash is removed. Only a socket is removed,
        // never a file of another kind that happens to have the name.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode) || st.st_uid != trusted_uid) {
                return {Role::standalone, nullptr, fmt::format("{} is not our socket", path.string())};
            }
            ::unlink(path.c_str());
        }
        UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!server) {
            return {Role::standalone, nullptr, std::strerror(errno)};
        }
        const mode_t old_mask = ::umask(077);
        const int bound = ::bind(server.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
        const int bind_error = errno;
        ::umask(old_mask);
        if (bound != 0) {
            if (bind_error == EADDRINUSE) {
                continue; // another launch won the race: hand over to it
            }
            return {Role::standalone, nullptr,
                    fmt::format("cannot bind {}: {}", path.string(), std::strerror(bind_error))};
        }
        if (::listen(server.get(), 8) != 0) {
            return {Role::standalone, nullptr, std::strerror(errno)};
        }
        return {Role::first_instance,
                std::make_unique<Listener>(std::move(server), path, trusted_uid, std::move(callback)),
                {}};
    }
    return {Role::standalone, nullptr, "could not claim the single-instance socket"};
}

} // namespace tolvane::instance
