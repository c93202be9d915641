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

std::optional<std::string> environment_base_dir() {
    const char* value = std::getenv("LOCALAPPDATA");
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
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

AuthLog::AuthLog(BaseDirSource base_dir, Clock clock)
    : base_dir_(base_dir ? std::move(base_dir) : BaseDirSource(environment_base_dir)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::filesystem::path AuthLog::log_dir(const std::filesystem::path& base) {
    return base / "Tolvane" / "logs";
}

Result<void> AuthLog::append(std::string_view event, std::string_view detail) {
    if (!valid_event(event) || !valid_detail(detail)) {
        return fail("invalid_auth_diagnostic");
    }
    const auto base = base_dir_();
    // An empty variable would put the log under whatever the working directory happens to be.
    if (!base || base->empty()) {
        return fail("local_app_data_unavailable");
    }
    const auto dir = log_dir(*base);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec); // rwxrwxrwx less the umask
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
