#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::service {

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

struct User {
    std::string id;
    std::string email;
    std::string created_at;
};

struct AuthCode {
    std::string user_id;
    std::string challenge;
    std::string method;
};

// The service's SQLite store: accounts, sessions, single-use refresh tokens and authorisation
// codes, and the service's own generated secrets. Tokens and codes are kept as SHA-256 hashes
// so a copy of the file does not hand out sessions. One connection, one lock: the service is a
// development stand-in and its statements are short.
class Store {
public:
    static Result<Store> open(const std::string& path);

    // A value of the meta table, created with `make` (and stored) on first use.
    template <typename Make>
    Result<std::string> meta_or_create(std::string_view key, Make make) {
        if (auto v = meta(key); !v.has_value() || v->has_value()) {
            return v.has_value() ? Result<std::string>(**v) : fail(v.error());
        }
        return set_meta_if_absent(key, make());
    }

    // Runs `work` with the connection under the store's lock (endpoints that keep tables of their own).
    template <typename Work>
    auto with_connection(Work work) {
        std::lock_guard guard(*lock_);
        return work(db_.get());
    }

    Result<User> add_user(std::string_view email, std::string_view password_hash);
    // The account and its stored password hash, or nothing when no such e-mail exists.
    Result<std::optional<std::pair<User, std::string>>> find_user_by_email(std::string_view email);
    Result<std::optional<User>> find_user(std::string_view id);

    Result<std::string> create_session(std::string_view user_id);
    Result<bool> session_active(std::string_view session_id);
    Result<void> revoke_session(std::string_view session_id);
    // Ends every session of the session's user, or every other one when `keep_this` is set.
    Result<void> revoke_user_sessions(std::string_view session_id, bool keep_this);

    Result<void> add_refresh_token(std::string_view token_hash, std::string_view session_id,
                                   std::string_view user_id);
    enum class RefreshUse { used_now, unknown, already_used };
    // Marks the token used exactly once; a second use revokes the token's whole session, since
    // a replayed refresh token means it leaked.
    Result<std::pair<RefreshUse, std::pair<std::string, std::string>>>
    use_refresh_token(std::string_view token_hash);

    Result<void> add_auth_code(std::string_view code_hash, std::string_view user_id,
                               std::string_view challenge, std::string_view method, std::int64_t expires_at);
    // Takes the code out of play whatever happens next: nothing when it is unknown, used or expired.
    Result<std::optional<AuthCode>> take_auth_code(std::string_view code_hash, std::int64_t now);

    // For the endpoint files that keep tables of their own: `setup` runs a script once (CREATE
    // TABLE IF NOT EXISTS …); `rows` runs one statement with text parameters ?1, ?2 … and returns
    // every row as text (NULL as empty text).
    Result<void> setup(std::string_view script);
    using Rows = std::vector<std::vector<std::string>>;
    Result<Rows> rows(std::string_view sql, std::initializer_list<std::string_view> params);

private:
    explicit Store(sqlite3* db) : db_(db) {}
    Result<std::optional<std::string>> meta(std::string_view key);
    Result<std::string> set_meta_if_absent(std::string_view key, const std::string& value);

    std::unique_ptr<std::mutex> lock_ = std::make_unique<std::mutex>();
    std::unique_ptr<sqlite3, SqliteCloser> db_;
};

std::string iso_now();

} // namespace tolvane::service
