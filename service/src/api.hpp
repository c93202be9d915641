#pragma once

#include "body.hpp"
#include "common/result.hpp"
#include "crypto/ed25519.hpp"
#include "store.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace tolvane::service {

// Answers shared by every endpoint file.
void reply(httplib::Response& res, int status, const nlohmann::json& body);
// The web service's error body: the app reads ok, error and message.
void api_error(httplib::Response& res, int status, std::string_view code, std::string_view message);
std::string html_escape(std::string_view text);

// The canonical text hashes and signatures are computed over ("stable-json-v1"): object keys in
// byte order, no white space. nlohmann::json keeps objects sorted, so its compact dump is it.
std::string stable_json(const nlohmann::json& value);

// What the endpoint files need of the service: its store, the origin the app reaches it at, the
// signed-in account behind a request's bearer token, and the key that signs receipts.
struct EndpointContext {
    Store& store;
    std::function<std::string()> origin;
    std::function<Result<User>(const httplib::Request&)> bearer;
    const crypto::Ed25519KeyPair& receipt_key;
};

// Certificates: issuance with a signed receipt, and the public page each certificate has.
Result<void> register_certificate_routes(httplib::Server& http, const EndpointContext& context);
// Companion proofs: encrypted transfers (create, fetch, delete) and imports into the account.
Result<void> register_transfer_routes(httplib::Server& http, const EndpointContext& context);

// Stores `plaintext` as the browser companion does: AES-256-GCM under a fresh key, with a fresh
// transfer token, for `lifetime_seconds`. Returns the handoff link (the key only in its fragment).
Result<std::string> create_companion_transfer(Store& store, std::string_view user_id,
                                              std::string_view plaintext,
                                              std::int64_t lifetime_seconds = 3600);

} // namespace tolvane::service
