/*
 * Chooses the directories for data, cache and downloads from the environment. The program's own
 * variables win and may be relative, while XDG variables and HOME count only when absolute.
 */
#include "common/paths.hpp"

#include "common/config.hpp"

#include <cstdlib>

namespace tolvane {
namespace {

// Returns an empty path for unset, empty and relative values alike, so callers need a single
// empty() test before using their fallback.
std::filesystem::path env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    std::filesystem::path path(value);
    // XDG variables holding relative paths are invalid and must be ignored.
    return path.is_absolute() ? path : std::filesystem::path{};
}

std::filesystem::path home() {
    if (auto h = env_path("HOME"); !h.empty()) {
        return h;
    }
    return "/tmp";
}

} // namespace

std::filesystem::path default_data_dir() {
    if (const char* dir = std::getenv("TOLVANE_DATA_DIR"); dir != nullptr && *dir != '\0') {
        // A relative value is resolved against the working directory at the time of the call.
        return std::filesystem::absolute(dir);
    }
    auto base = env_path("XDG_DATA_HOME");
    if (base.empty()) {
        base = home() / ".local" / "share";
    }
    return base / std::string(app_identifier);
}

std::filesystem::path download_dir_override() {
    if (const char* dir = std::getenv("TOLVANE_DOWNLOAD_DIR"); dir != nullptr && *dir != '\0') {
        return std::filesystem::absolute(dir);
    }
    // An empty path means that no override is set and the caller has to choose the folder.
    return {};
}

std::filesystem::path default_cache_dir() {
    auto base = env_path("XDG_CACHE_HOME");
    if (base.empty()) {
        base = home() / ".cache";
    }
    return base / std::string(app_identifier);
}

} // namespace tolvane
