// Companion proofs. The browser companion stores a finished session's proof here encrypted
// (AES-256-GCM; the key stays in the handoff link's fragment and never reaches the service) as a
// short-lived transfer that only its transfer token opens; the desktop fetches it, and deletes it
// once the proof is stored. A signed-in author can also keep a proof in the account
// (POST /api/desktop/proof-imports).
#include "api.hpp"
#include "crypto/handles.hpp"
#include "crypto/random.hpp"
#include "secrets.hpp"

#include <chrono>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <regex>

namespace tolvane::service {
namespace {

using json = nlohmann::json;

constexpr std::size_t max_ciphertext = 16u << 20u; // bytes, well above 500 checkpoints
constexpr std::int64_t max_lifetime = 24 * 3600;   // seconds a companion may ask for

// Every statement is IF NOT EXISTS because both `create_companion_transfer` and
// `register_transfer_routes` run this setup. The import upsert below names UNIQUE(user_id,
// session_id) as its conflict target, so the two must change together.
constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS proof_transfers (
  id TEXT PRIMARY KEY, token_hash TEXT NOT NULL, user_id TEXT NOT NULL, iv TEXT NOT NULL,
  ciphertext TEXT NOT NULL, created_at TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS proof_imports (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, session_id TEXT NOT NULL, receipt_sha256 TEXT NOT NULL,
  receipt_json TEXT NOT NULL, imported_at TEXT NOT NULL, UNIQUE(user_id, session_id));
)sql";

// Wall-clock time rather than a steady clock, because `expires_at` is kept in the database and
// must still mean the same moment after a restart.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// AES-256-GCM with a 96-bit IV and the 128-bit tag appended to the ciphertext.
Result<crypto::Bytes> seal(crypto::ByteView key, crypto::ByteView iv, std::string_view plaintext) {
    crypto::CipherCtx ctx(EVP_CIPHER_CTX_new());
    // GCM ciphertext is as long as its plaintext, so the buffer needs just 16 bytes more for the
    // tag: 100 bytes in, 116 out.
    crypto::Bytes out(plaintext.size() + 16);
    int len = 0;
    int total = 0;
    // The order is fixed: choose the cipher, set the IV length, and only then load key and IV,
    // since the IV is read at the length in force at that moment. The key must hold 32 bytes,
    // because OpenSSL gets a bare pointer and cannot check.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
        return fail("encryption_failed");
    }
    total = len;
    // For GCM this step adds no ciphertext but completes the tag, which can be read only
    // afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
        return fail("encryption_failed");
    }
    total += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) != 1) {
        return fail("encryption_failed");
    }
    out.resize(static_cast<std::size_t>(total) + 16);
    return out;
}

// Deletes rows whose expiry is now or earlier, so a lifetime of 0 is already over at the next
// call. The time is passed as text, hence the CAST to compare it as a number.
Result<void> drop_expired(Store& store) {
    auto r = store.rows("DELETE FROM proof_transfers WHERE expires_at <= CAST(?1 AS INTEGER)",
                        {std::to_string(now_seconds())});
    return r ? Result<void>() : fail(r.error());
}

// Returns the new id with the plain token. The table receives only the token's SHA-256, so the
// token cannot be read back later and the caller has to hand it on now. Expired rows are cleared
// first, and a failure there stops the insert.
Result<std::pair<std::string, std::string>> store_transfer(Store& store, std::string_view user_id,
                                                           std::string_view iv, std::string_view ciphertext,
                                                           std::int64_t lifetime) {
    if (auto r = drop_expired(store); !r) {
        return fail(r.error());
    }
    auto id = random_uuid();
    auto token = random_token(48); // 64 characters of the URL-safe alphabet
    auto r = store.rows("INSERT INTO proof_transfers(id, token_hash, user_id, iv, ciphertext, created_at, "
                        "expires_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, CAST(?7 AS INTEGER))",
                        {id, sha256_hex(token), user_id, iv, ciphertext, iso_now(),
                         std::to_string(now_seconds() + lifetime)});
    if (!r) {
        return fail(r.error());
    }
    return std::pair{std::move(id), std::move(token)};
}

