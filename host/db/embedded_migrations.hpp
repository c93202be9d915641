#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvane::db::embedded {

// One migration file as it was at build time.
struct File {
    std::int64_t version;       // from the NNNN_ prefix of the file name
    const char* name;           // the file name, e.g. "0001_local_workspace_foundation.sql"
    const unsigned char* bytes; // the exact file bytes (followed by a zero that is not part of them)
    std::size_t size;

    [[nodiscard]] std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(bytes), size};
    }
};

// Every file of host/db/migrations, in ascending version (generated at build time).
std::span<const File> files();

} // namespace tolvane::db::embedded
