#include "db/migrations.hpp"

namespace tolvane::db {

std::span<const sql::Migration> migrations() {
    return {};
}

} // namespace tolvane::db
