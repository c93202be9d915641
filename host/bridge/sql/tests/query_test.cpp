// The binding and decoding tables, placeholders and error texts, through SqlBridge.

#include "bridge/sql/tests/temp_dir.hpp"
#include "bridge/sql_bridge.hpp"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <thread>
#include <vector>

namespace tolvane::sql {
namespace {

// The name the bridge knows the database by. The file behind it is query.db in the directory given
// to the bridge, the same file that schema() reaches by path.
constexpr const char* db = "sqlite:query.db";

// Member order matters: temp is built first because the bridge is constructed from its path, and
// it is destroyed after the bridge. In table t the columns i, r, s and b are declared with a type,
// while n has none and so stores a value as it was bound.
struct QueryTest : ::testing::Test {
    testing::TempDir temp;
    SqlBridge bridge{temp.path()};

    void SetUp() override {
        ASSERT_TRUE(bridge.load(db));
        schema("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n)");
    }
    void schema(const char* sql) { testing::host_schema(temp.path() / "query.db", sql); }
    // An unexpected error is reported with its SQL text but does not stop the test. The caller
    // gets a null Json instead, so a comparison against a real result fails as well.
    Json exec(const std::string& sql, Json values = Json::array()) {
        auto result = bridge.execute(db, sql, values);
        EXPECT_TRUE(result) << sql << ": " << result.error();
        return result ? *result : Json();
    }
    Json rows(const std::string& sql, Json values = Json::array()) {
        auto result = bridge.select(db, sql, values);
        EXPECT_TRUE(result) << sql << ": " << result.error();
        return result ? *result : Json();
    }
    // The counterpart of exec() for statements that must fail. If one succeeds, that is reported
    // and the empty string returned makes the comparison of the message fail too.
    std::string error_of(const std::string& sql, Json values = Json::array()) {
        auto result = bridge.execute(db, sql, values);
        EXPECT_FALSE(result) << sql;
        return result ? std::string() : result.error();
    }
    // Stores `value` into column `column` and reads back the value and its storage class.
    std::pair<Json, std::string> round_trip(const std::string& column, const Json& value) {
        // Emptying the table first makes row 0 of the select below the row just stored.
        exec("DELETE FROM t");
        // The column name is joined into the text because a placeholder can stand for a value but
        // not for a name.
        exec("INSERT INTO t (" + column + ") VALUES ($1)", Json::array({value}));
        auto r = rows("SELECT " + column + " AS v, typeof(" + column + ") AS type FROM t");
        return {r.at(0).at("v"), r.at(0).at("type").get<std::string>()};
    }
};

TEST_F(QueryTest, NumbersAreBoundAsRealAndTheColumnAffinityApplies) {
    // The 3 is bound as 3.0. INTEGER affinity turns a REAL into an integer when nothing is lost,
    // so it is stored and read back as the integer 3.
    auto [three, three_type] = round_trip("i", 3);
    EXPECT_EQ(three_type, "integer");
    EXPECT_TRUE(three.is_number_integer());
    EXPECT_EQ(three, 3);

    // 2.5 has no exact integer form, so the same affinity leaves it REAL.
    auto [half, half_type] = round_trip("i", 2.5);
    EXPECT_EQ(half_type, "real");
    EXPECT_TRUE(half.is_number_float());
    EXPECT_EQ(half.get<double>(), 2.5);

    // TEXT affinity writes out the number as it was bound. The result "5.0" reveals the REAL,
    // since a bound integer would have given "5".
    auto [five, five_type] = round_trip("s", 5);
    EXPECT_EQ(five_type, "text");
    EXPECT_EQ(five, "5.0");

    auto [untyped, untyped_type] = round_trip("n", 3); // no affinity: stays REAL
    EXPECT_EQ(untyped_type, "real");
    EXPECT_TRUE(untyped.is_number_float());

    auto [real, real_type] = round_trip("r", 7);
    EXPECT_EQ(real_type, "real");
}

TEST_F(QueryTest, HugeJsonIntegersAreBoundAsReal) {
    // 2^53 + 1 is not representable as a double: it arrives as 2^53, exactly as in the UI layer.
    auto [big, big_type] = round_trip("i", Json(std::int64_t{9007199254740993}));
    EXPECT_EQ(big_type, "integer");
    EXPECT_EQ(big.get<std::int64_t>(), 9007199254740992);

    // The largest uint64, 2^64 - 1, rounds up to 2^64 as a double. That is outside the int64
    // range, so the column cannot turn it into an integer.
    auto [umax, umax_type] = round_trip("i", Json(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(umax_type, "real"); // beyond int64: the REAL stays REAL
    EXPECT_DOUBLE_EQ(umax.get<double>(), 18446744073709551616.0);

    auto [imin, imin_type] = round_trip("i", Json(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(imin_type, "real"); // SQLite keeps the REAL at the edge of the integer range
    EXPECT_DOUBLE_EQ(imin.get<double>(), -9223372036854775808.0);

    // This is -2^62, a power of two that a double holds exactly and that lies well inside the
    // int64 range, so it comes back as the same integer.
    auto [negative, negative_type] = round_trip("i", Json(std::int64_t{-4611686018427387904}));
    EXPECT_EQ(negative_type, "integer");
    EXPECT_EQ(negative.get<std::int64_t>(), -4611686018427387904);

    // The double is written out with 15 significant digits, so the text keeps the size of the
    // number but loses its last digits.
    auto [text, text_type] = round_trip("s", Json(std::uint64_t{12345678901234567890U}));
    EXPECT_EQ(text_type, "text");
    EXPECT_EQ(text, "1.23456789012346e+19");

    // The column without affinity shows the bound type directly: even a small integer like 42
    // arrives as REAL.
    auto [typeof_untyped, t] = round_trip("n", Json(std::int64_t{42}));
    EXPECT_EQ(t, "real");
    EXPECT_EQ(typeof_untyped.get<double>(), 42.0);
}

TEST_F(QueryTest, BooleansArraysAndObjectsAreBoundAsCompactJsonText) {
    EXPECT_EQ(round_trip("s", true), (std::pair<Json, std::string>{"true", "text"}));
    // The text "false" does not look like a number, so INTEGER affinity leaves it as text. It does
    // not become 0.
    EXPECT_EQ(round_trip("i", false), (std::pair<Json, std::string>{"false", "text"}));
    // The stored text has no spaces, and z still stands before b: keys keep the order in which
    // they came and are not sorted.
    EXPECT_EQ(round_trip("s", Json::parse(R"([1, "a", {"z": null, "b": [true]}])")),
              (std::pair<Json, std::string>{R"([1,"a",{"z":null,"b":[true]}])", "text"}));
    EXPECT_EQ(round_trip("s", Json::object()), (std::pair<Json, std::string>{"{}", "text"}));
    // The NUL inside the string is stored as its six-character JSON escape, so the SQL text value
    // holds no raw NUL, while é stays as UTF-8.
    EXPECT_EQ(round_trip("s", Json::parse(R"({"é":"\u0000x"})")),
              (std::pair<Json, std::string>{R"({"é":"\u0000x"})", "text"}));
}

TEST_F(QueryTest, NullAndMissingPositionsAreNull) {
    EXPECT_EQ(round_trip("s", nullptr), (std::pair<Json, std::string>{nullptr, "null"}));
    exec("DELETE FROM t");
    // One value for two placeholders: $1 gets 1 and $2, having no value, is stored as NULL instead
    // of failing the call.
    exec("INSERT INTO t (i, s) VALUES ($1, $2)", Json::array({1}));
    auto r = rows("SELECT i, s FROM t");
    EXPECT_EQ(r, Json::parse(R"([{"i":1,"s":null}])"));
}

TEST_F(QueryTest, StringsKeepEveryByte) {
    // The explicit length of 9 keeps the constructor from stopping at the NUL: three bytes for a,
    // NUL and b, two for é and four for the emoji.
    std::string text("a\0b\xc3\xa9\xf0\x9f\x98\x80", 9);
    auto [v, type] = round_trip("s", text);
    EXPECT_EQ(type, "text");
    EXPECT_EQ(v.get<std::string>(), text);
}

TEST_F(QueryTest, ColumnsAreDecodedByStorageClassInResultColumnOrder) {
    auto r = rows("SELECT NULL AS z, 1 AS y, 1.5 AS x, 'text' AS w, x'00ff10' AS v, x'' AS u, 2.0 AS t, "
                  "CAST(3 AS TEXT) AS s");
    ASSERT_EQ(r.size(), 1U);
    // Compares the serialized text because comparing Json values would not tell 2 from 2.0. A blob
    // becomes an array of byte values, so x'00ff10' reads as [0,255,16], and an empty blob becomes
    // an empty array, distinct from null.
    EXPECT_EQ(r[0].dump(), R"({"z":null,"y":1,"x":1.5,"w":"text","v":[0,255,16],"u":[],"t":2.0,"s":"3"})");
    EXPECT_TRUE(r[0]["y"].is_number_integer());
    EXPECT_TRUE(r[0]["t"].is_number_float());
}

TEST_F(QueryTest, DuplicateColumnNamesKeepTheFirstPositionAndTheLastValue) {
    // The third column overwrites the value of the first but not its place: a goes from 1 to 3 and
    // still stands before b.
    EXPECT_EQ(rows("SELECT 1 AS a, 2 AS b, 3 AS a").dump(), R"([{"a":3,"b":2}])");
}

TEST_F(QueryTest, StorageClassNotDeclaredTypeDecides) {
    // Each value ends up as text for its own reason: INTEGER affinity cannot convert the words,
    // TEXT affinity turns 12 into "12", and a BLOB column converts nothing.
    exec("INSERT INTO t (i, s, b) VALUES ('not a number', 12, 'blob column text')");
    auto r = rows("SELECT i, s, b FROM t");
    EXPECT_EQ(r, Json::parse(R"([{"i":"not a number","s":"12","b":"blob column text"}])"));
    exec("DELETE FROM t");
    // TEXT affinity does not touch blobs, so x'41' stays a blob and is decoded as the array [65],
    // not as the string "A".
    exec("INSERT INTO t (s) VALUES (x'41')");
    EXPECT_EQ(rows("SELECT s FROM t"), Json::parse(R"([{"s":[65]}])"));
}

TEST_F(QueryTest, ExecuteReturnsRowsAffectedAndLastInsertId) {
    schema("CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT)");
    // The result is a pair: the number of rows changed, then the last inserted row id.
    EXPECT_EQ(exec("INSERT INTO k (v) VALUES ($1)", Json::array({"a"})), Json::array({1, 1}));
    // Both rows use $1, so a single value is enough. They get ids 2 and 3, and the pair reports
    // two changes and the last id.
    EXPECT_EQ(exec("INSERT INTO k (v) VALUES ($1), ($1)", Json::array({"b"})), Json::array({2, 3}));
    auto updated = exec("UPDATE k SET v = 'c' WHERE id > 1");
    EXPECT_EQ(updated[0], 2);
    EXPECT_TRUE(updated[0].is_number_integer());
    EXPECT_TRUE(updated[1].is_number_integer());
    // A statement that changes nothing reports 0, not the previous statement's count.
    EXPECT_EQ(exec("UPDATE k SET v = 'x' WHERE id = 99")[0], 0);
    // A statement that only reads counts as no change, even though it returns three rows.
    EXPECT_EQ(exec("SELECT * FROM k")[0], 0);
    EXPECT_EQ(exec("DELETE FROM k")[0], 3);
    EXPECT_EQ(rows("SELECT * FROM k WHERE id = 1"), Json::array());
}

// SQLite treats $2 and :2 as names and numbers them by first appearance, so in SELECT $2, $1 the
// parameter $2 has index 1. The value must therefore be picked by the digits in the name; binding
// by index would swap a and b here.
TEST_F(QueryTest, PlaceholdersByNumberRepeatAndInOrder) {
    // $2 twice and $1 once with [a, b] binds b twice and a once.
    EXPECT_EQ(rows("SELECT $2 AS p, $1 AS q, $2 AS r", Json::array({"a", "b"})),
              Json::parse(R"([{"p":"b","q":"a","r":"b"}])"));
    EXPECT_EQ(rows("SELECT ?2 AS p, ?1 AS q, ?2 AS r", Json::array({"a", "b"})),
              Json::parse(R"([{"p":"b","q":"a","r":"b"}])"));
    EXPECT_EQ(rows("SELECT :2 AS p, :1 AS q", Json::array({"a", "b"})),
              Json::parse(R"([{"p":"b","q":"a"}])"));
    // Bare ? take the values in order.
    EXPECT_EQ(rows("SELECT ? AS p, ? AS q, ? AS r", Json::array({"a", "b", "c"})),
              Json::parse(R"([{"p":"a","q":"b","r":"c"}])"));
    // A bare ? after ?1 is SQLite's parameter 2.
    EXPECT_EQ(rows("SELECT ?1 AS p, ? AS q", Json::array({"a", "b"})), Json::parse(R"([{"p":"a","q":"b"}])"));
    // A number beyond the values reads NULL; extra values are ignored.
    EXPECT_EQ(rows("SELECT $1 AS p, $3 AS q", Json::array({"a", "b"})),
              Json::parse(R"([{"p":"a","q":null}])"));
    // The number is too large for a 64-bit integer. It has to count as a position beyond the
    // values and read NULL, never wrap round to a valid one.
    EXPECT_EQ(rows("SELECT $99999999999999999999999 AS p", Json::array({"a"})),
              Json::parse(R"([{"p":null}])"));
    EXPECT_EQ(rows("SELECT ? AS p", Json::array()), Json::parse(R"([{"p":null}])"));
    EXPECT_EQ(rows("SELECT 1 AS p", Json::array({1, 2, 3})), Json::parse(R"([{"p":1}])"));
}

TEST_F(QueryTest, NamedPlaceholdersAreRefused) {
    // The name $1a starts with a digit but is still a name, so it must not be taken for $1.
    for (const char* name : {"$name", ":name", "@name", "$1a", "$"}) {
        auto sql = std::string("SELECT ") + name + " AS p";
        auto result = bridge.select(db, sql, Json::array({"a"}));
        // A lone $ is not a parameter to SQLite at all: the text fails to parse, so the error is
        // SQLite's own and not the message about named parameters.
        if (std::string_view(name) == "$") {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with("error returned from database: (code: 1)"))
                << result.error();
            continue;
        }
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(
            result.error(),
            std::string("unsupported placeholder ") + name +
                ": named parameters are not supported, use numbered ones ($1, $2, ... or ?1, ?2, ...) or ?");
    }
    // Zero is numeric but matches no position, as the first value is $1, so it gets a message of
    // its own instead of reading NULL.
    auto zero = bridge.select(db, "SELECT $0 AS p", Json::array({"a"}));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "unsupported placeholder $0: placeholders are numbered from 1");
    // A refused statement changed nothing.
    EXPECT_FALSE(bridge.execute(db, "INSERT INTO t (s) VALUES (:name)", Json::array({"a"})));
    // The refusal comes before the insert has any effect: no row with a NULL in place of :name was
    // stored.
    EXPECT_EQ(rows("SELECT count(*) AS c FROM t"), Json::parse(R"([{"c":0}])"));
}

// An extended code keeps the basic code in its low byte. The four constraint errors are 19 plus a
// multiple of 256, for example 1555 = 6 * 256 + 19 for the primary key and 1299 = 5 * 256 + 19 for
// NOT NULL, so callers can tell them apart by number.
TEST_F(QueryTest, DatabaseErrorsCarryTheExtendedCode) {
    schema("CREATE TABLE u (id TEXT PRIMARY KEY, n INTEGER NOT NULL, c TEXT CHECK (c IN ('a')), "
           "p TEXT REFERENCES u(id))");
    exec("INSERT INTO u (id, n) VALUES ('x', 1)");
    EXPECT_EQ(error_of("SELEC 1"), "error returned from database: (code: 1) near \"SELEC\": syntax error");
    EXPECT_EQ(error_of("SELECT * FROM nope"), "error returned from database: (code: 1) no such table: nope");
    EXPECT_EQ(error_of("INSERT INTO u (id, n) VALUES ('x', 1)"),
              "error returned from database: (code: 1555) UNIQUE constraint failed: u.id");
    EXPECT_EQ(error_of("INSERT INTO u (id) VALUES ('y')"),
              "error returned from database: (code: 1299) NOT NULL constraint failed: u.n");
    EXPECT_EQ(error_of("INSERT INTO u (id, n, c) VALUES ('y', 1, 'b')"),
              "error returned from database: (code: 275) CHECK constraint failed: c IN ('a')");
    // This error appears only while foreign keys are enforced on the connection; otherwise the row
    // would be stored and the count below would be 2.
    EXPECT_EQ(error_of("INSERT INTO u (id, n, p) VALUES ('y', 1, 'missing')"),
              "error returned from database: (code: 787) FOREIGN KEY constraint failed");
    EXPECT_EQ(rows("SELECT count(*) AS c FROM u"), Json::parse(R"([{"c":1}])"));
}

TEST_F(QueryTest, UnknownDatabaseAndClosedDatabase) {
    auto missing = bridge.execute("sqlite:other.db", "SELECT 1", Json::array());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "database sqlite:other.db not loaded");
    // Closing by name succeeds once. After that the name is unknown again, so a select and a
    // second close both give the same error as a database that was never loaded.
    EXPECT_EQ(*bridge.close(std::string(db)), true);
    auto closed = bridge.select(db, "SELECT 1", Json::array());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "database sqlite:query.db not loaded");
    auto again = bridge.close(std::string(db));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "database sqlite:query.db not loaded");
    // Loading again brings the same data back.
    ASSERT_TRUE(bridge.load(db));
    EXPECT_EQ(rows("SELECT count(*) AS c FROM t"), Json::parse(R"([{"c":0}])"));
}

TEST_F(QueryTest, CloseWithoutANameClosesEverything) {
    ASSERT_TRUE(bridge.load("sqlite:second.db"));
    EXPECT_EQ(bridge.loaded(), (std::vector<std::string>{"sqlite:query.db", "sqlite:second.db"}));
    EXPECT_EQ(*bridge.close(std::nullopt), true);
    EXPECT_TRUE(bridge.loaded().empty());
    // With nothing loaded, closing everything still succeeds, unlike closing one name that is not
    // loaded.
    EXPECT_EQ(*bridge.close(std::nullopt), true);
}

TEST_F(QueryTest, SeveralStatementsRunInOrder) {
    schema("CREATE TABLE m (v TEXT)");
    // Placeholders in a later statement go on using the values of the whole call, so $2 in the
    // second insert is b. The changes of both statements add up to 2, and the second 2 is the last
    // row id.
    EXPECT_EQ(exec("INSERT INTO m VALUES ($1); INSERT INTO m VALUES ($2);", Json::array({"a", "b"})),
              Json::array({2, 2}));
    // The rows of both selects are joined into one array in statement order, and the comment at
    // the end does not count as a statement.
    EXPECT_EQ(rows("SELECT v FROM m ORDER BY v; SELECT 'c' AS v -- trailing comment"),
              Json::parse(R"([{"v":"a"},{"v":"b"},{"v":"c"}])"));
    // A failing later statement keeps what the earlier ones committed (each commits on its own).
    EXPECT_FALSE(
        bridge.execute(db, "INSERT INTO m VALUES ('d'); INSERT INTO nope VALUES (1)", Json::array()));
    // The three rows are a, b and d: the insert of d stayed although the statement after it
    // failed.
    EXPECT_EQ(rows("SELECT count(*) AS c FROM m"), Json::parse(R"([{"c":3}])"));
    // Text without a statement runs nothing and is no error. The id is still 3 because SQLite
    // remembers the last inserted row per connection, and that was d.
    EXPECT_EQ(exec("  -- nothing but a comment\n  "), Json::array({0, 3}));
    EXPECT_EQ(rows(""), Json::array());
}

TEST_F(QueryTest, NoTransactionSpansTwoCalls) {
    // The open transaction ends with this call, when the connection goes back to the pool. The
    // insert in the next call therefore runs outside it and commits on its own.
    exec("BEGIN");
    exec("INSERT INTO t (s) VALUES ('kept')");
    // Another bridge (another process) sees the row: it was committed on its own.
    SqlBridge other(temp.path());
    // The second bridge has connections of its own, and those would not see a row from a
    // transaction that is still open elsewhere.
    ASSERT_TRUE(other.load(db));
    auto seen = other.select(db, "SELECT s FROM t", Json::array());
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, Json::parse(R"([{"s":"kept"}])"));
    // An explicit transaction inside one call still works.
    exec("BEGIN; INSERT INTO t (s) VALUES ('x'); ROLLBACK");
    // The count stays 1: the insert of x was rolled back inside its call, and the row from before
    // is untouched.
    EXPECT_EQ(rows("SELECT count(*) AS c FROM t"), Json::parse(R"([{"c":1}])"));
}

