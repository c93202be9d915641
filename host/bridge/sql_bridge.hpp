#pragma once

#include "bridge/registry.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::sql {

struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
};

// The SQL bridge: load, execute, select and close over pooled SQLite connections.
// All four operations are safe to call from any thread.
class SqlBridge {
public:
    explicit SqlBridge(std::filesystem::path data_dir);
    SqlBridge(const SqlBridge&) = delete;
    SqlBridge& operator=(const SqlBridge&) = delete;
    ~SqlBridge() noexcept;

    // Registers the migration list that the first load of `db` in this process runs.
    void register_migrations(std::string db, std::span<const Migration> migrations);

    Result<Json> load(const std::string& db);
    Result<Json> execute(const std::string& db, const std::string& query, const Json& values);
    Result<Json> select(const std::string& db, const std::string& query, const Json& values);
    Result<Json> close(const std::optional<std::string>& db);

private:
    std::filesystem::path data_dir_;
};

// Registers "sql:load", "sql:execute", "sql:select" and "sql:close" on the worker lane; their args
// are {db, query, values}. `bridge` must outlive the registry.
void register_sql_bridge(ipc::Registry& registry, SqlBridge& bridge);

} // namespace tolvane::sql
