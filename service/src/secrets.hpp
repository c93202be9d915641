#pragma once

#include "common/result.hpp"
#include "crypto/bytes.hpp"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::service {

struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// URL-safe Base64 without padding, as JWTs and PKCE challenges write it.
std::string base64url(crypto::ByteView data);
std::optional<crypto::Bytes> base64url_decode(std::string_view text);

// A fresh random value of `bytes` bytes written as URL-safe Base64: refresh tokens, codes, ids.
std::string random_token(std::size_t bytes = 32);
std::string random_uuid();
std::string sha256_hex(std::string_view text);
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// Salted scrypt, stored as "scrypt$N$r$p$salt$hash" so the cost can grow without breaking
// stored accounts.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view stored);

// HS256 JSON Web Tokens. verify_jwt refuses any other algorithm, a bad signature and an expired
// token ("exp" at or before `now`).
std::string sign_jwt(const nlohmann::json& claims, std::string_view secret);
Result<nlohmann::json> verify_jwt(std::string_view token, std::string_view secret, std::int64_t now);

// The SPKI PEM text of the Ed25519 public key of a 32-byte seed.
Result<std::string> ed25519_public_pem(crypto::ByteView seed);

} // namespace tolvane::service
