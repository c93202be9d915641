// SQL bridge benchmarks. Each statement runs three ways in the same process and run:
//   direct - the SQLite C API on its own connection, the statement prepared once (the baseline);
//   bridge - tolvane::sql::SqlBridge (pool lease, statement cache, JSON binding and decoding);
//   pipe   - the headless tolvane-bridge executable, one request line out and one reply line back.
// Google Benchmark's table measures each variant on its own, back to back (hot caches: the steady
// state of a burst of identical calls). Then interleaved rounds (direct, bridge, pipe, direct, ...)
// give medians and ratios to `direct` that are robust against the drift of fsync latency (see main);
// there every operation starts with caches the other variants disturbed, so absolute times are higher.
//
// Run a release-type build (e.g. the `ci` preset):  build/ci/bench/tolvane_sql_bench

#include "bridge/sql/handles.hpp"
#include "bridge/sql_bridge.hpp"
#include "cli/testing/bridge_process.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using tolvane::Json;

constexpr const char* db_url = "sqlite:bench.db";
constexpr int item_count = 1000;

constexpr const char* select_pk_sql = "SELECT id, title, body, position FROM items WHERE id = $1";
constexpr const char* insert_sql =
    "INSERT INTO log (document_id, event, n, created_at) VALUES ($1, $2, $3, $4)";
constexpr const char* select_all_sql = "SELECT id, title, body, position FROM items ORDER BY position";

// The shared fixture: a data folder with a seeded database, the bridge, and the child process.
struct World {
    std::filesystem::path dir;
    std::unique_ptr<tolvane::sql::SqlBridge> bridge;
    std::unique_ptr<tolvane::testing::BridgeProcess> pipe;
    tolvane::sql::DatabaseHandle direct;

    World() {
        char pattern[] = "/tmp/tolvane-sql-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        bridge = std::make_unique<tolvane::sql::SqlBridge>(dir);
        must(bridge->load(db_url)); // creates the file in write-ahead-log mode

        // The schema and the log's warm-up are the host's own work (statements from the page may
        // not change the schema or set pragmas): through a connection of the bench's own.
        sqlite3* raw = nullptr;
        sqlite3_open_v2((dir / "bench.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr);
        direct.reset(raw);
        const auto host = [raw](const char* sql) {
            if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(raw));
                std::abort();
            }
        };
        host("CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, "
             "position INTEGER NOT NULL);"
             "CREATE TABLE log (id INTEGER PRIMARY KEY, document_id TEXT NOT NULL, event TEXT NOT "
             "NULL, n INTEGER NOT NULL, created_at TEXT NOT NULL)");
        must(bridge->execute(
            db_url,
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $1 - 1) "
            "INSERT INTO items SELECT printf('item-%04d', i), 'Chapter ' || i, "
            "'<p>' || replace(printf('%60s', ''), ' ', 'x') || '</p>', i FROM n",
            Json::array({item_count})));

        // Bring the write-ahead log to its steady size first: an insert that extends the log file
        // costs a journal commit of the file system on top of its fsync, one that overwrites earlier
        // frames does not. Without this the variant measured first would pay for growing the log.
        host("BEGIN; CREATE TABLE scratch (b BLOB); "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
             "INSERT INTO scratch SELECT zeroblob(4000) FROM n; COMMIT; DROP TABLE scratch;"
             "PRAGMA wal_checkpoint(RESTART)");

        sqlite3_busy_timeout(raw, 5000);
        sqlite3_exec(raw, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);

        pipe = std::make_unique<tolvane::testing::BridgeProcess>(
            TOLVANE_BRIDGE_EXECUTABLE,
            std::vector<std::string>{"--data-dir", dir.string(), "--credential-store", "memory"});
        auto loaded = pipe->call("sql:load", {{"db", db_url}});
        if (loaded["ok"] != true) {
            std::fprintf(stderr, "pipe load failed: %s\n", loaded.dump().c_str());
            std::abort();
        }
    }
    ~World() {
        pipe.reset();
        direct.reset();
        bridge.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    static void must(const tolvane::Result<Json>& r) {
        if (!r) {
            std::fprintf(stderr, "setup failed: %s\n", r.error().c_str());
            std::abort();
        }
    }
};

