#pragma once

#include "common/result.hpp"
#include "crypto/bytes.hpp"
#include "crypto/handles.hpp"

#include <array>
#include <optional>

namespace tolvane::crypto {

inline constexpr std::size_t ed25519_seed_size = 32;
inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;

using Ed25519PublicKey = std::array<std::uint8_t, ed25519_public_key_size>;
using Ed25519Signature = std::array<std::uint8_t, ed25519_signature_size>;

// A pure Ed25519 key pair (RFC 8032: no prehash, no context) derived from a 32-byte seed. The
// seed itself is not kept here; OpenSSL holds the expanded key in its own memory.
class Ed25519KeyPair {
public:
    static Result<Ed25519KeyPair> from_seed(std::span<const std::uint8_t, ed25519_seed_size> seed);

    [[nodiscard]] const Ed25519PublicKey& public_key() const noexcept { return public_key_; }

    // Deterministic: the same message always gives the same signature. Throws only when OpenSSL
    // cannot allocate.
    [[nodiscard]] Ed25519Signature sign(ByteView message) const;

private:
    Ed25519KeyPair(Pkey key, const Ed25519PublicKey& public_key)
        : key_(std::move(key)), public_key_(public_key) {}

    Pkey key_;
    Ed25519PublicKey public_key_;
};

// Strict verification: wrong sizes, non-canonical S (S >= L) and invalid points are rejected.
[[nodiscard]] bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// One public key loaded once for many verifications (a proof's checkpoints). verify() is const and
// safe to call from several threads at once: each call has its own digest context, and OpenSSL
// only reads the shared key.
class Ed25519Verifier {
public:
    // Nothing when the bytes are not a 32-byte public key OpenSSL accepts.
    static std::optional<Ed25519Verifier> from_public_key(ByteView public_key);
    // The same strict rules as ed25519_verify.
    [[nodiscard]] bool verify(ByteView message, ByteView signature) const;

private:
    explicit Ed25519Verifier(Pkey key) : key_(std::move(key)) {}
    Pkey key_;
};

} // namespace tolvane::crypto
