#pragma once

#include "bridge/sql/connection.hpp"

namespace tolvane::sql {

// A transaction that rolls back unless commit() succeeded (after SQLiteCpp's Transaction). Used by
// the migration runner: one per migration.
class Transaction {
public:
    enum class Behavior { deferred, immediate };

    static Result<Transaction> begin(Connection& connection, Behavior behavior = Behavior::immediate);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() noexcept;

    Result<void> commit();
    // Rolls back now; the destructor then does nothing.
    void rollback() noexcept;

private:
    explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}
    Connection* connection_; // null once committed, rolled back or moved from
};

} // namespace tolvane::sql
