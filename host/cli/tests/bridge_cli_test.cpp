// The real headless executable: requests over a pipe, including bad input.

#include "bridge/message.hpp"
#include "bridge/sql/tests/temp_dir.hpp"
#include "cli/testing/bridge_process.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>

namespace tolvane {
namespace {

// Each test gets its own data directory and its own child process, so rows inserted by one test
// are not seen by the next. bridge is declared after temp and is therefore destroyed first, while
// the directory object still exists.
struct BridgeCli : ::testing::Test {
    sql::testing::TempDir temp;
    std::unique_ptr<testing::BridgeProcess> bridge;

    void SetUp() override {
        bridge = std::make_unique<testing::BridgeProcess>(
            TOLVANE_BRIDGE_EXECUTABLE,
            std::vector<std::string>{"--data-dir", temp.path().string(), "--credential-store", "memory"});
        // Statements on a database that is not loaded are refused, so the load must come before a
        // test's first query. A failed ASSERT here makes GoogleTest skip the test body.
        auto loaded = bridge->call("sql:load", {{"db", "sqlite:tolvane.db"}});
        ASSERT_EQ(loaded["ok"], true) << loaded.dump();
        ASSERT_EQ(loaded["result"], "sqlite:tolvane.db");
    }
    // ASSERT macros need a function returning void, so EXPECT records the failure and the caller
    // goes on, with null if the reply had no result.
    Json ok(const std::string& op, const Json& args) {
        auto reply = bridge->call(op, args);
        EXPECT_EQ(reply["ok"], true) << op << " " << args.dump() << " -> " << reply.dump();
        return reply["result"];
    }
    std::string error(const std::string& op, const Json& args) {
        auto reply = bridge->call(op, args);
        EXPECT_EQ(reply["ok"], false) << reply.dump();
        // The default turns a missing error field into an empty string, so the caller's comparison
        // fails with a readable difference instead of an exception.
        return reply.value("error", "");
    }
    Json count() {
        return ok("sql:select",
                  {{"db", "sqlite:tolvane.db"}, {"query", "SELECT count(*) AS n FROM projects"}})[0]["n"];
    }
};

TEST_F(BridgeCli, LoadAppliesEveryMigrationAndStatementsRoundTrip) {
    // A comparison yields 1 or 0 in SQLite, so the sum counts the rows whose checksum has length
    // 48. Equal n and full mean that no row has another length; an added migration row changes the
    // expected numbers.
    EXPECT_EQ(
        ok("sql:select",
           {{"db", "sqlite:tolvane.db"},
            {"query", "SELECT count(*) AS n, sum(length(checksum) = 48) AS full FROM _schema_migrations"}}),
        Json::parse(R"([{"n":15,"full":15}])"));
    // $3 is used twice, so three values fill four columns and both timestamps are equal.
    EXPECT_EQ(
        ok("sql:execute",
           {{"db", "sqlite:tolvane.db"},
            {"query", "INSERT INTO projects (id, name, created_at, updated_at) VALUES ($1, $2, $3, $3)"},
            {"values", {"p1", "Novel", "2026-01-31T09:15:00.000Z"}}}),
        Json::array({1, 1}));
    // kind is not among the inserted columns, so the value read back comes from the schema.
    EXPECT_EQ(ok("sql:select", {{"db", "sqlite:tolvane.db"},
                                {"query", "SELECT id, name, kind FROM projects WHERE id = $1"},
                                {"values", {"p1"}}}),
              Json::parse(R"([{"id":"p1","name":"Novel","kind":"writing"}])"));
    // The reply echoes the request id unchanged.
    bridge->send_line(
        R"({"id":"abc","op":"sql:select","args":{"db":"sqlite:tolvane.db","query":"SELECT 1 AS one"}})");
    EXPECT_EQ(Json::parse(bridge->read_line()),
              Json::parse(R"({"id":"abc","ok":true,"result":[{"one":1}]})"));
    EXPECT_EQ(ok("sql:close", {{"db", "sqlite:tolvane.db"}}), true);
}

TEST_F(BridgeCli, InvalidSqlIsAClearErrorAndChangesNothing) {
    EXPECT_EQ(error("sql:execute", {{"db", "sqlite:tolvane.db"}, {"query", "INSERT INTO projects VALUES ("}}),
              "error returned from database: (code: 1) incomplete input");
    // 1299 is SQLite's extended result code, 19 for a constraint plus 5 * 256 for NOT NULL, so the
    // message must carry the extended code and not the plain 19.
    EXPECT_EQ(
        error("sql:execute",
              {{"db", "sqlite:tolvane.db"},
               {"query",
                "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('x', NULL, 't', 't')"}}),
        "error returned from database: (code: 1299) NOT NULL constraint failed: projects.name");
    EXPECT_EQ(count(), 0);
}

TEST_F(BridgeCli, AClosedDatabaseIsNotLoaded) {
    // The empty argument object names no database, yet the one loaded by SetUp must be closed by
    // it, as the refused select then shows.
    EXPECT_EQ(ok("sql:close", Json::object()), true);
    EXPECT_EQ(error("sql:select", {{"db", "sqlite:tolvane.db"}, {"query", "SELECT 1"}}),
              "database sqlite:tolvane.db not loaded");
    EXPECT_EQ(ok("sql:load", {{"db", "sqlite:tolvane.db"}}), "sqlite:tolvane.db");
    // The query needs the projects table, so it also shows that the reloaded database still has
    // its schema.
    EXPECT_EQ(count(), 0);
}

TEST_F(BridgeCli, ArgumentAndConnectionStringErrors) {
    EXPECT_EQ(error("sql:execute", {{"db", 1}, {"query", "SELECT 1"}}),
              "invalid args `db` for command `sql:execute`: expected a string");
    EXPECT_EQ(error("sql:select", {{"db", "sqlite:tolvane.db"}, {"query", "SELECT 1"}, {"values", 3}}),
              "invalid args `values` for command `sql:select`: expected an array");
    EXPECT_EQ(error("sql:load", {{"db", "mysql://x"}}), "invalid connection url: mysql://x");
    // Only the prefix is compared, which leaves the wording of the reason after the URL free to
    // change.
    EXPECT_TRUE(error("sql:load", {{"db", "sqlite:../x.db"}})
                    .starts_with("invalid connection url: sqlite:../x.db: "));
    // The refused path would resolve to the parent of the data directory, so this checks that the
    // refusal came before a file was created there.
    EXPECT_FALSE(std::filesystem::exists(temp.path().parent_path() / "x.db"));
    EXPECT_EQ(error("sql:nope", Json::object()), "command sql:nope not found");
}

TEST_F(BridgeCli, ValuesOfSeveralMegabytes) {
    // 8388608 bytes, well below the limit of 67108864, so this value must go through in both
    // directions.
    std::string big(8 * 1024 * 1024, 'w');
    EXPECT_EQ(
        ok("sql:execute",
           {{"db", "sqlite:tolvane.db"},
            {"query", "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('big', $1, 't', 't')"},
            {"values", {big}}}),
        Json::array({1, 1}));
    auto back = ok("sql:select",
                   {{"db", "sqlite:tolvane.db"}, {"query", "SELECT name FROM projects WHERE id = 'big'"}});
    // On failure EXPECT_TRUE prints only the expression, while EXPECT_EQ would print both
    // multi-megabyte strings.
    EXPECT_TRUE(back[0]["name"] == big);

    // A message beyond the transport's limit is refused unread; nothing changes and the bridge goes on.
    std::string huge(ipc::max_message_bytes + 16, 'h');
    // The name alone is 16 bytes over the limit, so the request is too long whatever the JSON
    // around it adds.
    Json request = {
        {"id", 7},
        {"op", "sql:execute"},
        {"args",
         {{"db", "sqlite:tolvane.db"},
          {"query", "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('huge', $1, 't', 't')"},
          {"values", {huge}}}}};
    bridge->send_line(request.dump());
    auto reply = Json::parse(bridge->read_line());
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("message too large")) << reply["error"];
    // The one row is 'big'; 'huge' was not inserted.
    EXPECT_EQ(count(), 1);
}

TEST_F(BridgeCli, ALineBeyondTheLimitIsAnsweredBeforeItEnds) {
    // No newline follows: the bridge must stop at the limit and answer, not wait to buffer it all.
    bridge->send_raw(std::string(ipc::max_message_bytes + 16, '{'));
    auto reply = Json::parse(bridge->read_line());
    // The id is null because the bridge answers before it has a complete request to take one from.
    EXPECT_EQ(reply["id"], nullptr);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "message too large: more than 67108864 bytes (limit 67108864)");
    // The rest of that line is dropped up to its newline; the next line is a request again.
    bridge->send_raw(std::string(1024, '{') + "\n");
    // If the tail of the long line were taken as a request, it would produce an extra error reply,
    // and this count would read that one instead of its own.
    EXPECT_EQ(count(), 0);
}

