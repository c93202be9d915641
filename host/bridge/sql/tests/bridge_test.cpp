// SqlBridge as a whole: the registered operations and their argument errors, load semantics and the
// migration runner with small synthetic migration lists.

#include "bridge/executor.hpp"
#include "bridge/router.hpp"
#include "bridge/sql/digest.hpp"
#include "bridge/sql/handles.hpp"
#include "bridge/sql/tests/temp_dir.hpp"
#include "bridge/sql_bridge.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace tolvane::sql {
namespace {

// Member order matters: the bridge takes the folder's path, and the router takes the registry and
// the three executors, so each must be declared after what it is built from. Destruction runs in
// reverse, which keeps the temporary folder until the bridge and the worker threads are gone.
struct Harness {
    testing::TempDir temp;
    SqlBridge bridge{temp.path()};
    ipc::Registry registry;
    ipc::LoopExecutor main;
    ipc::ThreadPool workers{4};
    ipc::ThreadPool serial{1};
    ipc::Router router{registry, main, workers, serial};
    Harness() { register_sql_bridge(registry, bridge); }

    // Turns the router's callback style into a plain call. The callback writes to a local through
    // a reference, so the method must not return before the reply has arrived; there is no time
    // limit, and an operation that never replied would hang the test.
    Result<Json> call(std::string op, Json args) {
        std::optional<Result<Json>> out;
        router.dispatch(std::move(op), std::move(args), [&](Result<Json> r) { out = std::move(r); });
        // Skipped when the reply came inside dispatch. Otherwise this thread has to run the main
        // loop itself, because nothing else in the harness does, and a worker's reply is delivered
        // through it.
        while (!out) {
            main.run_until_idle();
            std::this_thread::yield();
        }
        return *out;
    }
};

TEST(SqlOperations, RegisteredOnTheWorkerLane) {
    Harness h;
    for (const char* name : {"sql:load", "sql:execute", "sql:select", "sql:close"}) {
        const auto* entry = h.registry.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->lane, ipc::Lane::worker);
    }
}

TEST(SqlOperations, ResultShapesThroughTheRouter) {
    Harness h;
    EXPECT_EQ(*h.call("sql:load", {{"db", "sqlite:r.db"}}), "sqlite:r.db");
    testing::host_schema(h.temp.path() / "r.db", "CREATE TABLE x (id INTEGER PRIMARY KEY, v)");
    // No `values` key is given here, an array in the insert below and null in the select after it:
    // all three forms are accepted. The table is empty and nothing has been inserted yet, hence 0
    // rows and row id 0.
    EXPECT_EQ(*h.call("sql:execute", {{"db", "sqlite:r.db"}, {"query", "DELETE FROM x"}}),
              Json::array({0, 0}));
    EXPECT_EQ(*h.call("sql:execute",
                      {{"db", "sqlite:r.db"}, {"query", "INSERT INTO x (v) VALUES ($1)"}, {"values", {"a"}}}),
              Json::array({1, 1}));
    EXPECT_EQ(
        *h.call("sql:select", {{"db", "sqlite:r.db"}, {"query", "SELECT * FROM x"}, {"values", nullptr}}),
        Json::parse(R"([{"id":1,"v":"a"}])"));
    EXPECT_EQ(*h.call("sql:close", {{"db", "sqlite:r.db"}}), true);
    // Without a `db` key, close answers true even though nothing is loaded any more. Naming a
    // database that is not loaded is an error instead, as the last case of ArgumentTypeErrors
    // shows.
    EXPECT_EQ(*h.call("sql:close", Json::object()), true);
}

