#pragma once

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::diag {

inline constexpr std::uintmax_t rotation_threshold = 262144; // bytes of auth.log before it is moved aside
inline constexpr std::size_t max_event_length = 64;
inline constexpr std::size_t max_detail_bytes = 240;

// 1-64 characters of A-Z a-z 0-9 _ -
bool valid_event(std::string_view event) noexcept;
// At most 240 bytes; any text otherwise.
bool valid_detail(std::string_view detail) noexcept;

// "<seconds>\t<event>\t<detail>\n" with CR and LF in the detail turned into spaces, so one call
// is always one line; TAB is kept as sent.
std::string format_record(std::int64_t seconds, std::string_view event, std::string_view detail);

// The authentication diagnostics log: LOCALAPPDATA/Tolvane/logs/auth.log, with one older
// generation in auth.previous.log. Nothing is kept open between calls.
class AuthLog {
public:
    using BaseDirSource = std::function<std::optional<std::string>()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Defaults: the LOCALAPPDATA variable and the system clock.
    explicit AuthLog(BaseDirSource base_dir = {}, Clock clock = {});

    // Errors: "invalid_auth_diagnostic", "local_app_data_unavailable", "auth_log_unavailable".
    Result<void> append(std::string_view event, std::string_view detail);

    // Where the log goes for a base directory.
    static std::filesystem::path log_dir(const std::filesystem::path& base);

private:
    BaseDirSource base_dir_;
    Clock clock_;
};

} // namespace tolvane::diag
