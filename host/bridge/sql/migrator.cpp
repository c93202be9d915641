/*
 * Brings a database up to a given list of migrations and records each one in _schema_migrations.
 * apply_migrations creates the table if needed, stops on a row marked unsuccessful, then compares
 * the recorded checksums with the list before it runs anything new. Each pending migration goes
 * through apply_one in its own transaction, in ascending version order, so when one fails the
 * earlier ones stay committed and a later run skips them. The authorizer must be in maintenance
 * mode throughout, because it otherwise denies writes to that table.
 */
#include "bridge/sql/migrator.hpp"

#include "bridge/sql/digest.hpp"
#include "bridge/sql/transaction.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <vector>

namespace tolvane::sql {

namespace {

std::string bookkeeping_error(std::string_view error) {
    return fmt::format("while executing migrations: {}", error);
}

// Prepares one bookkeeping statement (never cached: migrations run once per process).
Result<StatementHandle> prepare(Connection& connection, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed explicitly because a string_view need not end in a NUL.
    int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    StatementHandle statement(raw);
    if (rc != SQLITE_OK) {
        return fail(bookkeeping_error(database_error(connection.handle())));
    }
    return statement;
}

// For statements that return no rows: a row counts as a failure here, just as an error code does.
Result<void> step_to_done(Connection& connection, sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE) {
        return fail(bookkeeping_error(database_error(connection.handle())));
    }
    return {};
}

struct Applied {
    std::vector<std::uint8_t> checksum;
};

Result<std::map<std::int64_t, Applied>> applied_migrations(Connection& connection) {
    auto statement = prepare(connection, "SELECT version, checksum FROM _schema_migrations ORDER BY version");
    if (!statement) {
        return fail(std::move(statement.error()));
    }
    std::map<std::int64_t, Applied> applied;
    for (;;) {
        int rc = sqlite3_step(statement->get());
        if (rc == SQLITE_DONE) {
            return applied;
        }
        if (rc != SQLITE_ROW) {
            return fail(bookkeeping_error(database_error(connection.handle())));
        }
        // The blob is read before its size, the order SQLite advises, and copied below because the
        // pointer is good only until the next step.
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement->get(), 1));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement->get(), 1));
        Applied entry;
        // SQLite gives a null pointer for NULL and for a zero-length blob; the checksum then stays
        // empty and fails the later size comparison.
        if (bytes != nullptr) {
            entry.checksum.assign(bytes, bytes + size);
        }
        applied.emplace(sqlite3_column_int64(statement->get(), 0), std::move(entry));
    }
}

// Finds the lowest version whose row is not marked successful. A failed query is the error of the
// Result, while an empty optional means that there is no such row.
Result<std::optional<std::int64_t>> dirty_version(Connection& connection) {
    auto statement = prepare(
        connection, "SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1");
    if (!statement) {
        return fail(std::move(statement.error()));
    }
    int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_ROW) {
        return std::optional<std::int64_t>(sqlite3_column_int64(statement->get(), 0));
    }
    if (rc != SQLITE_DONE) {
        return fail(bookkeeping_error(database_error(connection.handle())));
    }
    return std::optional<std::int64_t>();
}