World& world() {
    static World instance;
    return instance;
}

std::string pipe_request(const char* op, const char* sql, const Json& values) {
    return Json({{"id", 1}, {"op", op}, {"args", {{"db", db_url}, {"query", sql}, {"values", values}}}})
        .dump();
}

// A prepared statement of the direct connection, reused across iterations as the bridge's cache does.
tolvane::sql::StatementHandle prepare_direct(const char* sql) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v3(world().direct.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    return tolvane::sql::StatementHandle(raw);
}

// Reads a row the way a caller of the C API would: every column into a C++ value.
struct ItemRow {
    std::string id, title, body;
    long long position;
};
ItemRow read_item(sqlite3_stmt* s) {
    auto text = [&](int i) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    };
    return {text(0), text(1), text(2), sqlite3_column_int64(s, 3)};
}

// ---- one operation of each kind and variant; false when it failed ----

struct Direct {
    tolvane::sql::StatementHandle select_pk = prepare_direct(select_pk_sql);
    tolvane::sql::StatementHandle insert = prepare_direct(insert_sql);
    tolvane::sql::StatementHandle select_all = prepare_direct(select_all_sql);
};

Direct& direct() {
    static Direct statements;
    return statements;
}

const Json& pk_values() {
    static const Json values = Json::array({"item-0421"});
    return values;
}

const Json& insert_values() {
    static const Json values =
        Json::array({"3f2a9c1e-7b1d-4c55-9a0e-2d4b8f6e1a77", "save", 42, "2026-01-31T09:15:00.000Z"});
    return values;
}

