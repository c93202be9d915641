#pragma once

#include "bridge/sql/connection.hpp"
#include "common/json.hpp"

#include <optional>
#include <string_view>

namespace tolvane::sql {

enum class QueryMode {
    execute, // -> [rows affected, last insert row id]
    select,  // -> array of row objects keyed by column name, in result-column order
};

// Runs `query` on `connection` with `values` bound by position:
// - null (or a position beyond the values) -> NULL; string -> TEXT; number -> REAL (also integers,
//   however large); true/false/array/object -> TEXT holding the compact JSON text.
// - Placeholders "$n", "?n", ":n", "@n" take values[n-1]; a bare "?" takes the value of its SQLite
//   parameter index (the next number after the highest one so far). Named placeholders are refused.
// Columns are decoded by storage class: NULL -> null, INTEGER -> integer, REAL -> number,
// TEXT -> string, BLOB -> array of byte values.
// A single statement is prepared once and kept in the connection's statement cache. A text holding
// several statements runs them in order (each prepared just before it runs, none cached); execute
// sums their changes and select concatenates their rows.
Result<Json> run_query(Connection& connection, std::string_view query, const Json& values, QueryMode mode);

// A select answered only when it is cheap: a read-only statement already in the connection's
// cache that finishes within `max_steps` virtual-machine steps with rows of at most `max_bytes`
// (decoded). Anything else, and any failure, is declined (nullopt), to be run by run_query.
std::optional<Result<Json>> run_quick_select(Connection& connection, std::string_view query,
                                             const Json& values, int max_steps, std::size_t max_bytes);

// Binds `values` to `statement` as run_query does (exposed for tests and the benchmark).
Result<void> bind_values(sqlite3_stmt* statement, const Json& values);

// Decodes column `column` of the current row of `statement`.
Json decode_column(sqlite3_stmt* statement, int column);

// True when `text` holds nothing but whitespace, comments and semicolons.
bool is_blank_sql(std::string_view text);

} // namespace tolvane::sql