TEST(SqlOperations, ArgumentTypeErrors) {
    Harness h;
    // Loaded first so that the cases naming this database can fail only because of their
    // arguments, and so that the check at the end has an entry that must survive them.
    ASSERT_TRUE(h.call("sql:load", {{"db", "sqlite:a.db"}}));
    struct Case {
        const char* op;
        Json args;
        const char* error;
    };
    // A null `db` counts as missing, while a number, boolean or array is reported as the wrong
    // type. The doubled braces in `{{"k", 1}}` build the object {"k":1}, which is refused because
    // only an array (or null) is accepted for `values`.
    const std::vector<Case> cases{
        {"sql:load", Json::object(), "command sql:load missing required key db"},
        {"sql:load", {{"db", 5}}, "invalid args `db` for command `sql:load`: expected a string"},
        {"sql:load", Json::array({"sqlite:a.db"}), "invalid args for command sql:load: expected an object"},
        {"sql:execute", {{"query", "SELECT 1"}}, "command sql:execute missing required key db"},
        {"sql:execute",
         {{"db", nullptr}, {"query", "SELECT 1"}},
         "command sql:execute missing required key db"},
        {"sql:execute",
         {{"db", true}, {"query", "SELECT 1"}},
         "invalid args `db` for command `sql:execute`: expected a string"},
        {"sql:execute", {{"db", "sqlite:a.db"}}, "command sql:execute missing required key query"},
        {"sql:execute",
         {{"db", "sqlite:a.db"}, {"query", 1}},
         "invalid args `query` for command `sql:execute`: expected a string"},
        {"sql:execute",
         {{"db", "sqlite:a.db"}, {"query", "SELECT 1"}, {"values", "a"}},
         "invalid args `values` for command `sql:execute`: expected an array"},
        {"sql:select",
         {{"db", "sqlite:a.db"}, {"query", "SELECT 1"}, {"values", {{"k", 1}}}},
         "invalid args `values` for command `sql:select`: expected an array"},
        {"sql:select",
         {{"db", Json::array()}, {"query", "SELECT 1"}},
         "invalid args `db` for command `sql:select`: expected a string"},
        {"sql:close", {{"db", 1}}, "invalid args `db` for command `sql:close`: expected a string"},
        {"sql:close", {{"db", "sqlite:zzz.db"}}, "database sqlite:zzz.db not loaded"},
    };
    for (const auto& c : cases) {
        auto result = h.call(c.op, c.args);
        ASSERT_FALSE(result) << c.op << " " << c.args.dump();
        EXPECT_EQ(result.error(), c.error) << c.op << " " << c.args.dump();
    }
    // None of the refused calls may have loaded or closed anything, so the list still holds just
    // the one database.
    EXPECT_EQ(h.bridge.loaded(), std::vector<std::string>{"sqlite:a.db"});
}