// Runs the migration's SQL and inserts its row in one transaction, so that neither is committed
// without the other. The caller must already hold a MaintenanceScope, since the statements
// prepared here write to the bookkeeping table.
Result<void> apply_one(Connection& connection, const Migration& migration, const Sha384& checksum) {
    auto transaction = Transaction::begin(connection);
    if (!transaction) {
        return fail(bookkeeping_error(transaction.error()));
    }
    const auto started = std::chrono::steady_clock::now();
    if (auto ran = connection.execute_maintenance(migration.sql); !ran) {
        return fail(fmt::format("while executing migration {}: {}", migration.version, ran.error()));
    }
    // The time is not known until the commit is over, so -1 holds its place until the update
    // below.
    auto insert = prepare(connection, "INSERT INTO _schema_migrations "
                                      "(version, description, success, checksum, execution_time) "
                                      "VALUES (?1, ?2, TRUE, ?3, -1)");
    if (!insert) {
        return fail(std::move(insert.error()));
    }
    sqlite3_bind_int64(insert->get(), 1, migration.version);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, which works because the
    // description and the checksum both outlive the statement.
    sqlite3_bind_text64(insert->get(), 2, migration.description.data(), migration.description.size(),
                        SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_blob(insert->get(), 3, checksum.data(), static_cast<int>(checksum.size()), SQLITE_STATIC);
    if (auto done = step_to_done(connection, insert->get()); !done) {
        return done;
    }
    // This resets the owning pointer and so finalizes the statement before the commit; it is not
    // sqlite3_reset.
    insert->reset();
    if (auto committed = transaction->commit(); !committed) {
        return fail(bookkeeping_error(committed.error()));
    }
    // Measured after the commit, so the time includes it and has to be stored by a separate
    // statement outside the transaction. If that update fails, the error is returned but the
    // migration stays recorded with -1.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
            .count();
    auto update = prepare(connection, "UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2");
    if (!update) {
        return fail(std::move(update.error()));
    }
    sqlite3_bind_int64(update->get(), 1, static_cast<sqlite3_int64>(elapsed));
    sqlite3_bind_int64(update->get(), 2, migration.version);
    return step_to_done(connection, update->get());
}

} // namespace

Result<void> apply_migrations(Connection& connection, std::span<const Migration> migrations) {
    // The bookkeeping and the migrations are the host's: the page may change neither.
    Connection::MaintenanceScope maintenance(connection);
    // execute_script is enough here because the scope above already lifts the authorizer's limits.
    if (auto created = connection.execute_script(schema_migrations_ddl); !created) {
        return fail(bookkeeping_error(created.error()));
    }
    auto dirty = dirty_version(connection);
    if (!dirty) {
        return fail(std::move(dirty.error()));
    }
    // The outer test above asked whether the query worked; this one asks whether it found a
    // version. Nothing further runs until that row is gone or marked successful.
    if (*dirty) {
        return fail(fmt::format(
            "migration {} is partially applied; fix and remove row from `_schema_migrations` table",
            **dirty));
    }
    auto applied = applied_migrations(connection);
    if (!applied) {
        return fail(std::move(applied.error()));
    }

    // The list in ascending version, each with its checksum.
    std::vector<std::pair<const Migration*, Sha384>> ordered;
    ordered.reserve(migrations.size());
    for (const Migration& migration : migrations) {
        auto checksum = sha384(migration.sql);
        if (!checksum) {
            return fail(bookkeeping_error(checksum.error()));
        }
        // Holds a pointer into the caller's span, which must stay alive until this function
        // returns.
        ordered.emplace_back(&migration, *checksum);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first->version < b.first->version; });
    // Sorting has put equal versions side by side, so comparing neighbours finds every duplicate.
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        if (ordered[i].first->version == ordered[i - 1].first->version) {
            return fail(bookkeeping_error(
                fmt::format("the migration list holds version {} twice", ordered[i].first->version)));
        }
    }

    // Validate everything already applied before running anything.
    for (const auto& [version, entry] : *applied) {
        // An applied version must still be in the list: with 1 and 2 recorded and only 1 and 3
        // listed, this stops at 2 and 3 is not run.
        auto known = std::find_if(ordered.begin(), ordered.end(),
                                  [version = version](const auto& m) { return m.first->version == version; });
        if (known == ordered.end()) {
            return fail(fmt::format(
                "migration {} was previously applied but is missing in the resolved migrations", version));
        }
        // The sizes are compared first because std::equal with three iterators would read past the
        // end of the digest if the stored blob were longer.
        if (entry.checksum.size() != known->second.size() ||
            !std::equal(entry.checksum.begin(), entry.checksum.end(), known->second.begin())) {
            return fail(fmt::format("migration {} was previously applied but has been modified", version));
        }
    }

    for (const auto& [migration, checksum] : ordered) {
        // Tests membership, not the highest version: with 1 and 3 applied and 1, 2 and 3 listed, 2
        // still runs.
        if (applied->contains(migration->version)) {
            continue;
        }
        if (auto done = apply_one(connection, *migration, checksum); !done) {
            return done;
        }
    }
    return {};
}

} // namespace tolvane::sql
