#pragma once

#include "crypto/bytes.hpp"

#include <optional>

namespace tolvane::crypto {

// Standard alphabet (RFC 4648 section 4) with "=" padding.
std::string base64_encode(ByteView data);

// Accepts only what base64_encode produces: standard alphabet, length a multiple of four,
// padding present and only at the end, and unused trailing bits zero. So every byte string has
// exactly one accepted text, and decoding never "repairs" damaged input.
std::optional<Bytes> base64_decode(std::string_view text);

} // namespace tolvane::crypto
