#pragma once

#include "crypto/bytes.hpp"

#include <array>

namespace tolvane::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha384Digest = std::array<std::uint8_t, 48>;
using Sha512Digest = std::array<std::uint8_t, 64>;

// FIPS 180-4 digests. They fail only when OpenSSL cannot allocate, which throws.
Sha256Digest sha256(ByteView data);
Sha384Digest sha384(ByteView data);
Sha512Digest sha512(ByteView data);

} // namespace tolvane::crypto
