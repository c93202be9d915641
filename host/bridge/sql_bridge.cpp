#include "bridge/sql_bridge.hpp"

#include "bridge/sql/connection_string.hpp"
#include "bridge/sql/migrator.hpp"
#include "bridge/sql/pool.hpp"
#include "bridge/sql/query.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <system_error>

namespace tolvane::sql {

namespace {

struct MigrationList {
    std::vector<Migration> migrations;
    std::uint64_t generation = 0; // tells a list apart from one registered later under the same name
    bool applied = false;         // set once a run succeeded in this process
};

std::string not_loaded(std::string_view db) {
    return fmt::format("database {} not loaded", db);
}

} // namespace

struct SqlBridge::State {
    PoolOptions pool_options;

    std::mutex load_mutex;              // one load at a time (creation, WAL switch and migrations)
    std::filesystem::path resolved_dir; // the data folder with symbolic links resolved, once created

    mutable std::mutex mutex; // guards the two maps
    std::map<std::string, std::shared_ptr<Pool>, std::less<>> pools;
    std::map<std::string, MigrationList, std::less<>> migrations;
    std::uint64_t next_generation = 1;

    Result<void> prepare_database(const std::string& db, Pool& pool);
    Result<Json> run(std::string_view db, std::string_view query, const Json& values, QueryMode mode) const;

    std::shared_ptr<Pool> find(std::string_view db) const {
        std::lock_guard lock(mutex);
        auto it = pools.find(db);
        return it == pools.end() ? nullptr : it->second;
    }
};

Result<void> SqlBridge::State::prepare_database(const std::string& db, Pool& pool) {
    auto lease = pool.acquire();
    if (!lease) {
        return fail(std::move(lease.error()));
    }
    if (auto checked = (*lease)->execute_script("SELECT count(*) FROM sqlite_schema"); !checked) {
        return checked;
    }
    // The list is copied out so that no lock is held while the migrations run; it is marked applied
    // only after a successful run, so a failed run is retried by the next load.
    std::optional<std::vector<Migration>> pending;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex);
        if (auto it = migrations.find(db); it != migrations.end() && !it->second.applied) {
            pending = it->second.migrations;
            generation = it->second.generation;
        }
    }
    if (!pending) {
        return {};
    }
    if (auto migrated = apply_migrations(**lease, *pending); !migrated) {
        return migrated;
    }
    std::lock_guard lock(mutex);
    if (auto it = migrations.find(db); it != migrations.end() && it->second.generation == generation) {
        it->second.applied = true;
    }
    return {};
}

Result<Json> SqlBridge::State::run(std::string_view db, std::string_view query, const Json& values,
                                   QueryMode mode) const {
    if (!values.is_array() && !values.is_null()) {
        return fail("invalid values: expected an array");
    }
    auto pool = find(db);
    for (;;) {
        if (!pool) {
            return fail(not_loaded(db));
        }
        auto lease = pool->acquire();
        if (lease) {
            return run_query(**lease, query, values, mode);
        }
        // A load of the same name may have replaced (and closed) the pool while this call waited
        // for a connection: go on with the pool registered now. A close leaves none: not loaded.
        auto current = find(db);
        if (lease.error() != pool_closed_error || current == pool) {
            return fail(std::move(lease.error()));
        }
        pool = std::move(current);
    }
}

SqlBridge::SqlBridge(std::filesystem::path data_dir, PoolOptions pool_options)
    : data_dir_(std::move(data_dir)), state_(std::make_unique<State>()) {
    state_->pool_options = pool_options;
}

SqlBridge::~SqlBridge() noexcept {
    std::map<std::string, std::shared_ptr<Pool>, std::less<>> pools;
    {
        std::lock_guard lock(state_->mutex);
        pools.swap(state_->pools);
    }
    for (auto& [name, pool] : pools) {
        pool->close();
    }
}

void SqlBridge::register_migrations(std::string db, std::span<const Migration> migrations) {
    std::lock_guard lock(state_->mutex);
    state_->migrations[std::move(db)] =
        MigrationList{{migrations.begin(), migrations.end()}, state_->next_generation++, false};
}

