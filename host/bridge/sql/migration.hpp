#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane::sql {

// One forward-only ("up") migration. `sql` is the exact text whose SHA-384 is its checksum.
struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
};

} // namespace tolvane::sql
