#pragma once

// RAII owners of the two SQLite handle types. Each closes its handle exactly once, never throws,
// and is move-only. Nothing else in the host calls sqlite3_close*/sqlite3_finalize directly.

#include <sqlite3.h>
#include <utility>

namespace tolvane::sql {

// Owns one sqlite3 connection. sqlite3_close_v2 is used so that a statement still alive elsewhere
// (which the pool never allows) would only delay the close instead of leaking the handle.
class DatabaseHandle {
public:
    DatabaseHandle() noexcept = default;
    explicit DatabaseHandle(sqlite3* db) noexcept : db_(db) {}
    DatabaseHandle(DatabaseHandle&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    DatabaseHandle& operator=(DatabaseHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.db_, nullptr));
        }
        return *this;
    }
    DatabaseHandle(const DatabaseHandle&) = delete;
    DatabaseHandle& operator=(const DatabaseHandle&) = delete;
    ~DatabaseHandle() noexcept { reset(); }

    [[nodiscard]] sqlite3* get() const noexcept { return db_; }
    explicit operator bool() const noexcept { return db_ != nullptr; }
    void reset(sqlite3* db = nullptr) noexcept {
        if (db_ != nullptr) {
            sqlite3_close_v2(db_);
        }
        db_ = db;
    }

private:
    sqlite3* db_ = nullptr;
};

// Owns one prepared statement.
class StatementHandle {
public:
    StatementHandle() noexcept = default;
    explicit StatementHandle(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
    StatementHandle(StatementHandle&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    StatementHandle& operator=(StatementHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.stmt_, nullptr));
        }
        return *this;
    }
    StatementHandle(const StatementHandle&) = delete;
    StatementHandle& operator=(const StatementHandle&) = delete;
    ~StatementHandle() noexcept { reset(); }

    [[nodiscard]] sqlite3_stmt* get() const noexcept { return stmt_; }
    explicit operator bool() const noexcept { return stmt_ != nullptr; }
    void reset(sqlite3_stmt* stmt = nullptr) noexcept {
        if (stmt_ != nullptr) {
            sqlite3_finalize(stmt_);
        }
        stmt_ = stmt;
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

} // namespace tolvane::sql
