#pragma once

#include "bridge/sql_bridge.hpp"

#include <span>

namespace tolvane::db {

inline constexpr std::string_view database_url = "sqlite:tolvane.db";

// The schema's migrations, versions 1..N in order, their SQL embedded at build time.
std::span<const sql::Migration> migrations();

} // namespace tolvane::db
