#include "bridge/sql/connection.hpp"

#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <initializer_list>
#include <mutex>
#include <utility>

namespace tolvane::sql {

namespace {

// Set once per process: SQLite's own memory (page caches, sorters, values being built) of every
// connection together stays below this, so one statement cannot take the machine.
constexpr sqlite3_int64 heap_limit_bytes = 512LL * 1024 * 1024;

// How often a running statement looks at its time limit: a few microseconds of work apart, so the
// clock reading costs nothing measurable and the limit is kept to well within a millisecond.
constexpr int progress_steps = 1000;

bool one_of(const char* name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (sqlite3_stricmp(name, candidate) == 0) {
            return true;
        }
    }
    return false;
}

// The pragmas the page may run: reading a setting or the file's state, and the schema's own
// description. Setting one is the host's alone: durability, locking and file placement (WAL is
// switched on when the file is created), and anything that changes how a pooled connection behaves
// for every later call (query_only, foreign_keys, busy_timeout, recursive_triggers, ...), or that
// writes (optimize, incremental_vacuum, wal_checkpoint).
bool allowed_pragma(const char* name, const char* value) {
    if (name == nullptr) {
        return false;
    }
    // The argument of these names a table or an index (or bounds the check); it sets nothing.
    if (one_of(name, {"table_info", "table_xinfo", "table_list", "index_list", "index_info", "index_xinfo",
                      "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"})) {
        return true;
    }
    // Only read: `value` is null when the pragma is not given one.
    return value == nullptr &&
           one_of(name,
                  {"application_id",  "auto_vacuum",   "busy_timeout",  "cache_size",   "collation_list",
                   "compile_options", "data_version",  "database_list", "encoding",     "foreign_keys",
                   "freelist_count",  "function_list", "journal_mode",  "locking_mode", "module_list",
                   "page_count",      "page_size",     "pragma_list",   "query_only",   "schema_version",
                   "synchronous",     "user_version"});
}

} // namespace

std::string statement_time_limit_error(std::chrono::milliseconds limit) {
    return fmt::format("statement_time_limit: the statement ran longer than {} ms and was stopped",
                       limit.count());
}

// What statements from the page may do, as a list of what is allowed: read, write rows (not the
// migrations' bookkeeping), use functions and recursive queries, transactions and savepoints within
// the call, and the pragmas above. Refused, among the rest: every schema change (tables, indexes,
// triggers, views, virtual tables, ALTER TABLE, temporary objects included: the schema is the
// migrations'), ANALYZE, REINDEX and VACUUM, and attaching or detaching a database (ATTACH, VACUUM
// INTO: nothing reaches a file outside the data folder). The host's own maintenance (creation,
// migrations) runs with `maintenance_` set and is not limited.
int Connection::authorize(void* self, int action, const char* first, const char* second, const char*,
                          const char*) noexcept {
    if (static_cast<const Connection*>(self)->maintenance_) {
        return SQLITE_OK;
    }
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
        return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // Rows of _schema_migrations are what every later start checks the file against.
        return first != nullptr && sqlite3_stricmp(first, "_schema_migrations") == 0 ? SQLITE_DENY
                                                                                     : SQLITE_OK;
    case SQLITE_PRAGMA:
        return allowed_pragma(first, second) ? SQLITE_OK : SQLITE_DENY;
    default:
        return SQLITE_DENY;
    }
}

// Called every `progress_steps` virtual-machine steps of a statement of this connection.
int Connection::on_progress(void* self) noexcept {
    auto* connection = static_cast<Connection*>(self);
    if (connection->deadline_ == Clock::time_point::max() || Clock::now() < connection->deadline_) {
        return 0;
    }
    connection->budget_spent_ = true;
    return 1;
}

void Connection::begin_budget() noexcept {
    budget_spent_ = false;
    deadline_ = Clock::now() + time_limit_;
}

bool Connection::end_budget() noexcept {
    deadline_ = Clock::time_point::max();
    return std::exchange(budget_spent_, false);
}

