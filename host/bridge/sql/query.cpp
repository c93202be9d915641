#include "bridge/sql/query.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::sql {

namespace {

// Resets and clears a statement when its use ends, so a cached statement never keeps a binding (or
// a pointer into a value that no longer exists) into its next use.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement) noexcept : statement_(statement) {}
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    ~StatementUse() noexcept {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

private:
    sqlite3_stmt* statement_;
};

// The value number a placeholder takes (1-based), or nullopt for a named placeholder. Numbers too
// large to represent become SIZE_MAX, which is beyond any values array and so reads NULL.
std::optional<std::size_t> placeholder_number(const char* name, int index) {
    if (name == nullptr) {
        return static_cast<std::size_t>(index); // bare "?"
    }
    std::string_view text(name);
    if (text.size() < 2 || std::string_view("?$:@").find(text[0]) == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view digits = text.substr(1);
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::size_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error == std::errc::result_out_of_range) {
        return std::numeric_limits<std::size_t>::max();
    }
    (void)end;
    return number;
}

Result<void> bind_failure(sqlite3_stmt* statement) {
    return fail(database_error(sqlite3_db_handle(statement)));
}

Result<void> bind_text(sqlite3_stmt* statement, int index, const std::string& text, bool transient) {
    int rc = sqlite3_bind_text64(statement, index, text.data(), text.size(),
                                 transient ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        return bind_failure(statement);
    }
    return {};
}

Result<void> bind_value(sqlite3_stmt* statement, int index, const Json& value) {
    int rc = SQLITE_OK;
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        rc = sqlite3_bind_null(statement, index);
        break;
    case Json::value_t::string:
        // The values outlive the statement's use (StatementUse clears the binding), so no copy.
        return bind_text(statement, index, value.get_ref<const std::string&>(), false);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        // Every number is a 64-bit float, as in the UI layer; the column affinity decides the rest.
        rc = sqlite3_bind_double(statement, index, value.get<double>());
        break;
    case Json::value_t::boolean:
    case Json::value_t::array:
    case Json::value_t::object:
        return bind_text(statement, index, value.dump(), true);
    case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        rc = sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        break;
    }
    }
    if (rc != SQLITE_OK) {
        return bind_failure(statement);
    }
    return {};
}

std::vector<std::string> column_names(sqlite3_stmt* statement) {
    int count = sqlite3_column_count(statement);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        names.emplace_back(name != nullptr ? name : "");
    }
    return names;
}

// What one decoded value costs in memory, roughly: a JSON value, plus its text, or one JSON number
// per byte of a BLOB (the reply's array of byte values).
std::size_t decoded_cost(sqlite3_stmt* statement, int column) {
    constexpr std::size_t json_value = sizeof(Json);
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_TEXT:
        return json_value + static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    case SQLITE_BLOB:
        return json_value * (1 + static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    default:
        return json_value;
    }
}

// Runs one prepared statement to completion, appending rows (select) or counting changes.
// `budget` is what the rows of this call may still take (PoolOptions::max_result_bytes).
Result<void> run_statement(sqlite3_stmt* statement, const Json& values, QueryMode mode, Json& rows,
                           std::int64_t& changes, std::size_t& budget) {
    StatementUse use(statement);
    sqlite3* db = sqlite3_db_handle(statement);
    if (auto bound = bind_values(statement, values); !bound) {
        return bound;
    }
    const auto total_before = sqlite3_total_changes64(db);
    std::vector<std::string> names;
    bool unique_names = true;
    if (mode == QueryMode::select) {
        names = column_names(statement);
        for (std::size_t i = 0; i < names.size() && unique_names; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (names[i] == names[j]) {
                    unique_names =
                        false; // "SELECT 1 AS a, 2 AS a": the later value wins, first position kept
                    break;
                }
            }
        }
    }
    for (;;) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) {
            break;
        }
        if (rc != SQLITE_ROW) {
            return fail(database_error(db));
        }
        if (mode == QueryMode::select) {
            Json row = Json::object();
            auto& members = row.get_ref<Json::object_t&>();
            members.reserve(names.size());
            for (int i = 0; i < static_cast<int>(names.size()); ++i) {
                const std::size_t cost = decoded_cost(statement, i);
                if (cost > budget) {
                    return fail("result too large: the rows of one call would take too much memory");
                }
                budget -= cost;
                const auto& name = names[static_cast<std::size_t>(i)];
                if (unique_names) {
                    members.emplace_back(name, decode_column(statement, i)); // no per-member key search
                } else {
                    row[name] = decode_column(statement, i);
                }
            }
            rows.push_back(std::move(row));
        }
    }
    // sqlite3_changes64 reports the last INSERT/UPDATE/DELETE on the connection, which may be an
    // earlier statement's: count it only when this statement changed something.
    if (sqlite3_total_changes64(db) != total_before) {
        changes += sqlite3_changes64(db);
    }
    return {};
}

Result<StatementHandle> prepare(sqlite3* db, const char* text, const char* end, const char** tail,
                                unsigned flags) {
    auto length = end - text;
    if (length > INT_MAX) {
        return fail("error returned from database: (code: 18) string or blob too big");
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db, text, static_cast<int>(length), flags, &raw, tail);
    StatementHandle statement(raw);
    if (rc != SQLITE_OK) {
        return fail(database_error(db));
    }
    return statement;
}

} // namespace

bool is_blank_sql(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
            ++i;
        } else if (text.substr(i, 2) == "--") {
            auto newline = text.find('\n', i);
            i = newline == std::string_view::npos ? text.size() : newline + 1;
        } else if (text.substr(i, 2) == "/*") {
            auto close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? text.size() : close + 2;
        } else {
            return false;
        }
    }
    return true;
}