TEST_F(QueryTest, ForeignKeysAreEnforcedOnEveryConnection) {
    schema(
        "CREATE TABLE parent (id TEXT PRIMARY KEY); "
        "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES parent(id) ON DELETE CASCADE)");
    exec("INSERT INTO parent VALUES ('p')");
    exec("INSERT INTO child VALUES ('c', 'p')");
    // The child row goes through ON DELETE CASCADE. With foreign keys off, the usual SQLite
    // default, the delete would succeed too but leave the child behind.
    exec("DELETE FROM parent");
    EXPECT_EQ(rows("SELECT count(*) AS c FROM child"), Json::parse(R"([{"c":0}])"));
    EXPECT_EQ(rows("PRAGMA foreign_keys"), Json::parse(R"([{"foreign_keys":1}])"));
}

TEST_F(QueryTest, TheFileIsInWalModeFromTheStart) {
    EXPECT_EQ(rows("PRAGMA journal_mode"), Json::parse(R"([{"journal_mode":"wal"}])"));
}

TEST_F(QueryTest, StatementsCannotReachOtherFiles) {
    auto outside = (temp.path() / "elsewhere.db").string();
    {
        // Loading creates the file and the end of the block closes it again. The refusals below
        // are then not due to a missing file.
        SqlBridge other(temp.path());
        ASSERT_TRUE(other.load("sqlite:elsewhere.db")); // an existing file
    }
    // The file name arrives in three ways: as a bound value, as a literal and as an expression
    // that is not known until the statement runs. For the last one the test checks just that it
    // fails, not with which message.
    auto attach = bridge.execute(db, "ATTACH DATABASE $1 AS other", Json::array({outside}));
    ASSERT_FALSE(attach);
    EXPECT_EQ(attach.error(), "error returned from database: (code: 23) not authorized");
    attach = bridge.execute(db, "ATTACH DATABASE 'elsewhere.db' AS other", Json::array());
    ASSERT_FALSE(attach);
    EXPECT_EQ(attach.error(), "error returned from database: (code: 23) not authorized");
    attach = bridge.execute(db, "ATTACH DATABASE ('else' || 'where.db') AS other", Json::array());
    ASSERT_FALSE(attach);
    // VACUUM INTO fails by itself when its target already holds data. With the file removed first,
    // that cannot be the reason, and the check afterwards can tell whether a file was written.
    std::filesystem::remove(outside);
    auto vacuum = bridge.execute(db, "VACUUM INTO $1", Json::array({outside}));
    ASSERT_FALSE(vacuum);
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(bridge.execute(db, "PRAGMA temp_store_directory = '/tmp'", Json::array()));
    EXPECT_FALSE(bridge.select(db, "SELECT load_extension('/tmp/x.so')", Json::array()));
    // Rebuilding the file is the host's too (VACUUM builds a new schema in a database of its own).
    EXPECT_FALSE(bridge.execute(db, "VACUUM", Json::array()));
}

