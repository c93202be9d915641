#pragma once

#include "bridge/sql/handles.hpp"
#include "bridge/sql/pool_options.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::sql {

struct ConnectionOptions {
    std::chrono::milliseconds busy_timeout{5000};
    std::size_t statement_cache_capacity = 100;
    bool create = false; // SQLITE_OPEN_CREATE; only the load that creates the file sets it
    std::size_t max_result_bytes = PoolOptions{}.max_result_bytes;
};

// SQL text holding a NUL byte (U+0000) is refused before SQLite sees it: SQLite ends the text there.
inline constexpr std::string_view nul_in_sql_error =
    "invalid query: SQL text contains a NUL character (U+0000)";

// The longest string or BLOB (and row) a statement may build or bind: far beyond any document,
// small enough that a value and its JSON reply stay a small part of the machine's memory.
inline constexpr std::size_t max_value_bytes = 16U * 1024U * 1024U;

// "error returned from database: (code: <extended code>) <message>" for the connection's last error.
std::string database_error(sqlite3* db);

// One open SQLite connection with the bridge's settings (foreign keys on, busy timeout, extended
// result codes, the file-access authorizer) and an LRU cache of prepared statements keyed by SQL text.
// Used by one thread at a time (the pool hands it out exclusively).
class Connection {
public:
    using Clock = std::chrono::steady_clock;

    static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& file,
                                                    const ConnectionOptions& options);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() noexcept;

    [[nodiscard]] sqlite3* handle() const noexcept { return db_.get(); }
    [[nodiscard]] Clock::time_point created_at() const noexcept { return created_at_; }

    // The cached statement for exactly this SQL text, moved to the front of the LRU list; null when
    // it is not cached.
    sqlite3_stmt* find_cached(std::string_view sql);
    // Caches a prepared statement under its SQL text, evicting (finalizing) the least recently used
    // one beyond the capacity. Returns the raw statement, which stays owned by the cache.
    // Requires caching().
    sqlite3_stmt* cache(std::string sql, StatementHandle statement);
    [[nodiscard]] std::size_t cached_statements() const noexcept { return lru_.size(); }
    [[nodiscard]] bool caching() const noexcept { return cache_capacity_ > 0; }
    [[nodiscard]] std::size_t max_result_bytes() const noexcept { return max_result_bytes_; }

    // Runs every statement of `sql` in order, without parameters or caching, discarding rows
    // (migrations, pragmas, transaction control). Fails with database_error().
    Result<void> execute_script(std::string_view sql);
    // The same for the host's own maintenance (the WAL switch at creation, migrations): the
    // authorizer lets it set the pragmas that statements from the page may not.
    Result<void> execute_maintenance(std::string_view sql);

    // Rolls back a transaction the last statement left open, so that no transaction spans two
    // bridge calls. Returns false when the connection is unusable afterwards.
    bool ensure_autocommit() noexcept;

private:
    explicit Connection(DatabaseHandle db, std::size_t cache_capacity);
    static int authorize(void* self, int action, const char* first, const char* second, const char* database,
                         const char* trigger) noexcept;

    struct CachedStatement {
        std::string sql;
        StatementHandle statement;
    };

    DatabaseHandle db_; // declared first: destroyed after every cached statement
    std::size_t cache_capacity_;
    std::list<CachedStatement> lru_; // most recently used first
    std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> index_;
    Clock::time_point created_at_ = Clock::now();
    std::size_t max_result_bytes_ = PoolOptions{}.max_result_bytes;
    bool maintenance_ = false; // read by the authorizer, on the thread that uses the connection
};

} // namespace tolvane::sql