Result<Json> SqlBridge::load(const std::string& db) {
    auto file_name = database_file_name(db);
    if (!file_name) {
        return fail(std::move(file_name.error()));
    }
    std::lock_guard load_lock(state_->load_mutex);

    // 1. The data folder, created when missing (private to the user), with links resolved once so
    //    that SQLITE_OPEN_NOFOLLOW only refuses a link in place of the database file itself.
    std::error_code error;
    if (state_->resolved_dir.empty() || !std::filesystem::is_directory(state_->resolved_dir, error)) {
        bool exists = std::filesystem::is_directory(data_dir_, error);
        if (!exists) {
            std::filesystem::create_directories(data_dir_, error);
            if (error) {
                return fail(fmt::format("unable to create the data folder {}: {}", data_dir_.string(),
                                        error.message()));
            }
            std::filesystem::permissions(data_dir_, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, error);
        }
        auto resolved = std::filesystem::canonical(data_dir_, error);
        if (error) {
            return fail(
                fmt::format("unable to open the data folder {}: {}", data_dir_.string(), error.message()));
        }
        state_->resolved_dir = std::move(resolved);
    }
    const std::filesystem::path file = state_->resolved_dir / *file_name;

    // 2. A new (or empty) file is created and switched to write-ahead logging before anything else
    //    runs; the journal mode is stored in the file.
    auto status = std::filesystem::symlink_status(file, error);
    bool fresh = status.type() == std::filesystem::file_type::not_found ||
                 (status.type() == std::filesystem::file_type::regular &&
                  std::filesystem::file_size(file, error) == 0 && !error);
    if (fresh) {
        ConnectionOptions creation;
        creation.busy_timeout = state_->pool_options.busy_timeout;
        creation.statement_cache_capacity = 0;
        creation.create = true;
        auto connection = Connection::open(file, creation);
        if (!connection) {
            return fail(std::move(connection.error()));
        }
        if (auto wal = (*connection)->execute_maintenance("PRAGMA journal_mode = WAL"); !wal) {
            return fail(std::move(wal.error()));
        }
    }

    // 3. The pool; its first connection checks that the file is a database and runs the pending
    //    migrations (4.). On failure nothing is registered.
    auto pool = Pool::create(file, state_->pool_options);
    if (auto prepared = state_->prepare_database(db, *pool); !prepared) {
        pool->close();
        return fail(std::move(prepared.error()));
    }

    // 5. Register, replacing an earlier pool of the same name (whose statements in flight finish).
    std::shared_ptr<Pool> previous;
    {
        std::lock_guard lock(state_->mutex);
        previous = std::exchange(state_->pools[db], pool);
    }
    if (previous) {
        previous->close();
    }
    return Json(db);
}

Result<Json> SqlBridge::execute(const std::string& db, const std::string& query, const Json& values) {
    return state_->run(db, query, values, QueryMode::execute);
}

Result<Json> SqlBridge::select(const std::string& db, const std::string& query, const Json& values) {
    return state_->run(db, query, values, QueryMode::select);
}

std::optional<Result<Json>> SqlBridge::quick_select(const std::string& db, const std::string& query,
                                                    const Json& values) {
    // Small enough to cost the main thread about as much as one hand-over to a worker.
    constexpr int max_steps = 2000;
    constexpr std::size_t max_bytes = 64 * 1024;
    auto pool = state_->find(db);
    if (!pool) {
        return std::nullopt;
    }
    auto lease = pool->try_acquire_idle_prepared(query);
    if (!lease) {
        return std::nullopt;
    }
    return run_quick_select(**lease, query, values, max_steps, max_bytes);
}

Result<Json> SqlBridge::close(const std::optional<std::string>& db) {
    std::vector<std::shared_ptr<Pool>> closing;
    {
        std::lock_guard lock(state_->mutex);
        if (db) {
            auto it = state_->pools.find(*db);
            if (it == state_->pools.end()) {
                return fail(not_loaded(*db));
            }
            closing.push_back(std::move(it->second));
            state_->pools.erase(it);
        } else {
            for (auto& [name, pool] : state_->pools) {
                closing.push_back(std::move(pool));
            }
            state_->pools.clear();
        }
    }
    for (auto& pool : closing) {
        pool->close();
    }
    return Json(true);
}