TEST_F(QueryTest, ALargeValueRoundTrips) {
    // The different first and last characters would show a value that was cut off or shifted,
    // which a run of equal characters could hide.
    std::string big(6 * 1024 * 1024, 'x');
    big[0] = 'a';
    big.back() = 'z';
    exec("INSERT INTO t (s) VALUES ($1)", Json::array({big}));
    auto r = rows("SELECT s, length(s) AS n FROM t");
    EXPECT_EQ(r[0]["n"], 6 * 1024 * 1024);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 6 MiB.
    EXPECT_TRUE(r[0]["s"].get<std::string>() == big);
}

TEST_F(QueryTest, AValueBeyondTheLengthLimitIsACleanError) {
    // SQLite's limit is far beyond what the transport accepts; lower it on a pooled connection's
    // statement through a value that SQLite refuses: zeroblob beyond SQLITE_MAX_LENGTH.
    auto result = bridge.select(db, "SELECT zeroblob(2000000000) AS z", Json::array());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error returned from database: (code: 18) string or blob too big");
    // The failed call must leave its connection usable, so a plain select right after it succeeds.
    EXPECT_TRUE(bridge.select(db, "SELECT 1", Json::array()));
}

TEST_F(QueryTest, SqlTextWithANulCharacterIsRefused) {
    // SQLite ends the text at the NUL: the statement loop used to stay on the empty tail forever.
    using namespace std::string_literals;
    // The s suffix keeps the NUL in the string, where a plain literal would end at it. The NUL
    // stands after a finished statement, alone, before further SQL and before a trailing space.
    for (const std::string& sql :
         {"SELECT 1;\0"s, "\0"s, "SELECT 1\0; DELETE FROM t"s, "INSERT INTO t (i) VALUES (1);\0 "s}) {
        // Both calls take and return the same types, so one loop over member pointers covers reads
        // and writes with the same expectations.
        for (auto mode : {&SqlBridge::execute, &SqlBridge::select}) {
            auto result = (bridge.*mode)(db, sql, Json::array());
            ASSERT_FALSE(result) << sql.size();
            EXPECT_EQ(result.error(), "invalid query: SQL text contains a NUL character (U+0000)");
        }
    }
    EXPECT_EQ(rows("SELECT count(*) AS c FROM t"), Json::parse(R"([{"c":0}])")); // nothing ran
}

