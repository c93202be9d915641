/*
 * Runs the connection pool against a real WAL file and checks when it opens, reuses, lends and
 * closes connections. A test builds a pool with its own options, takes leases with acquire() and
 * gives them back by destroying them, then reads the outcome from stats(). The timing tests
 * shorten one timeout to some tens of milliseconds and leave the others at their long defaults, so
 * the cause of a close or a failure is known. The last tests look at the connection itself: its
 * statement cache, its settings and the state a previous lease left behind.
 */
#include "bridge/sql/pool.hpp"
#include "bridge/sql/query.hpp"
#include "bridge/sql/tests/temp_dir.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace tolvane::sql {
namespace {

using namespace std::chrono_literals;

// Creates the database file before any pool exists, since the pools here open it without being
// told to create it. The connection used for that is closed when SetUp returns.
struct PoolTest : ::testing::Test {
    testing::TempDir temp;
    std::filesystem::path file;

    void SetUp() override {
        file = temp.path() / "pool.db";
        ConnectionOptions create;
        create.create = true;
        auto c = Connection::open(file, create);
        ASSERT_TRUE(c) << c.error();
        ASSERT_TRUE((*c)->execute_maintenance("PRAGMA journal_mode = WAL; CREATE TABLE t (v)"));
    }
    std::shared_ptr<Pool> make(PoolOptions options) { return Pool::create(file, options); }
    // Waits up to `limit` for `condition`.
    template <typename F>
    static bool eventually(F condition, std::chrono::milliseconds limit = 3000ms) {
        // Uses the steady clock, so a change of the system time cannot stretch or cut the wait.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        // One last look after the deadline, for a condition that became true during the final
        // sleep.
        return condition();
    }
};

TEST_F(PoolTest, DefaultsAreThoseOfTheDescription) {
    PoolOptions options;
    EXPECT_EQ(options.max_connections, 10U);
    EXPECT_EQ(options.acquire_timeout, 30s);
    EXPECT_EQ(options.idle_timeout, 10min);
    EXPECT_EQ(options.max_lifetime, 30min);
    EXPECT_EQ(options.busy_timeout, 5s);
    EXPECT_EQ(options.statement_cache_capacity, 100U);
}

TEST_F(PoolTest, ReusesTheMostRecentlyReturnedConnection) {
    auto pool = make({});
    // Each lease ends with its loop pass, so the next acquire finds that connection idle: five
    // leases, one open.
    for (int i = 0; i < 5; ++i) {
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
    }
    auto stats = pool->stats();
    EXPECT_EQ(stats.opened_total, 1U);
    EXPECT_EQ(stats.open, 1U);
    EXPECT_EQ(stats.idle, 1U);
    EXPECT_EQ(stats.in_use, 0U);
}

// A cheap select on the calling thread takes the idle connection that prepared it, wherever that
// one stands among the idle ones; none when no idle connection has prepared it.
TEST_F(PoolTest, AnIdleConnectionThatPreparedTheStatementIsTakenForIt) {
    auto pool = make({});
    const std::string by_value = "SELECT v FROM t WHERE v = $1";
    const Connection* prepared = nullptr;
    {
        auto a = pool->acquire();
        auto b = pool->acquire();
        ASSERT_TRUE(a && b);
        // Running the query leaves its prepared statement in the cache of a's connection, while
        // b's connection never sees this text.
        ASSERT_TRUE(run_query(**a, by_value, Json::array({1}), QueryMode::select));
        prepared = &**a;
        // Declared last, so it is destroyed first and a's connection goes back before b's.
        // Choosing by recency alone would then give b's connection, which makes the check below
        // meaningful.
        auto returned_first = std::move(*a); // b comes back after a: the most recently returned
    }
    // Two connections are idle at this point, but neither has prepared this text, so the call
    // yields no lease rather than just any connection.
    EXPECT_FALSE(pool->try_acquire_idle_prepared("SELECT 1"));
    // The second round shows that a returned connection can be found by its statement again. One
    // idle connection remains during each lease: the other of the two.
    for (int round = 0; round < 2; ++round) {
        auto lease = pool->try_acquire_idle_prepared(by_value);
        ASSERT_TRUE(lease);
        EXPECT_EQ(&**lease, prepared);
        EXPECT_EQ(pool->stats().idle, 1U);
    }
    EXPECT_EQ(pool->stats().in_use, 0U);
    pool->close();
    EXPECT_FALSE(pool->try_acquire_idle_prepared(by_value));
}

TEST_F(PoolTest, NeverOpensMoreThanTheLimitAndTimesOutWaiting) {
    PoolOptions options;
    options.max_connections = 2;
    options.acquire_timeout = 150ms;
    auto pool = make(options);
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
    auto started = std::chrono::steady_clock::now();
    auto c = pool->acquire();
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), pool_timeout_error);
    // The bound lies 10 ms under the 150 ms timeout, so a wait measured slightly short still
    // passes.
    EXPECT_GE(waited, 140ms);
    // The peak shows that the third acquire did not open a connection even for a moment.
    EXPECT_EQ(pool->stats().peak_open, 2U);
    EXPECT_EQ(pool->stats().in_use, 2U);
}

TEST_F(PoolTest, AWaiterGetsTheConnectionThatComesBack) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = make(options);
    // The optional lets the test return the connection at a chosen point with reset() instead of
    // at the end of a scope.
    auto held = std::make_optional(pool->acquire());
    ASSERT_TRUE(*held);
    auto waiter = std::async(std::launch::async, [&] { return pool->acquire().has_value(); });
    // Gives the waiter time to block. If it starts later than that it finds the connection idle,
    // and the checks hold all the same.
    std::this_thread::sleep_for(50ms);
    held.reset();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(pool->stats().opened_total, 1U);
}

