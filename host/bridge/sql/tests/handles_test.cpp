/*
 * Checks that the SQL layer's owning types release what they hold exactly where they should,
 * whether a handle is moved, goes out of scope or is spent by a commit. The tests ask SQLite or
 * the file system for the outcome where they can: the connection's statement list, its autocommit
 * flag, the -wal file, a row count. The handle tests open raw connections themselves, while the
 * transaction tests share a fixture with an open file database and a table t. The last test opens
 * a second connection to that file to watch its statement cache.
 */
#include "bridge/sql/connection.hpp"
#include "bridge/sql/handles.hpp"
#include "bridge/sql/tests/temp_dir.hpp"
#include "bridge/sql/transaction.hpp"

#include <gtest/gtest.h>
#include <type_traits>

namespace tolvane::sql {
namespace {

// These hold at compile time. A destructor that throws while an error unwinds the stack ends the
// process, and a copyable owner would let two objects release the same pointer.
static_assert(std::is_nothrow_destructible_v<DatabaseHandle>);
static_assert(std::is_nothrow_destructible_v<StatementHandle>);
static_assert(std::is_nothrow_destructible_v<Transaction>);
static_assert(std::is_nothrow_move_constructible_v<DatabaseHandle>);
static_assert(std::is_nothrow_move_constructible_v<StatementHandle>);
static_assert(!std::is_copy_constructible_v<DatabaseHandle>);
static_assert(!std::is_copy_constructible_v<StatementHandle>);
static_assert(!std::is_copy_constructible_v<Transaction>);

// The pointer is wrapped even after a failed open, because sqlite3_open usually hands back a
// connection that must still be closed. The check is an EXPECT since gtest's ASSERT macros need a
// function that returns void.
DatabaseHandle open_memory() {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    return DatabaseHandle(raw);
}

TEST(Handles, StatementHandleFinalizesOnceAndMoves) {
    auto db = open_memory();
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT 1", -1, &raw, nullptr), SQLITE_OK);
    {
        StatementHandle first(raw);
        StatementHandle second(std::move(first));
        EXPECT_FALSE(first); // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(second.get(), raw);
        // With a null second argument SQLite returns the connection's first live statement, so
        // getting raw back shows that the move did not finalize it.
        EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), raw);
        StatementHandle third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
    }
    // Null means that the connection has no statement left, so the last owner finalized it at the
    // end of the block.
    EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr);
}

TEST(Handles, DatabaseHandleClosesTheConnection) {
    testing::TempDir temp;
    auto file = temp.path() / "h.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        DatabaseHandle db(raw);
        // Creating the table after the switch to WAL writes to the log, which is why the -wal file
        // exists while the connection is open.
        ASSERT_EQ(
            sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; CREATE TABLE t(x)", nullptr, nullptr, nullptr),
            SQLITE_OK);
        // From here moved is the owner. It is destroyed before db, which has nothing left to
        // close.
        DatabaseHandle moved(std::move(db));
        EXPECT_TRUE(std::filesystem::exists(temp.path() / "h.db-wal"));
    }
    // The last connection to a WAL database removes the -wal file when it closes.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "h.db-wal"));
}

// The connection is declared after temp and so destroyed before it: the database is closed by the
// time the directory object goes.
struct TransactionTest : ::testing::Test {
    testing::TempDir temp;
    std::unique_ptr<Connection> connection;
    void SetUp() override {
        ConnectionOptions options;
        options.create = true;
        auto opened = Connection::open(temp.path() / "t.db", options);
        ASSERT_TRUE(opened) << opened.error();
        connection = std::move(*opened);
        ASSERT_TRUE(connection->execute_maintenance("CREATE TABLE t(x INTEGER)"));
    }
    // Prepares its own statement rather than using the connection's cache. The result is read
    // before the local handle finalizes the statement on return.
    long long count() {
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(connection->handle(), "SELECT count(*) FROM t", -1, &raw, nullptr);
        StatementHandle statement(raw);
        sqlite3_step(raw);
        return sqlite3_column_int64(raw, 0);
    }
};

TEST_F(TransactionTest, RollsBackUnlessCommitted) {
    {
        auto transaction = Transaction::begin(*connection);
        ASSERT_TRUE(transaction) << transaction.error();
        ASSERT_TRUE(connection->execute_script("INSERT INTO t VALUES (1)"));
    }
    EXPECT_EQ(count(), 0);
    // A nonzero autocommit flag means no transaction is open, so the guard's end ran the rollback
    // and did not merely leave the row unseen.
    EXPECT_NE(sqlite3_get_autocommit(connection->handle()), 0);
    {
        auto transaction = Transaction::begin(*connection);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(connection->execute_script("INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(transaction->commit());
        // The first commit spends the guard: a second one fails, and the row still counted below
        // shows that its destructor undoes nothing.
        EXPECT_FALSE(transaction->commit());
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(TransactionTest, BeginInsideATransactionFails) {
    auto outer = Transaction::begin(*connection);
    ASSERT_TRUE(outer);
    // SQLite does not nest transactions, so the second BEGIN fails and its message reaches the
    // caller.
    auto inner = Transaction::begin(*connection);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error(),
              "error returned from database: (code: 1) cannot start a transaction within a transaction");
}

TEST_F(TransactionTest, MovedGuardRollsBackOnce) {
    ASSERT_TRUE(connection->execute_script("INSERT INTO t VALUES (1)"));
    {
        auto transaction = Transaction::begin(*connection);
        ASSERT_TRUE(transaction);
        // The moved-from guard outlives this one, as locals are destroyed in reverse order. The
        // row is back afterwards because the DELETE was undone.
        Transaction moved(std::move(*transaction));
        ASSERT_TRUE(connection->execute_script("DELETE FROM t"));
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(TransactionTest, StatementCacheEvictsTheLeastRecentlyUsed) {
    // The create option is not needed here, as the fixture has already made the file.
    ConnectionOptions options;
    options.statement_cache_capacity = 3;
    auto opened = Connection::open(temp.path() / "t.db", options);
    ASSERT_TRUE(opened);
    auto& c = **opened;
    auto prepare = [&](const std::string& sql) {
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(c.handle(), sql.c_str(), -1, &raw, nullptr);
        return c.cache(sql, StatementHandle(raw));
    };
    auto* one = prepare("SELECT 1");
    prepare("SELECT 2");
    prepare("SELECT 3");
    // The lookup itself changes the order. Without it SELECT 1 would be the oldest of the three
    // and the next insert would evict it instead of SELECT 2.
    EXPECT_EQ(c.find_cached("SELECT 1"), one); // now most recently used
    prepare("SELECT 4");                       // evicts SELECT 2
    EXPECT_EQ(c.cached_statements(), 3U);
    EXPECT_EQ(c.find_cached("SELECT 2"), nullptr);
    EXPECT_EQ(c.find_cached("SELECT 1"), one);
    EXPECT_NE(c.find_cached("SELECT 3"), nullptr);
    EXPECT_NE(c.find_cached("SELECT 4"), nullptr);
}

} // namespace
} // namespace tolvane::sql
