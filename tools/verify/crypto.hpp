#pragma once

// The primitives the offline verifier needs, taken from the host's crypto library (OpenSSL
// underneath): SHA-256, strict canonical Base64 and strict Ed25519 verification.
#include "crypto/base64.hpp"
#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"

#include <string>
#include <string_view>

namespace tolvane::verify::crypto {

using tolvane::crypto::as_bytes;
using tolvane::crypto::base64_decode;
using tolvane::crypto::Bytes;
using tolvane::crypto::ByteView;
using tolvane::crypto::ed25519_verify;
using tolvane::crypto::Ed25519Verifier;
using tolvane::crypto::sha256;
using tolvane::crypto::to_hex;

// SHA-256 of the bytes of `text` as 64 lower-case hex digits.
inline std::string sha256_hex(std::string_view text) {
    const auto digest = sha256(as_bytes(text));
    return to_hex(digest);
}

} // namespace tolvane::verify::crypto
