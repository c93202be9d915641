#include "diag/auth_log.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::diag {
namespace {

constexpr std::string_view unavailable = "auth_log_unavailable";

bool is_event_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Owns one POSIX file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Closes now so a failing close (a deferred write error) can be reported.
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<LogPlace> environment_place() {
    return log_place(std::getenv("LOCALAPPDATA"), std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

std::filesystem::path absolute_or_empty(const char* value) {
    if (value == nullptr) {
        return {};
    }
    std::filesystem::path path(value);
    return path.is_absolute() ? path : std::filesystem::path{};
}

} // namespace

bool valid_event(std::string_view event) noexcept {
    if (event.empty() || event.size() > max_event_length) {
        return false;
    }
    for (char c : event) {
        if (!is_event_char(c)) {
            return false;
        }
    }
    return true;
}

bool valid_detail(std::string_view detail) noexcept {
    return detail.size() <= max_detail_bytes;
}

std::string format_record(std::int64_t seconds, std::string_view event, std::string_view detail) {
    std::string line = fmt::format("{}\t{}\t{}\n", seconds, event, detail);
    // Only the detail can hold CR or LF (the event's characters are checked); the final LF stays.
    const std::size_t detail_start = line.size() - 1 - detail.size();
    for (std::size_t i = detail_start; i + 1 < line.size(); ++i) {
        if (line[i] == '\r' || line[i] == '\n') {
            line[i] = ' ';
        }
    }
    return line;
}

std::optional<LogPlace> log_place(const char* localappdata, const char* xdg_state_home, const char* home) {
    // An empty LOCALAPPDATA would put the log under whatever the working directory happens to be.
    if (localappdata != nullptr && *localappdata != '\0') {
        return LogPlace{std::filesystem::path(localappdata) / "Tolvane" / "logs", {}};
    }
    // The XDG rules: a relative XDG_STATE_HOME is invalid and ignored.
    auto state_home = absolute_or_empty(xdg_state_home);
    if (state_home.empty()) {
        const auto home_dir = absolute_or_empty(home);
        if (home_dir.empty()) {
            return std::nullopt;
        }
        state_home = home_dir / ".local" / "state";
    }
    return LogPlace{state_home / "com.tolvane.desktop" / "logs", state_home};
}

AuthLog::AuthLog(PlaceSource place, Clock clock)
    : place_(place ? std::move(place) : PlaceSource(environment_place)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

Result<void> AuthLog::append(std::string_view event, std::string_view detail) {
    if (!valid_event(event) || !valid_detail(detail)) {
        return fail("invalid_auth_diagnostic");
    }
    const auto place = place_();
    if (!place || place->dir.empty()) {
        return fail("local_app_data_unavailable");
    }
    const auto& dir = place->dir;
    std::error_code ec;
    // A missing XDG state folder is created for this user alone, as the XDG rules ask; the
    // folders below it get rwxrwxrwx less the umask.
    if (!place->state_home.empty() && !std::filesystem::exists(place->state_home, ec)) {
        std::filesystem::create_directories(place->state_home.parent_path(), ec);
        (void)::mkdir(place->state_home.c_str(), 0700);
    }
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        return fail(std::string(unavailable));
    }
    const auto current = dir / "auth.log";
    const auto previous = dir / "auth.previous.log";

    // lstat: a symbolic link is never taken for the log (and the open below refuses it).
    struct stat info {};
    if (::lstat(current.c_str(), &info) == 0 &&
        static_cast<std::uintmax_t>(info.st_size) >= rotation_threshold) {
        (void)::unlink(previous.c_str());
        if (::rename(current.c_str(), previous.c_str()) != 0) {
            return fail(std::string(unavailable));
        }
    }

    const auto now = clock_();
    if (now < std::chrono::system_clock::time_point{}) {
        return fail(std::string(unavailable));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::string line = format_record(seconds, event, detail);

    // O_NOFOLLOW: a link planted at auth.log must not redirect appends into another file.
    FileDescriptor file(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                               0666)); // rw-rw-rw- less the umask
    if (file.get() < 0 || !write_all(file.get(), line) || !file.close()) {
        return fail(std::string(unavailable));
    }
    return {};
}

} // namespace tolvane::diag
