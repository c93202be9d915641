#pragma once

#include <filesystem>

namespace tolvane {

// $TOLVANE_DATA_DIR, else $XDG_DATA_HOME/com.tolvane.desktop, else ~/.local/share/com.tolvane.desktop.
std::filesystem::path default_data_dir();

// $TOLVANE_DOWNLOAD_DIR, else the XDG download folder (resolved by the app), else ~/Downloads.
std::filesystem::path download_dir_override();

// $XDG_CACHE_HOME/com.tolvane.desktop, else ~/.cache/com.tolvane.desktop.
std::filesystem::path default_cache_dir();

} // namespace tolvane