TEST_F(BridgeCli, RequestIdsAreEchoedExactly) {
    // The id is far above the 64-bit range, so passing it through a floating-point number would
    // lose digits. The reply is compared as raw text because parsing it here would hide such a
    // loss.
    bridge->send_line(R"({"id":123456789012345678901234567890,"op":"sql:select","args":)"
                      R"({"db":"sqlite:tolvane.db","query":"SELECT 1 AS one"}})");
    EXPECT_EQ(bridge->read_line(), R"({"id":123456789012345678901234567890,"ok":true,"result":[{"one":1}]})");
    // The request is invalid, but its id is readable and must still come back digit for digit.
    bridge->send_line(R"({"id":98765432109876543210987654321,"op":7})");
    EXPECT_EQ(
        bridge->read_line(),
        R"({"id":98765432109876543210987654321,"ok":false,"error":"malformed message: \"op\" must be a string"})");
}

TEST_F(BridgeCli, MalformedLinesAreAnsweredAndTheBridgeGoesOn) {
    bridge->send_line("{not json");
    auto reply = Json::parse(bridge->read_line());
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "malformed message: not JSON");
    // A working count after the bad line shows that the process is still running and that the bad
    // line got exactly one reply.
    EXPECT_EQ(count(), 0);
}

TEST_F(BridgeCli, ManyRequestsInFlightAllComplete) {
    // The inserts and selects below need this table, so it is put into the database file before
    // the first request is sent.
    sql::testing::host_schema(temp.path() / "tolvane.db", "CREATE TABLE hits (n INTEGER)");
    constexpr int requests = 300;
    for (int i = 0; i < requests; ++i) {
        // Ids run from 1000 to 1299. Even values of i insert and odd ones select, so writes and
        // reads are interleaved on one database, and no reply is read until all are sent.
        Json request = {{"id", 1000 + i}};
        if (i % 2 == 0) {
            request["op"] = "sql:execute";
            request["args"] = {
                {"db", "sqlite:tolvane.db"}, {"query", "INSERT INTO hits VALUES ($1)"}, {"values", {i}}};
        } else {
            request["op"] = "sql:select";
            request["args"] = {{"db", "sqlite:tolvane.db"}, {"query", "SELECT count(*) AS c FROM hits"}};
        }
        bridge->send_line(request.dump());
    }
    // Replies are matched by id and not by position, so they may arrive in any order. A repeated
    // id would leave the set smaller than 300.
    std::set<int> seen;
    for (int i = 0; i < requests; ++i) {
        auto reply = Json::parse(bridge->read_line());
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        seen.insert(reply["id"].get<int>());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(requests));
    // Half of the 300 requests were inserts, so 150 rows must be there once all replies are in.
    EXPECT_EQ(
        ok("sql:select", {{"db", "sqlite:tolvane.db"}, {"query", "SELECT count(*) AS c FROM hits"}})[0]["c"],
        requests / 2);
}