// The transfer the request's bearer token opens; unknown ids, wrong tokens and expired transfers
// are told apart from nothing, so a guess learns nothing.
std::optional<std::vector<std::string>> opened_transfer(Store& store, const httplib::Request& req) {
    const auto header = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // Expired rows are deleted before the lookup, which is why the SELECT does not test
    // `expires_at`. If that deletion fails, the request is answered as if there were no transfer,
    // rather than risk opening an expired one.
    if (!header.starts_with(prefix) || !drop_expired(store)) {
        return std::nullopt;
    }
    // The id is the first capture group of the route's pattern, so this helper only works for
    // routes that capture it there.
    const auto found = store.rows("SELECT token_hash, iv, ciphertext FROM proof_transfers WHERE id=?1",
                                  {req.matches[1].str()});
    if (!found || found->empty() ||
        !constant_time_equal(sha256_hex(std::string_view(header).substr(prefix.size())), (*found)[0][0])) {
        return std::nullopt;
    }
    // Columns keep the SELECT order: 0 is the token hash, 1 the IV, 2 the ciphertext. The GET
    // handler relies on these positions.
    return (*found)[0];
}

// The type is tested first because `get<std::string>()` throws on other JSON types. `regex_match`
// needs the whole text to fit, so extra characters before or after an id are refused.
bool uuid_text(const json& value) {
    static const std::regex shape(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    return value.is_string() && std::regex_match(value.get<std::string>(), shape);
}

} // namespace

// Encrypts the plaintext under a fresh key and IV, stores IV and ciphertext through
// `store_transfer`, and puts the key only in the link's fragment. It sets up the tables itself, so
// it also works where the routes were not registered. The lifetime is used as given, without the 1
// to 86400 check of the HTTP route.
Result<std::string> create_companion_transfer(Store& store, std::string_view user_id,
                                              std::string_view plaintext, std::int64_t lifetime_seconds) {
    if (auto r = store.setup(schema); !r) {
        return fail(r.error());
    }
    crypto::Bytes key(32);
    crypto::Bytes iv(12);
    if (!crypto::os_random_bytes(key) || !crypto::os_random_bytes(iv)) {
        return fail("random source unavailable");
    }
    auto sealed = seal(key, iv, plaintext);
    auto stored = sealed ? store_transfer(store, user_id, base64url(iv), base64url(*sealed), lifetime_seconds)
                         : fail(sealed.error());
    // The text form has to be made before the raw key is wiped, since the link is built after
    // that.
    auto key_text = base64url(key);
    crypto::wipe(key);
    if (!stored) {
        return fail(stored.error());
    }
    auto link =
        fmt::format("tolvane://proof/import?id={}&token={}#key={}", stored->first, stored->second, key_text);
    crypto::wipe(key_text);
    return link;
}

