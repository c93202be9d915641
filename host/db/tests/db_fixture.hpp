#pragma once

#include "bridge/sql/tests/temp_dir.hpp"
#include "bridge/sql_bridge.hpp"
#include "db/migrations.hpp"

#include <gtest/gtest.h>
#include <string>

namespace tolvane::db::testing {

inline const std::string url(database_url);

// A data folder with the real migration list registered, and small helpers around the bridge.
struct DbFixture : ::testing::Test {
    sql::testing::TempDir temp;
    std::unique_ptr<sql::SqlBridge> bridge;

    // A new bridge (as a new process would have) with `list` registered for "sqlite:tolvane.db".
    Result<Json> open(std::span<const sql::Migration> list = migrations()) {
        bridge = std::make_unique<sql::SqlBridge>(temp.path());
        bridge->register_migrations(url, list);
        return bridge->load(url);
    }
    // The host's own change to the file (the page may not change the schema or the bookkeeping).
    void host_sql(const char* sql) { sql::testing::host_schema(temp.path() / "tolvane.db", sql); }
    Json exec(const std::string& query, Json values = Json::array()) {
        auto result = bridge->execute(url, query, values);
        EXPECT_TRUE(result) << query << ": " << result.error();
        return result ? *result : Json();
    }
    std::string error_of(const std::string& query, Json values = Json::array()) {
        auto result = bridge->execute(url, query, values);
        EXPECT_FALSE(result) << query;
        return result ? std::string() : result.error();
    }
    Json rows(const std::string& query, Json values = Json::array()) {
        auto result = bridge->select(url, query, values);
        EXPECT_TRUE(result) << query << ": " << result.error();
        return result ? *result : Json();
    }
    Json scalar(const std::string& query, Json values = Json::array()) {
        auto r = rows(query, std::move(values));
        return r.empty() ? Json() : r[0].begin().value();
    }
    std::vector<std::string> columns(const std::string& table) {
        std::vector<std::string> names;
        for (const auto& row :
             rows("SELECT name FROM pragma_table_info($1) ORDER BY cid", Json::array({table}))) {
            names.push_back(row["name"].get<std::string>());
        }
        return names;
    }
};

} // namespace tolvane::db::testing
