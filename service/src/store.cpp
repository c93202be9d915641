/*
 * Keeps accounts, sessions, refresh tokens, sign-in codes and key/value settings in one SQLite
 * database. Store::open must succeed first: it opens the file, sets the connection up and creates
 * the tables. After that each method takes the store's lock, runs its SQL through Query or run,
 * and turns the SQLite result code into a value, an empty optional or a failure text. The lock,
 * not a transaction, is what keeps a read and the update that follows it together for threads
 * sharing one Store.
 */
#include "store.hpp"

#include "secrets.hpp"

#include <chrono>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <initializer_list>
#include <sys/stat.h>
#include <vector>

namespace tolvane::service {
namespace {

struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// One prepared statement with its text parameters bound in order.
class Query {
public:
    // A failed prepare or bind is not reported here; it clears ok_, later binds are skipped, and
    // step() then returns SQLITE_ERROR. Callers therefore check only the step result.
    Query(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> params) : db_(db) {
        sqlite3_stmt* raw = nullptr;
        ok_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) == SQLITE_OK;
        // Owned before binding starts, so the statement is finalized on every path, even when a
        // bind fails.
        stmt_.reset(raw);
        int i = 1;
        for (const auto p : params) {
            // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as iso_now() in the
            // parameter list may die before step() runs.
            ok_ = ok_ && sqlite3_bind_text(raw, i++, p.data(), static_cast<int>(p.size()),
                                           SQLITE_TRANSIENT) == SQLITE_OK;
        }
    }
    // SQLITE_ROW, SQLITE_DONE, or an error code.
    int step() { return ok_ ? sqlite3_step(stmt_.get()) : SQLITE_ERROR; }
    // Copies at once, because SQLite's pointer lasts only until the next step or finalize. SQL
    // NULL comes back as an empty string, so the two can't be told apart.
    std::string text(int col) {
        const auto* p = sqlite3_column_text(stmt_.get(), col);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(stmt_.get(), col); }
    int columns() { return sqlite3_column_count(stmt_.get()); }
    std::string error() const { return fmt::format("store_error: {}", sqlite3_errmsg(db_)); }

private:
    sqlite3* db_;
    Stmt stmt_;
    bool ok_ = false;
};

// For statements that yield no rows: a returned row counts as failure too. Changing zero rows is
// still success.
Result<void> run(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> params) {
    Query q(db, sql, params);
    if (q.step() != SQLITE_DONE) {
        return fail(q.error());
    }
    return {};
}

constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE, password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL, used INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS auth_codes (
  code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  challenge TEXT NOT NULL, method TEXT NOT NULL, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
)sql";

} // namespace

// The time is cut to whole seconds first, so that %S prints no fraction, and the remainder is
// added as three digits: 42 ms past second 5 gives "05.042Z". The fixed width lets the strings
// sort in time order.
std::string iso_now() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, ms);
}

Result<Store> Store::open(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Wrapped before rc is checked: SQLite usually hands out a handle even when opening fails, and
    // the error message is read from it.
    Store store(raw);
    if (rc != SQLITE_OK) {
        return fail(
            fmt::format("cannot open the store {}: {}", path, raw ? sqlite3_errmsg(raw) : "out of memory"));
    }
    // The file holds the service's signing secrets: only its owner may read it.
    if (path != ":memory:" && !path.empty()) {
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    }
    // Waits up to five seconds for a lock held by another connection instead of failing at once.
    // Set before the setup script, which may itself need to write.
    sqlite3_busy_timeout(raw, 5000);
    char* err = nullptr;
    // SQLite's foreign_keys setting belongs to the connection, so it must be set at every open;
    // without it the REFERENCES and ON DELETE CASCADE clauses do nothing.
    const std::string setup = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;" + std::string(schema);
    if (sqlite3_exec(raw, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : "unknown error";
        sqlite3_free(err);
        return fail("cannot set up the store: " + message);
    }
    return store;
}

// A missing key is a success holding an empty optional; only a database error is a failure.
Result<std::optional<std::string>> Store::meta(std::string_view key) {
    std::lock_guard guard(*lock_);
    Query q(db_.get(), "SELECT value FROM meta WHERE key=?1", {key});
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
        return std::optional<std::string>(q.text(0));
    }
    if (rc == SQLITE_DONE) {
        return std::optional<std::string>();
    }
    return fail(q.error());
}