// Pragmas from the page only read: one that set durability, locking or file placement, or changed
// how a pooled connection behaves for every later call, would outlast the call (query_only=1 on
// every connection stopped all saves until a restart).
TEST_F(QueryTest, ConnectionAndFileSettingsStayTheHosts) {
    const std::string denied = "error returned from database: (code: 23) not authorized";
    // The same setting appears with different case, spacing and schema prefix, so a match on the
    // literal text would not be enough. Some entries carry no value at all, such as optimize or
    // shrink_memory: they act on the file or the connection just by being run. An in-memory or
    // temporary database is refused like any other ATTACH.
    const std::vector<std::string> attempts{"PRAGMA query_only=1",
                                            "PRAGMA query_only = ON",
                                            "PRAGMA main.query_only=true",
                                            "pragma QUERY_ONLY=1",
                                            "PRAGMA foreign_keys=OFF",
                                            "PRAGMA busy_timeout=0",
                                            "PRAGMA recursive_triggers=1",
                                            "PRAGMA defer_foreign_keys=1",
                                            "PRAGMA ignore_check_constraints=1",
                                            "PRAGMA case_sensitive_like=1",
                                            "PRAGMA reverse_unordered_selects=1",
                                            "PRAGMA writable_schema=1",
                                            "PRAGMA trusted_schema=1",
                                            "PRAGMA cell_size_check=1",
                                            "PRAGMA automatic_index=0",
                                            "PRAGMA cache_size=1",
                                            "PRAGMA mmap_size=0",
                                            "PRAGMA temp_store=MEMORY",
                                            "PRAGMA threads=8",
                                            "PRAGMA soft_heap_limit=1",
                                            "PRAGMA hard_heap_limit=1",
                                            "PRAGMA user_version=7",
                                            "PRAGMA application_id=7",
                                            "PRAGMA schema_version=1",
                                            "PRAGMA legacy_alter_table=1",
                                            "PRAGMA analysis_limit=1",
                                            "PRAGMA wal_autocheckpoint=0",
                                            "PRAGMA journal_size_limit=0",
                                            "PRAGMA secure_delete=1",
                                            "PRAGMA auto_vacuum=FULL",
                                            "PRAGMA optimize",
                                            "PRAGMA shrink_memory",
                                            "PRAGMA wal_checkpoint(TRUNCATE)",
                                            "PRAGMA incremental_vacuum",
                                            "PRAGMA journal_mode=DELETE",
                                            "PRAGMA main.journal_mode = MEMORY",
                                            "PRAGMA synchronous=OFF",
                                            "PRAGMA synchronous = 0",
                                            "PRAGMA locking_mode=EXCLUSIVE",
                                            "PRAGMA temp_store_directory = '/tmp'",
                                            "PRAGMA data_store_directory = '/tmp'",

                                            "ATTACH DATABASE ':memory:' AS m",
                                            "ATTACH DATABASE '' AS m",
                                            "DETACH DATABASE main",
                                            "DETACH DATABASE temp"};
    std::size_t refused = 0;
    for (const auto& sql : attempts) {
        for (auto mode : {&SqlBridge::execute, &SqlBridge::select}) {
            auto result = (bridge.*mode)(db, sql, Json::array());
            ASSERT_FALSE(result) << sql;
            EXPECT_EQ(result.error(), denied) << sql;
            ++refused;
        }
    }
    // Confirms that each attempt was refused through execute and through select, two refusals per
    // entry.
    EXPECT_EQ(refused, 2 * attempts.size());
    // Their table-valued forms take no value to set.
    for (const char* sql :
         {"SELECT * FROM pragma_journal_mode('delete')", "SELECT * FROM pragma_query_only(1)"}) {
        EXPECT_FALSE(bridge.select(db, sql, Json::array())) << sql;
    }
    // Reading them, and the pragmas that describe the schema, still works; every setting is as the
    // host left it and writes still land.
    EXPECT_EQ(rows("PRAGMA query_only"), Json::parse(R"([{"query_only":0}])"));
    // These values would differ if one of the attempts above had got through: for example
    // foreign_keys would read 0, busy_timeout 0 and user_version 7.
    EXPECT_EQ(rows("PRAGMA foreign_keys"), Json::parse(R"([{"foreign_keys":1}])"));
    EXPECT_EQ(rows("PRAGMA busy_timeout"), Json::parse(R"([{"timeout":5000}])"));
    EXPECT_EQ(rows("PRAGMA journal_mode"), Json::parse(R"([{"journal_mode":"wal"}])"));
    EXPECT_EQ(rows("PRAGMA locking_mode"), Json::parse(R"([{"locking_mode":"normal"}])"));
    EXPECT_EQ(rows("PRAGMA user_version"), Json::parse(R"([{"user_version":0}])"));
    // For these the test checks that they run, not what they return.
    for (const char* sql :
         {"PRAGMA synchronous", "PRAGMA table_info(t)", "SELECT * FROM pragma_table_info('t')",
          "PRAGMA index_list(t)", "PRAGMA integrity_check", "PRAGMA foreign_key_check", "PRAGMA data_version",
          "PRAGMA page_count"}) {
        EXPECT_TRUE(bridge.select(db, sql, Json::array())) << sql;
    }
    // A query_only setting left on the connection would make this insert fail.
    exec("INSERT INTO t (i) VALUES (1)");
}