// A select by key already prepared is answered inside dispatch when nothing is unanswered; one
// asked while a request is unanswered, a long one, one that writes, or one not seen before goes to
// the workers, with the same answer.
TEST(SqlOperations, ACheapSelectIsAnsweredAtOnceOnlyWhenNothingIsUnanswered) {
    Harness h;
    const Json db = "sqlite:q.db";
    ASSERT_TRUE(h.call("sql:load", {{"db", db}}));
    testing::host_schema(h.temp.path() / "q.db", "CREATE TABLE x (id TEXT PRIMARY KEY, v)");
    ASSERT_TRUE(h.call("sql:execute", {{"db", db}, {"query", "INSERT INTO x VALUES ('k', 'one')"}}));
    // Whether the reply came inside dispatch, and the reply.
    auto ask = [&](const std::string& query, const Json& values) {
        std::optional<Result<Json>> out;
        h.router.dispatch("sql:select", {{"db", db}, {"query", query}, {"values", values}},
                          [&](Result<Json> r) { out = std::move(r); });
        // Must be read before the main loop runs below; after that, a reply from a worker could no
        // longer be told from one given inside dispatch.
        const bool at_once = out.has_value();
        while (!out) {
            h.main.run_until_idle();
            std::this_thread::yield();
        }
        return std::pair{at_once, *out};
    };
    const std::string by_key = "SELECT v FROM x WHERE id=$1";
    EXPECT_EQ(ask(by_key, {"k"}), std::pair(false, Result<Json>(Json::parse(R"([{"v":"one"}])"))))
        << "not prepared yet";
    // The first ask went through the workers and left the statement in the connection's cache, so
    // the same query text now meets the conditions of run_quick_select.
    EXPECT_EQ(ask(by_key, {"k"}), std::pair(true, Result<Json>(Json::parse(R"([{"v":"one"}])"))));

    // Asked while a write is unanswered: to the workers, behind it.
    std::optional<Result<Json>> written;
    // The main loop is not run between this dispatch and the next ask, so the update still counts
    // as unanswered when the select arrives.
    h.router.dispatch("sql:execute", {{"db", db}, {"query", "UPDATE x SET v='two'"}},
                      [&](Result<Json> r) { written = std::move(r); });
    // Only the way the reply came is checked here, not the value it read.
    EXPECT_FALSE(ask(by_key, {"k"}).first);
    // The ask above runs the same main loop, so the reply may already be in and the body may not
    // run at all. The wait makes sure that nothing is unanswered before the next check, which
    // expects an immediate answer.
    while (!written) {
        h.main.run_until_idle();
    }
    // The cache holds the prepared statement and not its rows, so the immediate answer already
    // shows the updated value.
    EXPECT_EQ(ask(by_key, {"k"}), std::pair(true, Result<Json>(Json::parse(R"([{"v":"two"}])"))));

    // Generating 100000 rows takes more virtual-machine steps than the quick path allows, although
    // the result is a single small row.
    const std::string long_count = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                   "100000) SELECT count(*) c FROM n";
    // RETURNING makes this insert yield rows like a select, so it is the read-only condition that
    // has to keep it off the quick path.
    const std::string writes = "INSERT INTO x (id, v) VALUES ($1, 'w') RETURNING id";
    // In round 0 neither text has been prepared, which alone sends both to the workers. In round 1
    // both have run before, so the step limit and the read-only check must do the refusing.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ask(long_count, nullptr), std::pair(false, Result<Json>(Json::parse(R"([{"c":100000}])"))));
        // A new id in each round (w0, then w1) keeps the primary key unique. It also means that an
        // insert run twice within one ask would fail instead of passing unnoticed.
        const Json id = fmt::format("w{}", round);
        auto [at_once, inserted] = ask(writes, Json::array({id}));
        EXPECT_FALSE(at_once);
        ASSERT_TRUE(inserted) << inserted.error();
        EXPECT_EQ(*inserted, Json::array({{{"id", id}}}));
    }
    // The three rows are 'k', 'w0' and 'w1': each insert took effect exactly once, although it was
    // offered to the quick path first.
    EXPECT_EQ(*h.call("sql:select", {{"db", db}, {"query", "SELECT count(*) c FROM x"}}),
              Json::parse(R"([{"c":3}])"));
}

TEST(SqlLoad, LoadingTwiceKeepsOnePoolAndTheData) {
    testing::TempDir temp;
    SqlBridge bridge(temp.path());
    ASSERT_TRUE(bridge.load("sqlite:x.db"));
    testing::host_schema(temp.path() / "x.db", "CREATE TABLE t (v)");
    auto again = bridge.load("sqlite:x.db");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "sqlite:x.db");
    EXPECT_EQ(bridge.loaded(), std::vector<std::string>{"sqlite:x.db"});
    // Succeeds only if the table made between the two loads is still there and the pool left by
    // the second load is usable.
    EXPECT_TRUE(bridge.execute("sqlite:x.db", "INSERT INTO t VALUES (1)", Json::array()));
}