// The first value wins, and the caller must use the returned one: storing "a" and then "b" under
// one key returns "a" both times. The inner block releases the lock before meta(), which takes it
// again.
Result<std::string> Store::set_meta_if_absent(std::string_view key, const std::string& value) {
    {
        std::lock_guard guard(*lock_);
        if (auto r = run(db_.get(), "INSERT OR IGNORE INTO meta(key, value) VALUES(?1, ?2)", {key, value});
            !r) {
            return fail(r.error());
        }
    }
    auto stored = meta(key);
    if (!stored || !stored->has_value()) {
        return fail(stored ? "store_error: meta value vanished" : stored.error());
    }
    return **stored;
}

// Stores the hash exactly as given, so hashing is up to the caller. A duplicate email shows up as
// a constraint error from the insert itself, which leaves no gap between a check and the write.
Result<User> Store::add_user(std::string_view email, std::string_view password_hash) {
    User user{random_uuid(), std::string(email), iso_now()};
    std::lock_guard guard(*lock_);
    Query q(db_.get(), "INSERT INTO users(id, email, password_hash, created_at) VALUES(?1, ?2, ?3, ?4)",
            {user.id, user.email, password_hash, user.created_at});
    const int rc = q.step();
    if (rc == SQLITE_CONSTRAINT) {
        return fail("email_exists");
    }
    if (rc != SQLITE_DONE) {
        return fail(q.error());
    }
    return user;
}

// Returns the password hash beside the User rather than in it. The selected columns must stay in
// the order in which User is filled.
Result<std::optional<std::pair<User, std::string>>> Store::find_user_by_email(std::string_view email) {
    std::lock_guard guard(*lock_);
    Query q(db_.get(), "SELECT id, email, created_at, password_hash FROM users WHERE email=?1", {email});
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
        return std::optional<std::pair<User, std::string>>(
            std::pair{User{q.text(0), q.text(1), q.text(2)}, q.text(3)});
    }
    if (rc == SQLITE_DONE) {
        return std::optional<std::pair<User, std::string>>();
    }
    return fail(q.error());
}

Result<std::optional<User>> Store::find_user(std::string_view id) {
    std::lock_guard guard(*lock_);
    Query q(db_.get(), "SELECT id, email, created_at FROM users WHERE id=?1", {id});
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
        return std::optional<User>(User{q.text(0), q.text(1), q.text(2)});
    }
    if (rc == SQLITE_DONE) {
        return std::optional<User>();
    }
    return fail(q.error());
}

Result<std::string> Store::create_session(std::string_view user_id) {
    auto id = random_uuid();
    std::lock_guard guard(*lock_);
    if (auto r = run(db_.get(), "INSERT INTO sessions(id, user_id, created_at) VALUES(?1, ?2, ?3)",
                     {id, user_id, iso_now()});
        !r) {
        return fail(r.error());
    }
    return id;
}

// An unknown session is reported as inactive, not as an error.
Result<bool> Store::session_active(std::string_view session_id) {
    std::lock_guard guard(*lock_);
    Query q(db_.get(), "SELECT revoked FROM sessions WHERE id=?1", {session_id});
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
        return q.integer(0) == 0;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return fail(q.error());
}

Result<void> Store::revoke_session(std::string_view session_id) {
    std::lock_guard guard(*lock_);
    return run(db_.get(), "UPDATE sessions SET revoked=1 WHERE id=?1", {session_id});
}

// The subquery finds the owner through the given session, so no user id is needed. With sessions
// A, B and C of one user, passing A with keep_this revokes B and C; without it, all three. An
// unknown id matches nothing and still succeeds.
Result<void> Store::revoke_user_sessions(std::string_view session_id, bool keep_this) {
    std::lock_guard guard(*lock_);
    return run(db_.get(),
               keep_this
                   ? "UPDATE sessions SET revoked=1 WHERE user_id=(SELECT user_id FROM sessions WHERE id=?1) "
                     "AND id<>?1"
                   : "UPDATE sessions SET revoked=1 WHERE user_id=(SELECT user_id FROM sessions WHERE id=?1)",
               {session_id});
}

Result<void> Store::add_refresh_token(std::string_view token_hash, std::string_view session_id,
                                      std::string_view user_id) {
    std::lock_guard guard(*lock_);
    return run(
        db_.get(),
        "INSERT INTO refresh_tokens(token_hash, session_id, user_id, created_at) VALUES(?1, ?2, ?3, ?4)",
        {token_hash, session_id, user_id, iso_now()});
}

