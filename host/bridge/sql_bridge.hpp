#pragma once

#include "bridge/registry.hpp"
#include "bridge/sql/migration.hpp"
#include "bridge/sql/pool_options.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sql {

// The SQL bridge: load, execute, select and close over pooled SQLite connections.
// All four operations are safe to call from any thread.
//
// Connection strings are "sqlite:" + a plain file name that lands in the data folder; see
// bridge/sql/connection_string.hpp for the exact rule and its errors.
//
// Migrations: the list registered for a connection string runs on the first load of that string in
// the process. When the run fails, the database is not registered and the list stays pending, so a
// later load (the boot error's "reload") validates and migrates again: it either finishes the work
// or fails with the same error, and never registers a database that did not pass its migrations.
class SqlBridge {
public:
    explicit SqlBridge(std::filesystem::path data_dir, PoolOptions pool_options = {});
    SqlBridge(const SqlBridge&) = delete;
    SqlBridge& operator=(const SqlBridge&) = delete;
    ~SqlBridge() noexcept;

    // Registers the migration list that the first load of `db` in this process runs. The SQL texts
    // must outlive the bridge (they are normally embedded in the program). Replaces an earlier list.
    void register_migrations(std::string db, std::span<const Migration> migrations);

    Result<Json> load(const std::string& db);
    Result<Json> execute(const std::string& db, const std::string& query, const Json& values);
    Result<Json> select(const std::string& db, const std::string& query, const Json& values);
    // The same select on the calling thread when it is cheap (see run_quick_select) and an idle
    // connection has prepared it before; otherwise nullopt, and select() is to be used.
    std::optional<Result<Json>> quick_select(const std::string& db, const std::string& query,
                                             const Json& values);
    Result<Json> close(const std::optional<std::string>& db);

    // For tests and diagnostics: the counters of the pool registered under `db`, if any.
    [[nodiscard]] std::optional<PoolStats> pool_stats(const std::string& db) const;
    // The connection strings currently registered, in ascending order.
    [[nodiscard]] std::vector<std::string> loaded() const;

private:
    struct State;
    std::filesystem::path data_dir_;
    std::unique_ptr<State> state_;
};

// Registers "sql:load", "sql:execute", "sql:select" and "sql:close" on the worker lane; their args
// are {db, query, values}. A cheap select (a lookup by key) is answered on the main thread at once
// when the router has nothing else unanswered, which saves two hand-overs between threads.
// `bridge` must outlive the registry.
void register_sql_bridge(ipc::Registry& registry, SqlBridge& bridge);

} // namespace tolvane::sql
