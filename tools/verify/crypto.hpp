#pragma once

// The three primitives the offline verifier needs, over OpenSSL. The names and shapes match the
// host's crypto library so the verifier can move onto it without touching its callers.
#include <array>
#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::verify::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// One owner per OpenSSL handle type.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// FIPS 180-4 SHA-256; throws std::bad_alloc only when OpenSSL cannot allocate.
Sha256Digest sha256(ByteView data);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(ByteView bytes);

// SHA-256 of the bytes of `text` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

// Standard alphabet with "=" padding; only the one canonical text of each byte string is
// accepted (length a multiple of four, padding only at the end, unused bits zero).
std::optional<Bytes> base64_decode(std::string_view text);

// Pure Ed25519 (RFC 8032). Wrong sizes, non-canonical S (S >= L) and invalid points fail.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

} // namespace tolvane::verify::crypto