Result<void> bind_values(sqlite3_stmt* statement, const Json& values) {
    const std::size_t available = values.is_array() ? values.size() : 0;
    const int count = sqlite3_bind_parameter_count(statement);
    for (int index = 1; index <= count; ++index) {
        const char* name = sqlite3_bind_parameter_name(statement, index);
        auto number = placeholder_number(name, index);
        if (!number) {
            return fail(fmt::format("unsupported placeholder {}: named parameters are not supported, use "
                                    "numbered ones ($1, $2, ... or ?1, ?2, ...) or ?",
                                    name));
        }
        if (*number == 0) {
            return fail(fmt::format("unsupported placeholder {}: placeholders are numbered from 1", name));
        }
        if (*number > available) {
            continue; // left unbound: reads NULL
        }
        if (auto bound = bind_value(statement, index, values[*number - 1]); !bound) {
            return bound;
        }
    }
    return {};
}

Json decode_column(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return Json(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
        return Json(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        return Json(std::string(text != nullptr ? text : "", text != nullptr ? size : 0));
    }
    case SQLITE_BLOB: {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        Json array = Json::array();
        array.get_ref<Json::array_t&>().reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            array.push_back(static_cast<unsigned>(bytes[i]));
        }
        return array;
    }
    default:
        return Json(nullptr);
    }
}

std::optional<Result<Json>> run_quick_select(Connection& connection, std::string_view query,
                                             const Json& values, int max_steps, std::size_t max_bytes) {
    sqlite3_stmt* statement = connection.find_cached(query);
    if (statement == nullptr || sqlite3_stmt_readonly(statement) == 0) {
        return std::nullopt;
    }
    // The progress handler is called every `step_interval` steps; returning non-zero interrupts.
    constexpr int step_interval = 64;
    int calls_left = std::max(1, max_steps / step_interval);
    sqlite3* db = connection.handle();
    sqlite3_progress_handler(
        db, step_interval, [](void* left) -> int { return --*static_cast<int*>(left) < 0 ? 1 : 0; },
        &calls_left);
    Json rows = Json::array();
    std::int64_t changes = 0;
    std::size_t budget = std::min(max_bytes, connection.max_result_bytes());
    auto ran = run_statement(statement, values, QueryMode::select, rows, changes, budget);
    connection.restore_progress_handler();
    if (!ran) {
        return std::nullopt;
    }
    return Result<Json>(std::move(rows));
}

namespace {

Result<Json> run_query_text(Connection& connection, std::string_view query, const Json& values,
                            QueryMode mode);

// The time limit of one call from the page, from before its first statement is prepared to after
// its last one ran.
class BudgetUse {
public:
    explicit BudgetUse(Connection& connection) noexcept : connection_(connection) {
        connection_.begin_budget();
    }
    BudgetUse(const BudgetUse&) = delete;
    BudgetUse& operator=(const BudgetUse&) = delete;
    ~BudgetUse() noexcept { (void)connection_.end_budget(); }
    bool end() noexcept { return connection_.end_budget(); }

private:
    Connection& connection_;
};

} // namespace

Result<Json> run_query(Connection& connection, std::string_view query, const Json& values, QueryMode mode) {
    BudgetUse budget(connection);
    auto result = run_query_text(connection, query, values, mode);
    // An interrupted statement fails with SQLite's "interrupted"; say why instead.
    if (budget.end() && !result) {
        return fail(statement_time_limit_error(connection.statement_time_limit()));
    }
    return result;
}

namespace {

Result<Json> run_query_text(Connection& connection, std::string_view query, const Json& values,
                            QueryMode mode) {
    // SQLite stops reading SQL text at a NUL byte, so everything after it would be silently
    // dropped (and the statement loop below would never get past it).
    if (query.find('\0') != std::string_view::npos) {
        return fail(std::string(nul_in_sql_error));
    }
    sqlite3* db = connection.handle();
    Json rows = Json::array();
    std::int64_t changes = 0;
    std::size_t budget = connection.max_result_bytes();
    auto finish = [&]() -> Result<Json> {
        if (mode == QueryMode::select) {
            return rows;
        }
        return Json::array({changes, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db))});
    };

    // The common case: one statement, prepared once per connection and then taken from the cache.
    if (sqlite3_stmt* cached = connection.find_cached(query)) {
        if (auto ran = run_statement(cached, values, mode, rows, changes, budget); !ran) {
            return fail(std::move(ran.error()));
        }
        return finish();
    }

    const char* next = query.data();
    const char* const end = query.data() + query.size();
    bool first = true;
    while (next < end) {
        const char* tail = nullptr;
        auto prepared = prepare(db, next, end, &tail, first ? SQLITE_PREPARE_PERSISTENT : 0);
        if (!prepared) {
            return fail(std::move(prepared.error()));
        }
        // Every round must consume text; a tail that does not advance would loop forever.
        if (tail == nullptr || tail <= next) {
            next = end;
        } else {
            next = tail;
        }
        if (!*prepared) {
            continue; // only whitespace or comments were left
        }
        sqlite3_stmt* statement = prepared->get();
        StatementHandle owned;
        if (first && connection.caching() &&
            is_blank_sql(std::string_view(next, static_cast<std::size_t>(end - next)))) {
            statement = connection.cache(std::string(query), std::move(*prepared));
            next = end;
        } else {
            owned = std::move(*prepared);
        }
        first = false;
        if (auto ran = run_statement(statement, values, mode, rows, changes, budget); !ran) {
            return fail(std::move(ran.error()));
        }
    }
    return finish();
}

} // namespace

} // namespace tolvane::sql