TEST(SqlLoad, StatementsWaitingOnAReplacedPoolMoveToTheNewOne) {
    testing::TempDir temp;
    PoolOptions options;
    // With a single connection, the slow select occupies the whole pool and the insert has no
    // choice but to wait.
    options.max_connections = 1;
    SqlBridge bridge(temp.path(), options);
    ASSERT_TRUE(bridge.load("sqlite:x.db"));
    testing::host_schema(temp.path() / "x.db", "CREATE TABLE t (v)");
    // Hold the only connection with a slow statement, queue another behind it, then load again.
    std::jthread slow([&] {
        auto r =
            bridge.select("sqlite:x.db",
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000000) "
                          "SELECT count(*) AS c FROM n",
                          Json::array());
        // The statement already running when its pool is replaced must still finish normally.
        EXPECT_TRUE(r) << r.error();
    });
    // This pause and the one below give each thread time to reach the pool, so that the select
    // holds the connection and the insert is waiting when the second load comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::optional<Result<Json>> queued;
    std::jthread waiter(
        [&] { queued = bridge.execute("sqlite:x.db", "INSERT INTO t VALUES (1)", Json::array()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(bridge.load("sqlite:x.db"));
    // `queued` is written by the waiter thread without a lock, so it may be read only after this
    // join.
    waiter.join();
    slow.join();
    ASSERT_TRUE(queued.has_value());
    EXPECT_TRUE(*queued) << queued->error();
}

TEST(SqlLoad, AFileThatIsNotADatabaseFailsToLoad) {
    testing::TempDir temp;
    {
        // The stream closes at the end of this block, so the text is in the file before the bridge
        // opens it.
        std::ofstream out(temp.path() / "junk.db");
        out << "this is not an SQLite database, not at all, and it is long enough to have a header";
    }
    SqlBridge bridge(temp.path());
    auto loaded = bridge.load("sqlite:junk.db");
    ASSERT_FALSE(loaded);
    // Code 26 is SQLITE_NOTADB. SQLite reads the header lazily, not in sqlite3_open, so load has
    // to touch the content to report this itself instead of leaving it to the first query.
    EXPECT_EQ(loaded.error(), "error returned from database: (code: 26) file is not a database");
    EXPECT_TRUE(bridge.loaded().empty());
}

TEST(SqlLoad, AnExistingRollbackJournalFileIsNotSwitched) {
    testing::TempDir temp;
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((temp.path() / "old.db").c_str(), &raw), SQLITE_OK);
        // Takes ownership of the raw connection and closes it at the end of the block, before the
        // bridge opens the same file.
        DatabaseHandle db(raw);
        // Opening alone writes nothing. Creating a table gives the file a real header in SQLite's
        // default rollback-journal mode, so load meets an existing database and not an empty file.
        ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (v)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    SqlBridge bridge(temp.path());
    ASSERT_TRUE(bridge.load("sqlite:old.db"));
    // "delete" is SQLite's name for the ordinary rollback journal; "wal" here would mean that load
    // had converted the file.
    EXPECT_EQ(*bridge.select("sqlite:old.db", "PRAGMA journal_mode", Json::array()),
              Json::parse(R"([{"journal_mode":"delete"}])"));
}

// ---- The migration runner with synthetic lists ----

constexpr const char* url = "sqlite:m.db";

// Both helpers build a new SqlBridge over the same folder each time. Since a bridge runs its
// migrations on its first successful load, each call to load() stands for a new start of the
// program on the data left by the previous one.
struct MigrationTest : ::testing::Test {
    testing::TempDir temp;

    Result<Json> load(std::span<const Migration> list) {
        SqlBridge bridge(temp.path());
        bridge.register_migrations(url, list);
        return bridge.load(url);
    }
    // Registers no migrations, so looking at the database can neither apply a pending one nor trip
    // over a list that no longer matches.
    Json query(const std::string& sql) {
        SqlBridge bridge(temp.path());
        EXPECT_TRUE(bridge.load(url));
        auto r = bridge.select(url, sql, Json::array());
        EXPECT_TRUE(r) << r.error();
        // A failed query yields a null value, so the caller's comparison fails too and the error
        // result is never dereferenced.
        return r ? *r : Json();
    }
};

// The tests below depend on these details: each migration makes one table (a, b, c), whose
// presence tells whether it ran, and the second leaves exactly one row, 'x', in b.
const Migration one{1, "first", "CREATE TABLE a (v TEXT);"};
const Migration two{2, "second", "CREATE TABLE b (v TEXT); INSERT INTO b VALUES ('x');"};
const Migration three{3, "third", "CREATE TABLE c (v TEXT);"};

TEST_F(MigrationTest, AppliesInOrderAndRecordsBookkeeping) {
    const Migration list[] = {two, one}; // given out of order: applied in version order
    ASSERT_TRUE(load(list));
    // The time and the installation date differ from run to run, so the query reduces them to
    // conditions that give 1. A checksum is the 48 raw bytes of a SHA-384 digest, stored as a BLOB
    // and not as hex text.
    auto rows = query("SELECT version, description, success, length(checksum) AS n, typeof(checksum) AS t, "
                      "execution_time >= 0 AS timed, installed_on IS NOT NULL AS installed "
                      "FROM _schema_migrations ORDER BY version");
    EXPECT_EQ(rows, Json::parse(R"([
        {"version":1,"description":"first","success":1,"n":48,"t":"blob","timed":1,"installed":1},
        {"version":2,"description":"second","success":1,"n":48,"t":"blob","timed":1,"installed":1}])"));
    // A BLOB is decoded to an array of byte values, so the expected digest is turned into a list
    // of numbers as well. It is taken over the migration's SQL text alone, without version or
    // description.
    auto checksum = query("SELECT checksum FROM _schema_migrations WHERE version = 2")[0]["checksum"];
    auto expected = sha384(two.sql);
    ASSERT_TRUE(expected);
    EXPECT_EQ(checksum, Json(std::vector<unsigned>(expected->begin(), expected->end())));
}

TEST_F(MigrationTest, RunsOnlyTheFirstLoadInAProcess) {
    SqlBridge bridge(temp.path());
    const Migration list[] = {one};
    bridge.register_migrations(url, list);
    ASSERT_TRUE(bridge.load(url));
    testing::host_schema(temp.path() / "m.db", "DELETE FROM _schema_migrations");
    ASSERT_TRUE(bridge.load(url)); // would fail ("table a already exists") if it ran again
    // Still zero: the second load neither ran the migration nor wrote its row again.
    EXPECT_EQ(*bridge.select(url, "SELECT count(*) AS c FROM _schema_migrations", Json::array()),
              Json::parse(R"([{"c":0}])"));
}

TEST_F(MigrationTest, LaterVersionsAreAppliedOnTheNextRun) {
    const Migration first[] = {one};
    ASSERT_TRUE(load(first));
    // The list repeats the migration that is already applied. Running it again would fail because
    // table a exists, so success shows that only 2 and 3 were executed.
    const Migration all[] = {one, two, three};
    ASSERT_TRUE(load(all));
    EXPECT_EQ(query("SELECT group_concat(version) AS v FROM _schema_migrations"),
              Json::parse(R"([{"v":"1,2,3"}])"));
}

TEST_F(MigrationTest, AModifiedMigrationStopsEverything) {
    const Migration first[] = {one};
    ASSERT_TRUE(load(first));
    // Differs from the original by one trailing space. The checksum covers the exact text, so even
    // a change that means nothing to SQLite counts as a modification.
    const Migration changed{1, "first", "CREATE TABLE a (v TEXT); "};
    const Migration list[] = {changed, two};
    auto result = load(list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "migration 1 was previously applied but has been modified");
    // Migration 2 is unchanged and pending, yet it must not run once validation has failed.
    EXPECT_EQ(query("SELECT count(*) AS c FROM sqlite_schema WHERE name = 'b'"), Json::parse(R"([{"c":0}])"));
}

TEST_F(MigrationTest, AModifiedLaterMigrationIsFoundBeforeEarlierPendingOnesRun) {
    // Leaves a gap: 3 is applied while 2 is still unknown. When the second list arrives, 2 is
    // pending and comes before the changed 3, so b would be created if each migration were checked
    // only when its turn came.
    const Migration first[] = {one, three};
    ASSERT_TRUE(load(first));
    const Migration changed{3, "third", "CREATE TABLE c (v INTEGER);"};
    const Migration list[] = {one, two, changed};
    auto result = load(list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "migration 3 was previously applied but has been modified");
    EXPECT_EQ(query("SELECT count(*) AS c FROM sqlite_schema WHERE name = 'b'"), Json::parse(R"([{"c":0}])"));
}

TEST_F(MigrationTest, AMissingMigrationStopsEverything) {
    const Migration first[] = {one, two};
    ASSERT_TRUE(load(first));
    // Migration 2 is recorded in the database but absent from this list, while 3 is new. The
    // recorded rows must be checked against the list before anything pending runs, or table c
    // would appear.
    const Migration list[] = {one, three};
    auto result = load(list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "migration 2 was previously applied but is missing in the resolved migrations");
    EXPECT_EQ(query("SELECT count(*) AS c FROM sqlite_schema WHERE name = 'c'"), Json::parse(R"([{"c":0}])"));
}

TEST_F(MigrationTest, APartlyAppliedMigrationStopsEverything) {
    const Migration first[] = {one, two};
    ASSERT_TRUE(load(first));
    { testing::host_schema(temp.path() / "m.db", "UPDATE _schema_migrations SET success = false"); }
    // The update above cleared the flag on both recorded rows, and the error names the lower
    // version, 1. Migration 3 is there only to show that nothing pending runs.
    const Migration list[] = {one, two, three};
    auto result = load(list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "migration 1 is partially applied; fix and remove row from `_schema_migrations` table");
    EXPECT_EQ(query("SELECT count(*) AS c FROM sqlite_schema WHERE name = 'c'"), Json::parse(R"([{"c":0}])"));
}

TEST_F(MigrationTest, AFailingStatementRollsBackOnlyItsOwnMigration) {
    // The first two statements succeed and the third fails, so there is work to undo: table c and
    // the row 'y' must both disappear with the transaction.
    const Migration broken{
        3, "third", "CREATE TABLE c (v TEXT); INSERT INTO b VALUES ('y'); INSERT INTO nope VALUES (1);"};
    const Migration list[] = {one, two, broken};
    SqlBridge bridge(temp.path());
    bridge.register_migrations(url, list);
    auto result = bridge.load(url);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "while executing migration 3: error returned from database: (code: 1) no such table: nope");
    // Not registered.
    auto select = bridge.select(url, "SELECT 1", Json::array());
    ASSERT_FALSE(select);
    EXPECT_EQ(select.error(), "database sqlite:m.db not loaded");
    EXPECT_TRUE(bridge.loaded().empty());
    // 1 and 2 stay applied; nothing of 3 remains.
    EXPECT_EQ(query("SELECT group_concat(version) AS v FROM _schema_migrations"),
              Json::parse(R"([{"v":"1,2"}])"));
    EXPECT_EQ(query("SELECT count(*) AS c FROM sqlite_schema WHERE name = 'c'"), Json::parse(R"([{"c":0}])"));
    // Only the row from migration 2 is left; "x,y" would mean that the insert of the failed
    // migration had survived.
    EXPECT_EQ(query("SELECT group_concat(v) AS v FROM b"), Json::parse(R"([{"v":"x"}])"));
}