// Statements that would run for ever are stopped with a clear error once the call has run past the
// time limit, reads and writes alike, and give their connection back: with every connection of the
// pool taken by one, a write queued behind them still lands. Nothing here depends on the order in
// which the statements get their connections or the write lock (a loaded machine runs them in any).
TEST_F(QueryTest, EndlessStatementsAreStoppedAtTheTimeLimit) {
    // A row for the UPDATE and the join to go through: over an empty table both end at once.
    exec("INSERT INTO t (s) VALUES ('kept')");
    // The recursion has no LIMIT, so it counts upwards without end. Combined with x < 0, which is
    // never true, it also never yields a row, so a time check made between result rows would never
    // run.
    const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
    // The flag picks the call: true runs the text through select, false through execute. The entry
    // starting with SELECT 1 shows that an earlier quick statement does not exempt a later one,
    // and the one with BEGIN is stopped before it reaches its COMMIT.
    const std::vector<std::pair<std::string, bool>> attempts{
        {endless + "SELECT count(*) FROM c", true},
        {endless + "SELECT max(x) FROM c WHERE x < 0", true},
        {endless + "SELECT x FROM c WHERE x < 0", true},
        {"SELECT 1; " + endless + "SELECT count(*) FROM c", true},
        {"INSERT INTO t (i) " + endless + "SELECT x FROM c WHERE x < 0", false},
        {"UPDATE t SET i = (" + endless + "SELECT count(*) FROM c)", false},
        {"BEGIN; INSERT INTO t (s) VALUES ('lost'); " + endless + "SELECT count(*) FROM c; COMMIT", true},
        {endless + "SELECT count(*) FROM c", true},
        {endless + "SELECT count(*) FROM c", false},
        {"SELECT count(*) FROM (" + endless + "SELECT x FROM c) AS a, t", true},
    };
    // One connection per attempt, so the endless statements can occupy the whole pool at the same
    // time and the extra write has none left to use.
    SqlBridge limited(temp.path(), PoolOptions{.max_connections = attempts.size(),
                                               .statement_time_limit = std::chrono::milliseconds(200)});
    ASSERT_TRUE(limited.load(db));
    // Sized in advance so that each thread writes to its own element; growing the vector while
    // they run would move the elements under them.
    std::vector<Result<Json>> results(attempts.size());
    {
        std::atomic<std::size_t> finished = 0;
        // The threads join when this vector is destroyed at the end of the block. It is declared
        // after finished, so the counter outlives them, and the results are read only after the
        // join.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            // The index is captured by value, because the loop variable moves on while the thread
            // is still starting.
            threads.emplace_back([&, i] {
                const auto& [sql, select] = attempts[i];
                results[i] =
                    select ? limited.select(db, sql, Json::array()) : limited.execute(db, sql, Json::array());
                ++finished;
            });
        }
        // Queued behind them once every connection is taken (or, on a machine too loaded to start
        // them all before the first one is stopped, behind those still running).
        while (finished == 0 && limited.pool_stats(db)->in_use < attempts.size()) {
            std::this_thread::yield();
        }
        // With the pool full this call waits for a connection. It can succeed only if stopped
        // statements give theirs back, and the 200 ms limit is far shorter than the default
        // acquire timeout of 30 s.
        auto saved = limited.execute(db, "INSERT INTO t (s) VALUES ('saved')", Json::array());
        EXPECT_TRUE(saved) << saved.error();
    }
    std::size_t stopped = 0;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        ASSERT_FALSE(results[i]) << attempts[i].first;
        EXPECT_EQ(results[i].error(),
                  "statement_time_limit: the statement ran longer than 200 ms and was stopped")
            << attempts[i].first;
        ++stopped;
    }
    EXPECT_EQ(stopped, attempts.size());
    // Nothing of the stopped writes stayed; the connections work on.
    EXPECT_EQ(rows("SELECT i, s FROM t ORDER BY rowid"),
              Json::parse(R"([{"i":null,"s":"kept"},{"i":null,"s":"saved"}])"));
    // Repeated reads on the same pool show that a passed deadline does not stick to a connection
    // and stop later statements as well.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(limited.select(db, "SELECT count(*) FROM t", Json::array()));
    }
    // A lease lost on the error path would still be counted here.
    EXPECT_EQ(limited.pool_stats(db)->in_use, 0U);
    // The default limit is what the application runs with.
    EXPECT_EQ(PoolOptions{}.statement_time_limit, std::chrono::seconds(5));
}

