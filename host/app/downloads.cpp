/*
 * Works out where a download is saved: a file name reduced to one harmless-looking path component,
 * a target folder, and a path in it that no existing file has.
 */
#include "app/downloads.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <string>

namespace tolvane::downloads {

std::string safe_file_name(std::string_view suggested) {
    // Both slash kinds count as separators: "../../.bashrc" becomes ".bashrc" here and "bashrc"
    // once the leading dots go.
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
        suggested.remove_prefix(slash + 1);
    }
    std::string name;
    // Drops control characters; the unsigned cast keeps UTF-8 bytes of 0x80 and above, which a
    // signed char would make negative.
    for (char c : suggested) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            name += c;
        }
    }
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) {
        name.erase(name.begin()); // no hidden files, no "." or ".."
    }
    if (name.size() > 200) {
        name.resize(200);
    }
    return name.empty() ? std::string("download") : name;
}

std::filesystem::path folder(const std::filesystem::path& override_dir) {
    if (!override_dir.empty()) {
        return override_dir;
    }
    // GLib returns null when no download directory is configured.
    const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return xdg != nullptr ? std::filesystem::path(xdg)
                          : std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::filesystem::path unused_path(const std::filesystem::path& folder, std::string_view name) {
    std::filesystem::path candidate = folder / std::string(name);
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) {
        return candidate;
    }
    const std::filesystem::path original(name);
    const std::string stem = original.stem().string();
    const std::string ext = original.extension().string();
    // Numbers go before the last extension: with "report.pdf" taken, "report (1).pdf" is tried,
    // then "report (2).pdf".
    for (int n = 1;; ++n) {
        candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
        if (!std::filesystem::exists(candidate, ec)) {
            return candidate;
        }
    }
}

} // namespace tolvane::downloads
