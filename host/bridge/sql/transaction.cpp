/*
 * Ties a BEGIN to its COMMIT or ROLLBACK on a borrowed connection, which must outlive the object;
 * a non-null pointer means the ending is still owed.
 */
#include "bridge/sql/transaction.hpp"

#include <utility>

namespace tolvane::sql {

Result<Transaction> Transaction::begin(Connection& connection, Behavior behavior) {
    // IMMEDIATE takes the write lock here, not at the first write.
    auto begun = connection.execute_script(behavior == Behavior::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!begun) {
        return fail(std::move(begun.error()));
    }
    return Transaction(connection);
}

// Emptying the source keeps its destructor from rolling back the moved transaction.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() noexcept {
    rollback();
}

Result<void> Transaction::commit() {
    if (connection_ == nullptr) {
        return fail("the transaction is no longer active");
    }
    auto committed = connection_->execute_script("COMMIT");
    if (!committed) {
        rollback(); // a failed COMMIT (e.g. a deferred foreign key) leaves the transaction open
        return committed;
    }
    connection_ = nullptr;
    return {};
}

void Transaction::rollback() noexcept {
    if (connection_ == nullptr) {
        return;
    }
    // Some errors, such as a full disk, can make SQLite roll back by itself; autocommit is then on
    // and ROLLBACK would fail.
    if (sqlite3_get_autocommit(connection_->handle()) == 0) {
        sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    connection_ = nullptr;
}

} // namespace tolvane::sql
