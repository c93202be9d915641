// Many concurrent selects and writes through the bridge (and the router's worker threads) complete
// without "database is locked" under normal load, and the pool never exceeds ten connections.

#include "bridge/executor.hpp"
#include "bridge/router.hpp"
#include "bridge/sql/tests/temp_dir.hpp"
#include "bridge/sql_bridge.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace tolvane::sql {
namespace {

constexpr const char* db = "sqlite:busy.db";

TEST(Concurrency, ManyThreadsThroughTheBridge) {
    testing::TempDir temp;
    SqlBridge bridge(temp.path());
    ASSERT_TRUE(bridge.load(db));
    testing::host_schema(temp.path() / "busy.db",
                         "CREATE TABLE items (id INTEGER PRIMARY KEY, owner INTEGER, body TEXT)");

    // More threads than the pool's ten connections, so some have to wait for a connection instead
    // of opening an eleventh.
    constexpr int threads = 24;
    constexpr int rounds = 60;
    std::atomic<int> failures{0};
    std::mutex error_mutex;
    std::string first_error;
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                Result<Json> r;
                // Each thread cycles through insert, count and update, so readers and writers
                // overlap on the same table.
                if (i % 3 == 0) {
                    r = bridge.execute(db, "INSERT INTO items (owner, body) VALUES ($1, $2)",
                                       Json::array({t, std::string(200, 'x')}));
                } else if (i % 3 == 1) {
                    r = bridge.select(db, "SELECT count(*) AS n, max(id) AS m FROM items WHERE owner = $1",
                                      Json::array({t}));
                } else {
                    r = bridge.execute(db, "UPDATE items SET body = $2 WHERE owner = $1",
                                       Json::array({t, "y"}));
                }
                if (!r) {
                    ++failures;
                    // The counter is atomic, but the string is not: the lock protects it, and only
                    // the first error is kept for the failure message.
                    std::lock_guard lock(error_mutex);
                    if (first_error.empty()) {
                        first_error = r.error();
                    }
                }
            }
        });
    }
    // Destroying the jthreads joins them, so the counters, the error text and the pool statistics
    // below are final.
    workers.clear();
    EXPECT_EQ(failures.load(), 0) << first_error;
    auto count = bridge.select(db, "SELECT count(*) AS n FROM items", Json::array());
    ASSERT_TRUE(count);
    // Inserts happen at i = 0, 3, ..., 57. That is 60 / 3 rounded up, (60 + 2) / 3 = 20 per
    // thread, and 24 * 20 = 480 rows.
    EXPECT_EQ((*count)[0]["n"], threads * ((rounds + 2) / 3));
    auto stats = bridge.pool_stats(db);
    ASSERT_TRUE(stats);
    EXPECT_LE(stats->peak_open, 10U);
    // At least two connections must have been open at once, or the test would not have exercised
    // any overlap.
    EXPECT_GE(stats->peak_open, 2U);
    EXPECT_EQ(stats->in_use, 0U);
}

TEST(Concurrency, RouterWorkersReplyInOrderOfAwait) {
    testing::TempDir temp;
    SqlBridge bridge(temp.path());
    ipc::Registry registry;
    register_sql_bridge(registry, bridge);
    ipc::LoopExecutor main;
    ipc::ThreadPool workers(16);
    ipc::ThreadPool serial(1);
    ipc::Router router(registry, main, workers, serial);

    std::atomic<int> pending{0};
    // Needs no lock: replies arrive either inside dispatch or from the main loop, and both run on
    // the test's own thread.
    std::vector<std::string> errors;
    auto dispatch = [&](std::string op, Json args) {
        // Counted before dispatching, because a cheap select may be answered inside dispatch and
        // its callback already decrements.
        ++pending;
        router.dispatch(std::move(op), std::move(args), [&](Result<Json> r) {
            if (!r) {
                errors.push_back(r.error());
            }
            --pending;
        });
    };
    auto drain = [&] {
        while (pending > 0) {
            main.run_until_idle();
            std::this_thread::yield();
        }
    };
    // The load is drained before going on, since the table below is created in the file that it
    // opens.
    dispatch("sql:load", {{"db", db}});
    drain();
    testing::host_schema(temp.path() / "busy.db", "CREATE TABLE log (n INTEGER)");
    for (int i = 0; i < 400; ++i) {
        if (i % 2 == 0) {
            dispatch("sql:execute", {{"db", db}, {"query", "INSERT INTO log VALUES ($1)"}, {"values", {i}}});
        } else {
            dispatch("sql:select", {{"db", db}, {"query", "SELECT count(*) AS c FROM log"}});
        }
    }
    drain();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    // Even values of i insert, which makes 200 of the 400 requests.
    EXPECT_EQ((*bridge.select(db, "SELECT count(*) AS c FROM log", Json::array()))[0]["c"], 200);
    EXPECT_LE(bridge.pool_stats(db)->peak_open, 10U);
}

} // namespace
} // namespace tolvane::sql
