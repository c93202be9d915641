#include "crypto/ed25519.hpp"

#include "crypto/errors.hpp"

#include <openssl/err.h>
#include <stdexcept>

namespace tolvane::crypto {
namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian, as the group order that a
// canonical S must stay below.
constexpr std::array<std::uint8_t, 32> group_order{
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

bool scalar_is_canonical(ByteView s) {
    for (std::size_t i = s.size(); i-- > 0;) {
        if (s[i] != group_order[i]) {
            return s[i] < group_order[i];
        }
    }
    return false; // S == L
}

} // namespace

Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::span<const std::uint8_t, ed25519_seed_size> seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) {
        return fail(openssl_error("ed25519 key derivation failed"));
    }
    Ed25519PublicKey public_key{};
    std::size_t length = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
        length != public_key.size()) {
        return fail(openssl_error("ed25519 public key unavailable"));
    }
    return Ed25519KeyPair(std::move(key), public_key);
}

Ed25519Signature Ed25519KeyPair::sign(ByteView message) const {
    MdCtx ctx(EVP_MD_CTX_new());
    Ed25519Signature signature{};
    std::size_t length = signature.size();
    // Ed25519 takes no digest: the null EVP_MD selects pure Ed25519 over the whole message.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size()) {
        throw std::runtime_error(openssl_error("ed25519 signing failed"));
    }
    return signature;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    const auto verifier = Ed25519Verifier::from_public_key(public_key);
    return verifier && verifier->verify(message, signature);
}

std::optional<Ed25519Verifier> Ed25519Verifier::from_public_key(ByteView public_key) {
    if (public_key.size() != ed25519_public_key_size) {
        return std::nullopt;
    }
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) {
        ERR_clear_error(); // a key OpenSSL refuses verifies nothing; no error to report later
        return std::nullopt;
    }
    return Ed25519Verifier(std::move(key));
}

bool Ed25519Verifier::verify(ByteView message, ByteView signature) const {
    if (signature.size() != ed25519_signature_size) {
        return false;
    }
    // Reject malleable signatures here too rather than rely on the library version's checks.
    if (!scalar_is_canonical(signature.subspan(32))) {
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
        ERR_clear_error(); // a refused key is a failed verification, not an error to report later
        return false;
    }
    const bool valid =
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    ERR_clear_error(); // a bad signature leaves an entry in the queue; it is an answer, not an error
    return valid;
}

} // namespace tolvane::crypto
