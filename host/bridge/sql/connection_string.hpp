#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace tolvane::sql {

// The database file name named by a connection string, or the error the UI layer sees.
//
// The only accepted form is "sqlite:" followed by a plain file name, which always lands directly in
// the data folder. Refused, so that nothing the UI layer sends can reach another file:
// - any other scheme (the part before the first ':') -> "invalid connection url: " + url
// - an empty name, a name longer than 255 bytes, control characters (NUL included)
// - '/' or '\' anywhere (absolute paths, sub-folders, "sqlite://..."), and the names "." and ".."
// - ':', '?' and '#' (":memory:", "file:" URIs, "?mode=..." query parameters)
// - names ending in "-wal", "-shm" or "-journal" (SQLite's own companion files of another database)
// Those refusals read "invalid connection url: " + url + ": " + the reason.
// Symbolic links are not followed when the file is opened (SQLITE_OPEN_NOFOLLOW).
Result<std::string> database_file_name(std::string_view url);

} // namespace tolvane::sql