std::optional<PoolStats> SqlBridge::pool_stats(const std::string& db) const {
    auto pool = state_->find(db);
    if (!pool) {
        return std::nullopt;
    }
    return pool->stats();
}

std::vector<std::string> SqlBridge::loaded() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> names;
    for (const auto& [name, pool] : state_->pools) {
        names.push_back(name);
    }
    return names;
}

namespace {

// The argument rules of the four operations, in the wording of the host commands' errors.
Result<std::string> required_string(const Json& args, std::string_view command, const char* name) {
    if (!args.is_object()) {
        return fail(fmt::format("invalid args for command {}: expected an object", command));
    }
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) {
        return fail(fmt::format("command {} missing required key {}", command, name));
    }
    if (!it->is_string()) {
        return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", name, command));
    }
    return it->get<std::string>();
}

// `values` may be absent or null (no values); anything else must be an array.
Result<const Json*> values_argument(const Json& args, std::string_view command) {
    static const Json empty = Json::array();
    auto it = args.find("values");
    if (it == args.end() || it->is_null()) {
        return &empty;
    }
    if (!it->is_array()) {
        return fail(fmt::format("invalid args `values` for command `{}`: expected an array", command));
    }
    return &*it;
}

// The {db, query, values} of "sql:execute" and "sql:select", checked.
struct StatementArgs {
    std::string db;
    std::string query;
    const Json* values;
};

Result<StatementArgs> statement_args(const Json& args, std::string_view command) {
    auto db = required_string(args, command, "db");
    if (!db) {
        return fail(std::move(db.error()));
    }
    auto query = required_string(args, command, "query");
    if (!query) {
        return fail(std::move(query.error()));
    }
    auto values = values_argument(args, command);
    if (!values) {
        return fail(std::move(values.error()));
    }
    return StatementArgs{std::move(*db), std::move(*query), *values};
}

Result<Json> run_statement(SqlBridge& bridge, const Json& args, std::string_view command, bool select) {
    auto checked = statement_args(args, command);
    if (!checked) {
        return fail(std::move(checked.error()));
    }
    const auto& [db, query, values] = *checked;
    return select ? bridge.select(db, query, *values) : bridge.execute(db, query, *values);
}

} // namespace

void register_sql_bridge(ipc::Registry& registry, SqlBridge& bridge) {
    registry.add("sql:load", ipc::Lane::worker, [&bridge](const Json& args) -> Result<Json> {
        auto db = required_string(args, "sql:load", "db");
        if (!db) {
            return fail(std::move(db.error()));
        }
        return bridge.load(*db);
    });
    registry.add("sql:execute", ipc::Lane::worker,
                 [&bridge](const Json& args) { return run_statement(bridge, args, "sql:execute", false); });
    registry.add(
        "sql:select", ipc::Lane::worker,
        [&bridge](const Json& args) { return run_statement(bridge, args, "sql:select", true); },
        [&bridge](const Json& args) -> std::optional<Result<Json>> {
            // Arguments that the worker's handler would refuse are left to it, with its error.
            auto checked = statement_args(args, "sql:select");
            if (!checked) {
                return std::nullopt;
            }
            return bridge.quick_select(checked->db, checked->query, *checked->values);
        });
    registry.add("sql:close", ipc::Lane::worker, [&bridge](const Json& args) -> Result<Json> {
        std::optional<std::string> db;
        if (args.is_object()) {
            if (auto it = args.find("db"); it != args.end() && !it->is_null()) {
                if (!it->is_string()) {
                    return fail("invalid args `db` for command `sql:close`: expected a string");
                }
                db = it->get<std::string>();
            }
        } else if (!args.is_null()) {
            return fail("invalid args for command sql:close: expected an object");
        }
        return bridge.close(db);
    });
}

} // namespace tolvane::sql
