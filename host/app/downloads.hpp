#pragma once

#include <filesystem>
#include <string_view>

namespace tolvane::downloads {

// A file name the page cannot use to leave the folder: the last path component of the
// suggestion, without control characters; "download" when nothing usable is left.
std::string safe_file_name(std::string_view suggested);

// The folder downloads are saved in: `override_dir` when set, else the user's download folder,
// else ~/Downloads.
std::filesystem::path folder(const std::filesystem::path& override_dir);

// `folder/name`, or the first of "stem (1).ext", "stem (2).ext", … that does not exist yet.
std::filesystem::path unused_path(const std::filesystem::path& folder, std::string_view name);

} // namespace tolvane::downloads