Result<std::pair<Store::RefreshUse, std::pair<std::string, std::string>>>
Store::use_refresh_token(std::string_view token_hash) {
    using Out = std::pair<RefreshUse, std::pair<std::string, std::string>>;
    // Held across the select and the update, so of two threads presenting the same token only one
    // gets used_now.
    std::lock_guard guard(*lock_);
    Query q(db_.get(),
            "SELECT t.session_id, t.user_id, t.used, s.revoked FROM refresh_tokens t "
            "JOIN sessions s ON s.id = t.session_id WHERE t.token_hash=?1",
            {token_hash});
    const int rc = q.step();
    if (rc == SQLITE_DONE) {
        return Out{RefreshUse::unknown, {}};
    }
    if (rc != SQLITE_ROW) {
        return fail(q.error());
    }
    auto ids = std::pair{q.text(0), q.text(1)};
    // A token that comes back a second time ends its whole session. If T1 is replayed, the session
    // is revoked, and an unused T2 of that session then also yields already_used through
    // s.revoked.
    if (q.integer(2) != 0 || q.integer(3) != 0) {
        if (auto r = run(db_.get(), "UPDATE sessions SET revoked=1 WHERE id=?1", {ids.first}); !r) {
            return fail(r.error());
        }
        return Out{RefreshUse::already_used, std::move(ids)};
    }
    if (auto r = run(db_.get(), "UPDATE refresh_tokens SET used=1 WHERE token_hash=?1", {token_hash}); !r) {
        return fail(r.error());
    }
    return Out{RefreshUse::used_now, std::move(ids)};
}

Result<void> Store::add_auth_code(std::string_view code_hash, std::string_view user_id,
                                  std::string_view challenge, std::string_view method,
                                  std::int64_t expires_at) {
    // Query binds text only, so the number travels as text and the SQL casts it back to an
    // integer.
    const auto expires = std::to_string(expires_at);
    std::lock_guard guard(*lock_);
    return run(db_.get(),
               "INSERT INTO auth_codes(code_hash, user_id, challenge, method, expires_at) "
               "VALUES(?1, ?2, ?3, ?4, CAST(?5 AS INTEGER))",
               {code_hash, user_id, challenge, method, expires});
}

// Unknown, used and expired codes all give an empty optional. expires_at and now must share a
// unit, and the limit is exclusive: with expires_at 100, now 99 works and 100 does not.
Result<std::optional<AuthCode>> Store::take_auth_code(std::string_view code_hash, std::int64_t now) {
    std::lock_guard guard(*lock_);
    Query q(db_.get(),
            "SELECT user_id, challenge, method, expires_at, used FROM auth_codes WHERE code_hash=?1",
            {code_hash});
    const int rc = q.step();
    if (rc == SQLITE_DONE) {
        return std::optional<AuthCode>();
    }
    if (rc != SQLITE_ROW) {
        return fail(q.error());
    }
    AuthCode code{q.text(0), q.text(1), q.text(2)};
    const bool usable = q.integer(4) == 0 && q.integer(3) > now;
    // Marks the code used even when it has expired, and before it is returned; if this write
    // fails, the caller gets an error and no code.
    if (auto r = run(db_.get(), "UPDATE auth_codes SET used=1 WHERE code_hash=?1", {code_hash}); !r) {
        return fail(r.error());
    }
    return usable ? std::optional<AuthCode>(std::move(code)) : std::optional<AuthCode>();
}

// Runs several statements in turn and stops at the first error. Those already run stay applied
// unless the script opens its own transaction.
Result<void> Store::setup(std::string_view script) {
    std::lock_guard guard(*lock_);
    char* err = nullptr;
    // sqlite3_exec needs a terminated string, which a string_view does not promise, hence the
    // copy.
    if (sqlite3_exec(db_.get(), std::string(script).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : "unknown error";
        sqlite3_free(err);
        return fail("store_error: " + message);
    }
    return {};
}

// Reads the full result into memory under the lock, each column as text. An error midway drops the
// rows gathered so far; a statement without results, such as an UPDATE, gives an empty list.
Result<Store::Rows> Store::rows(std::string_view sql, std::initializer_list<std::string_view> params) {
    std::lock_guard guard(*lock_);
    Query q(db_.get(), sql, params);
    Rows out;
    for (;;) {
        const int rc = q.step();
        if (rc == SQLITE_DONE) {
            return out;
        }
        if (rc != SQLITE_ROW) {
            return fail(q.error());
        }
        auto& row = out.emplace_back();
        for (int col = 0; col < q.columns(); ++col) {
            row.push_back(q.text(col));
        }
    }
}

} // namespace tolvane::service