// Creates the tables before adding any route and returns early if that fails, so no handler runs
// against missing tables. Each handler captures its own copy of `context` because it runs long
// after this call has returned.
Result<void> register_transfer_routes(httplib::Server& http, const EndpointContext& context) {
    if (auto r = context.store.setup(schema); !r) {
        return r;
    }
    // What the companion calls: store an encrypted proof for the signed-in author.
    http.Post("/api/proof-transfers", [context](const httplib::Request& req, httplib::Response& res) {
        const auto user = context.bearer(req);
        if (!user) {
            return api_error(res, 401, "desktop_auth_required", "a valid bearer token is required");
        }
        const auto body = json_object_body(req);
        if (!body) {
            return api_error(res, 400, "invalid_json", "the body must be a JSON object");
        }
        // Testing `is_string()` first is needed because `value("iv", "")` throws when the member
        // exists with another type. A missing, mistyped or undecodable member ends up as nullopt
        // and is refused below.
        const auto iv =
            body->value("iv", json()).is_string() ? base64url_decode(body->value("iv", "")) : std::nullopt;
        const auto ciphertext = body->value("ciphertext", json()).is_string()
                                    ? base64url_decode(body->value("ciphertext", ""))
                                    : std::nullopt;
        // Kept as JSON so its type can be checked before conversion: a missing value means one
        // hour, while "60" or 1.5 is refused.
        const auto lifetime = body->value("expiresIn", json(3600));
        // Sizes are those of the decoded bytes. Fewer than 16 could not even hold the tag.
        if (!iv || iv->empty() || iv->size() > 64 || !ciphertext || ciphertext->size() < 16 ||
            ciphertext->size() > max_ciphertext || !lifetime.is_number_integer() ||
            lifetime.get<std::int64_t>() < 1 || lifetime.get<std::int64_t>() > max_lifetime) {
            return api_error(res, 422, "invalid_transfer",
                             "expected {iv, ciphertext} in base64url (tag included) and expiresIn 1-86400");
        }
        const auto stored = store_transfer(context.store, user->id, base64url(*iv), base64url(*ciphertext),
                                           lifetime.get<std::int64_t>());
        if (!stored) {
            return api_error(res, 500, "store_failed", "the transfer could not be stored");
        }
        reply(res, 201, json{{"ok", true}, {"id", stored->first}, {"token", stored->second}});
    });

    const std::string transfer_path = R"(/api/proof-transfers/([A-Za-z0-9_-]{1,128}))";
    http.Get(transfer_path, [context](const httplib::Request& req, httplib::Response& res) {
        const auto transfer = opened_transfer(context.store, req);
        if (!transfer) {
            return api_error(res, 401, "transfer_unavailable", "no transfer for this id and token");
        }
        reply(res, 200, json{{"ok", true}, {"iv", (*transfer)[1]}, {"ciphertext", (*transfer)[2]}});
    });
    http.Delete(transfer_path, [context](const httplib::Request& req, httplib::Response& res) {
        if (!opened_transfer(context.store, req)) {
            return api_error(res, 401, "transfer_unavailable", "no transfer for this id and token");
        }
        // Deleting by id alone is enough here, since `opened_transfer` has just matched the token
        // to this id.
        if (!context.store.rows("DELETE FROM proof_transfers WHERE id=?1", {req.matches[1].str()})) {
            return api_error(res, 500, "store_failed", "the transfer could not be deleted");
        }
        reply(res, 200, json{{"ok", true}});
    });

    http.Post("/api/desktop/proof-imports", [context](const httplib::Request& req, httplib::Response& res) {
        const auto user = context.bearer(req);
        if (!user) {
            return api_error(res, 401, "desktop_auth_required", "a valid bearer token is required");
        }
        const auto body = json_object_body(req);
        if (!body) {
            return api_error(res, 400, "invalid_json", "the body must be a JSON object");
        }
        const auto receipt = body->value("receipt", json());
        const auto session = receipt.is_object() ? receipt.value("session", json()) : json();
        // The tests run left to right and stop at the first failure, so `receipt.value` is reached
        // only for an object. A missing member reads as null, which equals neither the format nor
        // the version.
        if (!receipt.is_object() || receipt.value("format", json()) != "tolvane-companion-proof" ||
            receipt.value("version", json()) != 2 || !session.is_object() ||
            !uuid_text(session.value("id", json()))) {
            return api_error(res, 422, "invalid_receipt", "receipt must be a companion proof of version 2");
        }
        // Only the checkpoints are hashed into the companion's chain: a proof without one vouches
        // for nothing, and the app refuses it too.
        const auto checkpoints = session.value("checkpoints", json());
        if (!checkpoints.is_array() || checkpoints.empty()) {
            return api_error(res, 422, "empty_chain", "a companion proof must hold at least one checkpoint");
        }
        // Indexing a const object needs the key to exist; `uuid_text` above has established that
        // it does and holds a string.
        const auto session_id = session["id"].get<std::string>();
        const auto now = iso_now();
        // A second import of the same session replaces the receipt, hash and time but keeps the
        // row's first id. RETURNING yields that id, so the fresh UUID passed in counts only for a
        // new row. The hash covers `stable_json(receipt)` while the stored text is
        // `receipt.dump()`, so do not expect hashing the column to reproduce it.
        auto r = context.store.rows(
            "INSERT INTO proof_imports(id, user_id, session_id, receipt_sha256, receipt_json, imported_at) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(user_id, session_id) DO UPDATE SET "
            "receipt_sha256=excluded.receipt_sha256, receipt_json=excluded.receipt_json, "
            "imported_at=excluded.imported_at RETURNING id",
            {random_uuid(), user->id, session_id, sha256_hex(stable_json(receipt)), receipt.dump(), now});
        if (!r || r->empty()) {
            return api_error(res, 500, "store_failed", "the proof could not be stored");
        }
        reply(res, 200,
              json{{"ok", true},
                   {"proof", {{"id", (*r)[0][0]}, {"sessionId", session_id}, {"importedAt", now}}}});
    });
    return {};
}

} // namespace tolvane::service
