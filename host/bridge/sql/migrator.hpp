#pragma once

#include "bridge/sql/connection.hpp"
#include "bridge/sql/migration.hpp"

#include <span>

namespace tolvane::sql {

// Applies the pending migrations of `migrations` on `connection`:
// 1. creates _schema_migrations if missing;
// 2. refuses a partly applied migration (a row with success = false), lowest version first;
// 3. checks that every applied version is still in the list and that no applied migration's SQL
//    changed (SHA-384 compared byte for byte) -- all before anything runs;
// 4. runs each pending migration in ascending version in its own transaction together with its
//    bookkeeping row (execution_time -1), then records the elapsed nanoseconds after the commit.
// A failing statement rolls back only its own migration; earlier ones of the same run stay applied.
// Errors use the exact migration error texts.
Result<void> apply_migrations(Connection& connection, std::span<const Migration> migrations);

// The bookkeeping table's definition.
inline constexpr std::string_view schema_migrations_ddl =
    R"sql(CREATE TABLE IF NOT EXISTS _schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))sql";

} // namespace tolvane::sql