TEST_F(PoolTest, IdleConnectionsAreClosedByTheReaper) {
    PoolOptions options;
    options.idle_timeout = 60ms;
    auto pool = make(options);
    {
        auto a = pool->acquire();
        auto b = pool->acquire();
        ASSERT_TRUE(a && b);
    }
    EXPECT_EQ(pool->stats().idle, 2U);
    // The reaper works in the background, so its effect is polled for rather than expected at
    // once.
    EXPECT_TRUE(eventually([&] { return pool->stats().open == 0; }));
    EXPECT_EQ(pool->stats().closed_total, 2U);
    // The pool opens a new connection on demand afterwards.
    EXPECT_TRUE(pool->acquire());
    // Two connections opened for the first block and one for the acquire above make three.
    EXPECT_EQ(pool->stats().opened_total, 3U);
}

TEST_F(PoolTest, ConnectionsPastTheirLifetimeAreReplaced) {
    PoolOptions options;
    // The idle timeout keeps its default of 10 minutes, so a close within this test comes from the
    // lifetime.
    options.max_lifetime = 80ms;
    auto pool = make(options);
    {
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
        std::this_thread::sleep_for(100ms);
    } // returned after its lifetime: closed instead of pooled
    // Checked without polling, because the return of the lease closes the expired connection
    // itself and does not leave it to the reaper.
    EXPECT_EQ(pool->stats().open, 0U);
    {
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
    }
    // An idle connection reaching its lifetime is closed by the reaper too.
    EXPECT_TRUE(eventually([&] { return pool->stats().open == 0; }));
    EXPECT_EQ(pool->stats().opened_total, 2U);
}

TEST_F(PoolTest, CloseFailsWaitersAndClosesLeasedConnectionsOnReturn) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = make(options);
    auto held = std::make_optional(pool->acquire());
    ASSERT_TRUE(*held);
    auto waiter = std::async(std::launch::async, [&] { return pool->acquire(); });
    std::this_thread::sleep_for(50ms);
    // Closing wakes the blocked waiter with an error at once. It does not take the connection away
    // from the lease still held, which stays counted as open until it is returned.
    pool->close();
    auto waited = waiter.get();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), pool_closed_error);
    EXPECT_EQ(pool->stats().open, 1U);
    held.reset();
    EXPECT_EQ(pool->stats().open, 0U);
    auto later = pool->acquire();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), pool_closed_error);
}

TEST_F(PoolTest, AFailedOpenGivesTheSlotBack) {
    // The options do not ask for the file to be created, so the open fails. The slot reserved for
    // it must be released, or repeated failures would use up the limit.
    auto pool = Pool::create(temp.path() / "missing.db", {});
    auto lease = pool->acquire();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), "error returned from database: (code: 14) unable to open database file");
    EXPECT_EQ(pool->stats().open, 0U);
    EXPECT_EQ(pool->stats().in_use, 0U);
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "missing.db"));
}

TEST_F(PoolTest, EachConnectionCachesUpToOneHundredStatements) {
    auto pool = make({});
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    // With 150 different texts and room for 100, the oldest 50 are evicted: SELECT 0 to SELECT 49
    // are gone and SELECT 50 to SELECT 149 remain.
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(run_query(**lease, "SELECT " + std::to_string(i), Json::array(), QueryMode::select));
    }
    EXPECT_EQ((*lease)->cached_statements(), 100U);
    // Statements with several statements are not cached.
    ASSERT_TRUE(run_query(**lease, "SELECT 1; SELECT 2", Json::array(), QueryMode::select));
    EXPECT_EQ((*lease)->cached_statements(), 100U);
    EXPECT_NE((*lease)->find_cached("SELECT 149"), nullptr);
    EXPECT_EQ((*lease)->find_cached("SELECT 0"), nullptr);
}

TEST_F(PoolTest, ConnectionsAreConfigured) {
    auto pool = make({});
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    auto rows = run_query(**lease, "PRAGMA foreign_keys", Json::array(), QueryMode::select);
    ASSERT_TRUE(rows);
    // SQLite normally leaves foreign keys off on a new connection, so a 1 here comes from the
    // connection's setup. The 5000 ms below is the default busy timeout of 5 s.
    EXPECT_EQ(*rows, Json::parse(R"([{"foreign_keys":1}])"));
    rows = run_query(**lease, "PRAGMA busy_timeout", Json::array(), QueryMode::select);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, Json::parse(R"([{"timeout":5000}])"));
}

TEST_F(PoolTest, AnOpenTransactionIsRolledBackWhenTheLeaseEnds) {
    auto pool = make({});
    {
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
        // The script leaves its transaction open on purpose, and the autocommit flag of 0 confirms
        // it before the lease ends.
        ASSERT_TRUE(run_query(**lease, "BEGIN; INSERT INTO t VALUES (1)", Json::array(), QueryMode::execute));
        EXPECT_EQ(sqlite3_get_autocommit((*lease)->handle()), 0);
    }
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    // A transaction still open here would take in the next user's statements and hold its locks.
    // The count of 0 shows that it was rolled back, not committed.
    EXPECT_NE(sqlite3_get_autocommit((*lease)->handle()), 0);
    EXPECT_EQ(*run_query(**lease, "SELECT count(*) AS c FROM t", Json::array(), QueryMode::select),
              Json::parse(R"([{"c":0}])"));
}

} // namespace
} // namespace tolvane::sql