TEST_F(MigrationTest, ALoadAfterAFailedRunValidatesAndMigratesAgain) {
    // The reload of the boot error screen: a list whose run failed is still pending in this process.
    SqlBridge bridge(temp.path());
    const Migration first[] = {one, two};
    bridge.register_migrations(url, first);
    ASSERT_TRUE(bridge.load(url));
    ASSERT_TRUE(bridge.close(std::string(url)));

    // A second list whose migration 3 fails because of the data: the failure repeats on reload ...
    SqlBridge later(temp.path());
    // The index can be built only while the values in b are distinct. Migration 2 leaves one 'x'
    // and the writer below adds another, so the failure depends on the data and not on the SQL.
    const Migration strict{3, "third", "CREATE UNIQUE INDEX b_v ON b (v);"};
    const Migration list[] = {one, two, strict};
    later.register_migrations(url, list);
    {
        // This bridge has no migrations registered, so it can load the file and change its data
        // while migration 3 is pending for the other one.
        SqlBridge writer(temp.path());
        ASSERT_TRUE(writer.load(url));
        ASSERT_TRUE(writer.execute(url, "INSERT INTO b VALUES ('x')", Json::array()));
    }
    auto failed = later.load(url);
    ASSERT_FALSE(failed);
    // 2067 is the extended code for a unique violation: 19 (SQLITE_CONSTRAINT) + 8 * 256.
    EXPECT_EQ(failed.error(), "while executing migration 3: error returned from database: (code: 2067) "
                              "UNIQUE constraint failed: b.v");
    // The same error again shows that a failed run is not counted as done; otherwise this load
    // would skip the migrations and succeed, as in RunsOnlyTheFirstLoadInAProcess.
    auto again = later.load(url);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), failed.error());
    EXPECT_TRUE(later.loaded().empty());

    // ... and once the cause is gone, the next load finishes the migration and registers the database.
    {
        SqlBridge writer(temp.path());
        ASSERT_TRUE(writer.load(url));
        // Row 1 is the 'x' inserted by migration 2 and row 2 is the duplicate, so this leaves one
        // 'x' and the index can be built.
        ASSERT_TRUE(writer.execute(url, "DELETE FROM b WHERE rowid > 1", Json::array()));
    }
    ASSERT_TRUE(later.load(url));
    EXPECT_EQ(*later.select(url, "SELECT group_concat(version) AS v FROM _schema_migrations", Json::array()),
              Json::parse(R"([{"v":"1,2,3"}])"));
}