TEST_F(BridgeCli, EndOfInputEndsTheProcessCleanly) {
    // The database loaded by SetUp is still open here, so a zero result must not depend on an
    // earlier sql:close.
    EXPECT_EQ(bridge->finish(), 0);
}

// The page learns the web service's origin from the host: the environment's override,
// normalised, and a malformed override falls back to the build's default origin.
TEST(BridgeServiceOrigin, AnswersTheNormalisedOriginOrTheBuildDefault) {
    sql::testing::TempDir temp;
    // The variable is set only while the process object is constructed, so the child must take its
    // environment at that point. Unsetting it afterwards keeps it from reaching processes started
    // later.
    const auto origin_with = [&](const char* value) {
        ::setenv("TOLVANE_SERVICE_ORIGIN", value, 1);
        testing::BridgeProcess bridge(TOLVANE_BRIDGE_EXECUTABLE,
                                      {"--data-dir", temp.path().string(), "--credential-store", "memory"});
        ::unsetenv("TOLVANE_SERVICE_ORIGIN");
        auto reply = bridge.call("service_origin", Json::object());
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply.value("result", std::string());
    };
    EXPECT_EQ(origin_with("HTTP://127.0.0.1:4010/"), "http://127.0.0.1:4010");
    // This text has no http or https prefix, so normalising yields an empty string and the default
    // stays. Only the scheme is checked, since the default itself depends on the build
    // configuration.
    const auto fallback = origin_with("javascript:alert(1)");
    EXPECT_TRUE(fallback.starts_with("https://")) << fallback;
}

} // namespace
} // namespace tolvane
