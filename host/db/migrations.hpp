#pragma once

#include "bridge/sql/migration.hpp"

#include <span>
#include <string_view>

namespace tolvane::db {

inline constexpr std::string_view database_url = "sqlite:tolvane.db";

// The schema's migrations, versions 1..12 in order, their SQL embedded at build time from
// host/db/migrations/NNNN_*.sql. Shipped files must never change.
std::span<const sql::Migration> migrations();

} // namespace tolvane::db