void Connection::restore_progress_handler() noexcept {
    sqlite3_progress_handler(db_.get(), progress_steps, on_progress, this);
}

std::string database_error(sqlite3* db) {
    if (db == nullptr) {
        return "error returned from database: (code: 7) out of memory";
    }
    return fmt::format("error returned from database: (code: {}) {}", sqlite3_extended_errcode(db),
                       sqlite3_errmsg(db));
}

Connection::Connection(DatabaseHandle db, std::size_t cache_capacity)
    : db_(std::move(db)), cache_capacity_(cache_capacity) {}

Connection::~Connection() noexcept {
    index_.clear();
    lru_.clear(); // finalizes every statement before db_ closes
}

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file,
                                                     const ConnectionOptions& options) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
    if (options.create) {
        flags |= SQLITE_OPEN_CREATE;
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    DatabaseHandle db(raw);
    if (rc != SQLITE_OK) {
        return fail(database_error(db.get()));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    auto timeout = options.busy_timeout.count();
    sqlite3_busy_timeout(db.get(), timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout));
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    static std::once_flag heap_limit_once;
    std::call_once(heap_limit_once, [] { sqlite3_hard_heap_limit64(heap_limit_bytes); });
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, static_cast<int>(max_value_bytes));
    std::unique_ptr<Connection> connection(new Connection(std::move(db), options.statement_cache_capacity));
    connection->max_result_bytes_ = options.max_result_bytes;
    connection->time_limit_ = options.statement_time_limit;
    sqlite3_set_authorizer(connection->handle(), authorize, connection.get());
    connection->restore_progress_handler();
    if (auto r = connection->execute_maintenance("PRAGMA foreign_keys = ON"); !r) {
        return fail(r.error());
    }
    return connection;
}

sqlite3_stmt* Connection::find_cached(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) {
        return nullptr;
    }
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->statement.get();
}

sqlite3_stmt* Connection::cache(std::string sql, StatementHandle statement) {
    sqlite3_stmt* raw = statement.get();
    if (auto it = index_.find(sql); it != index_.end()) {
        // Another statement with the same text (should not happen); keep the newer one.
        it->second->statement = std::move(statement);
        lru_.splice(lru_.begin(), lru_, it->second);
        return raw;
    }
    while (!lru_.empty() && lru_.size() >= cache_capacity_) {
        index_.erase(lru_.back().sql);
        lru_.pop_back();
    }
    lru_.push_front(CachedStatement{std::move(sql), std::move(statement)});
    index_.emplace(lru_.front().sql, lru_.begin());
    return raw;
}

Result<void> Connection::execute_maintenance(std::string_view sql) {
    MaintenanceScope maintenance(*this);
    return execute_script(sql);
}

Result<void> Connection::execute_script(std::string_view sql) {
    if (sql.find('\0') != std::string_view::npos) {
        return fail(std::string(nul_in_sql_error));
    }
    const char* next = sql.data();
    const char* end = sql.data() + sql.size();
    while (next < end) {
        auto remaining = end - next;
        if (remaining > INT_MAX) {
            return fail("error returned from database: (code: 18) string or blob too big");
        }
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_.get(), next, static_cast<int>(remaining), &raw, &tail);
        StatementHandle statement(raw);
        if (rc != SQLITE_OK) {
            return fail(database_error(db_.get()));
        }
        next = tail != nullptr && tail > next ? tail : end; // never stay in place (a NUL byte)
        if (!statement) {
            continue; // whitespace or a comment
        }
        do {
            rc = sqlite3_step(statement.get());
        } while (rc == SQLITE_ROW);
        if (rc != SQLITE_DONE) {
            return fail(database_error(db_.get()));
        }
    }
    return {};
}

bool Connection::ensure_autocommit() noexcept {
    if (sqlite3_get_autocommit(db_.get()) != 0) {
        return true;
    }
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return sqlite3_get_autocommit(db_.get()) != 0;
}

} // namespace tolvane::sql