bool select_pk_direct() {
    sqlite3_stmt* s = direct().select_pk.get();
    sqlite3_bind_text(s, 1, "item-0421", -1, SQLITE_STATIC);
    bool ok = sqlite3_step(s) == SQLITE_ROW;
    if (ok) {
        benchmark::DoNotOptimize(read_item(s));
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return ok;
}

bool select_pk_bridge() {
    auto rows = world().bridge->select(db_url, select_pk_sql, pk_values());
    benchmark::DoNotOptimize(rows);
    return rows && rows->size() == 1;
}

bool pipe_round_trip(const std::string& request) {
    world().pipe->send_line(request);
    auto reply = world().pipe->read_line();
    benchmark::DoNotOptimize(reply);
    return reply.find("\"ok\":true") != std::string::npos;
}

bool select_pk_pipe() {
    static const auto request = pipe_request("sql:select", select_pk_sql, pk_values());
    return pipe_round_trip(request);
}

bool insert_direct() {
    sqlite3_stmt* s = direct().insert.get();
    sqlite3_bind_text(s, 1, "3f2a9c1e-7b1d-4c55-9a0e-2d4b8f6e1a77", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "save", -1, SQLITE_STATIC);
    sqlite3_bind_double(s, 3, 42.0);
    sqlite3_bind_text(s, 4, "2026-01-31T09:15:00.000Z", -1, SQLITE_STATIC);
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    benchmark::DoNotOptimize(sqlite3_changes64(world().direct.get()));
    benchmark::DoNotOptimize(sqlite3_last_insert_rowid(world().direct.get()));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return ok;
}

bool insert_bridge() {
    auto result = world().bridge->execute(db_url, insert_sql, insert_values());
    benchmark::DoNotOptimize(result);
    return result.has_value();
}

bool insert_pipe() {
    static const auto request = pipe_request("sql:execute", insert_sql, insert_values());
    return pipe_round_trip(request);
}

bool select_all_direct() {
    sqlite3_stmt* s = direct().select_all.get();
    std::vector<ItemRow> rows;
    rows.reserve(item_count);
    while (sqlite3_step(s) == SQLITE_ROW) {
        rows.push_back(read_item(s));
    }
    sqlite3_reset(s);
    benchmark::DoNotOptimize(rows);
    return rows.size() == item_count;
}

bool select_all_bridge() {
    static const Json values = Json::array();
    auto rows = world().bridge->select(db_url, select_all_sql, values);
    benchmark::DoNotOptimize(rows);
    return rows && rows->size() == item_count;
}

bool select_all_pipe() {
    static const auto request = pipe_request("sql:select", select_all_sql, Json::array());
    return pipe_round_trip(request);
}

using Operation = bool (*)();

struct Group {
    const char* name;
    Operation direct, bridge, pipe;
    int rounds; // for the interleaved measurement
};

const Group groups[] = {
    {"sql_select_pk", select_pk_direct, select_pk_bridge, select_pk_pipe, 3000},
    {"sql_insert", insert_direct, insert_bridge, insert_pipe, 400},
    {"sql_select_1000", select_all_direct, select_all_bridge, select_all_pipe, 300},
};

void run(benchmark::State& state, Operation op) {
    for (auto _ : state) {
        if (!op()) {
            state.SkipWithError("operation failed");
            break;
        }
    }
}

void sql_select_pk_direct(benchmark::State& state) {
    run(state, select_pk_direct);
}
void sql_select_pk_bridge(benchmark::State& state) {
    run(state, select_pk_bridge);
}
void sql_select_pk_pipe(benchmark::State& state) {
    run(state, select_pk_pipe);
}
void sql_insert_direct(benchmark::State& state) {
    run(state, insert_direct);
}
void sql_insert_bridge(benchmark::State& state) {
    run(state, insert_bridge);
}
void sql_insert_pipe(benchmark::State& state) {
    run(state, insert_pipe);
}
void sql_select_1000_direct(benchmark::State& state) {
    run(state, select_all_direct);
}
void sql_select_1000_bridge(benchmark::State& state) {
    run(state, select_all_bridge);
}
void sql_select_1000_pipe(benchmark::State& state) {
    run(state, select_all_pipe);
}

BENCHMARK(sql_select_pk_direct)->Name("sql_select_pk/direct")->Unit(benchmark::kMicrosecond);
BENCHMARK(sql_select_pk_bridge)->Name("sql_select_pk/bridge")->Unit(benchmark::kMicrosecond);
BENCHMARK(sql_select_pk_pipe)->Name("sql_select_pk/pipe")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(sql_insert_direct)->Name("sql_insert/direct")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(sql_insert_bridge)->Name("sql_insert/bridge")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(sql_insert_pipe)->Name("sql_insert/pipe")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(sql_select_1000_direct)->Name("sql_select_1000/direct")->Unit(benchmark::kMicrosecond);
BENCHMARK(sql_select_1000_bridge)->Name("sql_select_1000/bridge")->Unit(benchmark::kMicrosecond);
BENCHMARK(sql_select_1000_pipe)->Name("sql_select_1000/pipe")->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    world(); // set up before the first measurement
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The file system's fsync latency drifts by an order of magnitude on shared machines, which
    // swamps sequential measurements of the commits. So the ratios come from interleaved rounds:
    // each round runs direct, bridge and pipe once, and the medians are compared.
    std::printf("\nInterleaved rounds, median wall time per operation, ratio to the SQLite C API:\n");
    std::printf("%-16s %7s %11s %11s %11s %9s %9s\n", "statement", "rounds", "direct us", "bridge us",
                "pipe us", "bridge x", "pipe x");
    for (const Group& group : groups) {
        std::vector<double> times[3];
        const Operation variants[3] = {group.direct, group.bridge, group.pipe};
        for (int round = 0; round < group.rounds; ++round) {
            for (int v = 0; v < 3; ++v) {
                auto started = std::chrono::steady_clock::now();
                if (!variants[v]()) {
                    std::fprintf(stderr, "%s: operation failed\n", group.name);
                    return 1;
                }
                times[v].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
                        .count());
            }
        }
        double median[3];
        for (int v = 0; v < 3; ++v) {
            std::sort(times[v].begin(), times[v].end());
            median[v] = times[v][times[v].size() / 2];
        }
        std::printf("%-16s %7d %11.2f %11.2f %11.2f %9.2f %9.2f\n", group.name, group.rounds, median[0],
                    median[1], median[2], median[1] / median[0], median[2] / median[0]);
    }
    return 0;
}