TEST_F(QueryTest, OneStatementCannotTakeTheMachine) {
    const std::string too_big = "error returned from database: (code: 18) string or blob too big";
    // A null error stands for SQLite's own "too big" message, and another text replaces it where
    // the bridge itself stops the call.
    struct Case {
        const char* sql;
        const char* error;
    };
    SqlBridge small(temp.path(), PoolOptions{.max_result_bytes = 8U << 20U});
    ASSERT_TRUE(small.load(db));
    // The first three cases exceed the size allowed for one value: 50 MiB, 17 MiB and 18 MiB, as
    // hex() doubles its 9 MiB. The second returns just a number, so values inside an expression
    // are limited too. The last has small values, 64 rows of 64 KiB, which is 4 MiB of raw bytes
    // and under the 8 MiB budget. It is still refused, so the budget does not count raw blob
    // bytes: decoded into a Json array, each byte takes more room than that.
    for (const Case& c : std::vector<Case>{
             {"SELECT zeroblob(50 * 1024 * 1024) AS z", nullptr},
             {"SELECT length(zeroblob(17 * 1024 * 1024)) AS z", nullptr},
             {"SELECT hex(zeroblob(9 * 1024 * 1024)) AS z", nullptr},
             {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 64) "
              "SELECT zeroblob(64 * 1024) AS z FROM c",
              "result too large: the rows of one call would take too much memory"},
         }) {
        auto result = small.select(db, c.sql, Json::array());
        ASSERT_FALSE(result) << c.sql;
        EXPECT_EQ(result.error(), c.error != nullptr ? c.error : too_big) << c.sql;
    }
    // A bound value beyond the limit is refused as well; one just below it is stored.
    auto result =
        bridge.execute(db, "INSERT INTO t (s) VALUES ($1)", Json::array({std::string(17 << 20, 'x')}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), too_big);
    // 15 << 20 is 15728640 bytes, the length read back below. Together with the refused 17 << 20
    // it places the limit for one value between 15 and 17 MiB.
    exec("INSERT INTO t (s) VALUES ($1)", Json::array({std::string(15 << 20, 'x')}));
    EXPECT_EQ(rows("SELECT length(s) AS n FROM t"), Json::parse(R"([{"n":15728640}])"));
}

TEST_F(QueryTest, ValuesMustBeAnArray) {
    // An object has no positions to number, so it is refused even though the statement uses no
    // placeholder.
    auto result = bridge.execute(db, "SELECT 1", Json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid values: expected an array");
    // A JSON null is accepted and stands for no values, unlike the empty object above.
    EXPECT_TRUE(bridge.execute(db, "SELECT 1", nullptr));
}

} // namespace
} // namespace tolvane::sql
