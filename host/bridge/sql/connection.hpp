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
#include <utility>

namespace tolvane::sql {

struct ConnectionOptions {
    std::chrono::milliseconds busy_timeout{5000};
    std::size_t statement_cache_capacity = 100;
    bool create = false; // SQLITE_OPEN_CREATE; only the load that creates the file sets it
    std::size_t max_result_bytes = PoolOptions{}.max_result_bytes;
    std::chrono::milliseconds statement_time_limit = PoolOptions{}.statement_time_limit;
};

// SQL text holding a NUL byte (U+0000) is refused before SQLite sees it: SQLite ends the text there.
inline constexpr std::string_view nul_in_sql_error =
    "invalid query: SQL text contains a NUL character (U+0000)";

// The longest string or BLOB (and row) a statement may build or bind: far beyond any document,
// small enough that a value and its JSON reply stay a small part of the machine's memory.
inline constexpr std::size_t max_value_bytes = 16U * 1024U * 1024U;

// What a call from the page fails with when its statements ran past the time limit.
std::string statement_time_limit_error(std::chrono::milliseconds limit);

// "error returned from database: (code: <extended code>) <message>" for the connection's last error.
std::string database_error(sqlite3* db);

// One open SQLite connection with the bridge's settings (foreign keys on, busy timeout, extended
// result codes, the authorizer of what the page may run, the time limit) and an LRU cache of prepared
// statements keyed by SQL text. Used by one thread at a time (the pool hands it out exclusively).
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
    // Whether a statement for exactly this SQL text is cached (the LRU order is left as it is).
    [[nodiscard]] bool has_cached(std::string_view sql) const { return index_.contains(sql); }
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
    // authorizer lets it do what statements from the page may not (schema changes, pragmas).
    Result<void> execute_maintenance(std::string_view sql);

    // While one lives, every statement prepared on the connection is the host's own maintenance.
    class MaintenanceScope {
    public:
        explicit MaintenanceScope(Connection& connection) noexcept
            : connection_(connection), was_(std::exchange(connection.maintenance_, true)) {}
        MaintenanceScope(const MaintenanceScope&) = delete;
        MaintenanceScope& operator=(const MaintenanceScope&) = delete;
        ~MaintenanceScope() noexcept { connection_.maintenance_ = was_; }

    private:
        Connection& connection_;
        bool was_;
    };

    // The time limit of statements from the page: from begin_budget() on, a statement of this
    // connection still running once the limit has passed is interrupted (SQLITE_INTERRUPT), until
    // end_budget(), which tells whether that happened. Nothing else is ever limited.
    void begin_budget() noexcept;
    bool end_budget() noexcept;
    [[nodiscard]] std::chrono::milliseconds statement_time_limit() const noexcept { return time_limit_; }
    // Puts back the progress handler behind the budget after a caller installed its own.
    void restore_progress_handler() noexcept;

    // Rolls back a transaction the last statement left open, so that no transaction spans two
    // bridge calls. Returns false when the connection is unusable afterwards.
    bool ensure_autocommit() noexcept;

private:
    explicit Connection(DatabaseHandle db, std::size_t cache_capacity);
    static int authorize(void* self, int action, const char* first, const char* second, const char* database,
                         const char* trigger) noexcept;
    static int on_progress(void* self) noexcept;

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
    std::chrono::milliseconds time_limit_ = PoolOptions{}.statement_time_limit;
    Clock::time_point deadline_ = Clock::time_point::max(); // max: no budget running
    unsigned progress_calls_ = 0;
    bool budget_spent_ = false;
};

} // namespace tolvane::sql