TEST_F(MigrationTest, ExecutionTimeIsMinusOneInsideTheTransactionThenUpdated) {
    // A trigger records the bookkeeping rows as they are inserted inside each migration's transaction.
    const Migration spy{1, "spy",
                        "CREATE TABLE inserted (version, execution_time);"
                        "CREATE TRIGGER spy AFTER INSERT ON _schema_migrations BEGIN "
                        "INSERT INTO inserted VALUES (NEW.version, NEW.execution_time); END;"};
    // The trigger is created by migration 1 and still catches that migration's own row, so the
    // bookkeeping insert must come after the migration's statements.
    const Migration list[] = {spy, two};
    ASSERT_TRUE(load(list));
    EXPECT_EQ(query("SELECT version, execution_time FROM inserted ORDER BY version"),
              Json::parse(R"([{"version":1,"execution_time":-1},{"version":2,"execution_time":-1}])"));
    // The minimum covers both rows, so a single -1 left in place would make this 0.
    EXPECT_EQ(query("SELECT min(execution_time) > 0 AS timed FROM _schema_migrations"),
              Json::parse(R"([{"timed":1}])"));
}

TEST_F(MigrationTest, BookkeepingFailuresAreReportedAsSuch) {
    // A migration that removes the bookkeeping table makes the bookkeeping insert fail.
    const Migration saboteur{1, "saboteur", "DROP TABLE _schema_migrations;"};
    // The DROP itself succeeds; what fails is the insert that should record it. The error
    // therefore says "while executing migrations", without the version number that a failing
    // migration statement gets.
    const Migration list[] = {saboteur};
    auto result = load(list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "while executing migrations: error returned from database: (code: 1) no such "
                              "table: _schema_migrations");
}

} // namespace
} // namespace tolvane::sql
