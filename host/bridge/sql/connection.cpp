#include "bridge/sql/connection.hpp"

#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

namespace tolvane::sql {

namespace {

// Set once per process: SQLite's own memory (page caches, sorters, values being built) of every
// connection together stays below this, so one statement cannot take the machine.
constexpr sqlite3_int64 heap_limit_bytes = 512LL * 1024 * 1024;

bool denied_pragma(const char* name) {
    // Durability, locking and file placement belong to the host: WAL is switched on when the file
    // is created, and a page that turned it off, made the connection exclusive or moved SQLite's
    // files would change them for every later call (and for the file, for good).
    for (const char* denied :
         {"journal_mode", "synchronous", "locking_mode", "temp_store_directory", "data_store_directory"}) {
        if (sqlite3_stricmp(name, denied) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// Defence in depth for the "nothing reaches a file outside the data folder" rule and for the
// durability of the file. Statements may not attach or detach another database file (ATTACH,
// VACUUM INTO) and may not set the pragmas above; reading them stays allowed. Only an attachment
// named by the empty string literal is allowed: that is VACUUM's own temporary database. A file
// name given as a parameter or an expression reaches the authorizer as null and is refused like
// any other. The host's own maintenance (creation, migrations) runs with `maintenance_` set.
int Connection::authorize(void* self, int action, const char* first, const char* second, const char*,
                          const char*) noexcept {
    if (static_cast<const Connection*>(self)->maintenance_) {
        return SQLITE_OK;
    }
    switch (action) {
    case SQLITE_ATTACH:
        return first != nullptr && *first == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_PRAGMA:
        // `second` is the value being set; null when the pragma is only read.
        return first != nullptr && second != nullptr && denied_pragma(first) ? SQLITE_DENY : SQLITE_OK;
    default:
        return SQLITE_OK;
    }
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
    sqlite3_set_authorizer(connection->handle(), authorize, connection.get());
    if (auto r = connection->execute_script("PRAGMA foreign_keys = ON"); !r) {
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
    maintenance_ = true;
    auto ran = execute_script(sql);
    maintenance_ = false;
    return ran;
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
