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

// Where the log goes.
struct LogPlace {
    std::filesystem::path dir;        // the folder of auth.log
    std::filesystem::path state_home; // the XDG state folder it lies in, or empty
};

// LOCALAPPDATA/Tolvane/logs when that variable is set and not empty; otherwise
// $XDG_STATE_HOME/com.tolvane.desktop/logs, with ~/.local/state for an unset or relative
// XDG_STATE_HOME; nothing when HOME is needed and not an absolute path either.
std::optional<LogPlace> log_place(const char* localappdata, const char* xdg_state_home, const char* home);

// The authentication diagnostics log: auth.log, with one older generation in
// auth.previous.log. Nothing is kept open between calls.
class AuthLog {
public:
    using PlaceSource = std::function<std::optional<LogPlace>()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Defaults: log_place() over the environment, and the system clock.
    explicit AuthLog(PlaceSource place = {}, Clock clock = {});

    // Errors: "invalid_auth_diagnostic", "local_app_data_unavailable" (no place for the log),
    // "auth_log_unavailable".
    Result<void> append(std::string_view event, std::string_view detail);

private:
    PlaceSource place_;
    Clock clock_;
};

} // namespace tolvane::diag
