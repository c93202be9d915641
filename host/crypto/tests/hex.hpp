/*
 * Decodes hex text of either case into bytes for the tests; empty text gives an empty vector, and
 * malformed text throws rather than yielding a shortened result.
 */
#pragma once

#include "crypto/bytes.hpp"

#include <stdexcept>

namespace tolvane::crypto::testing {

inline Bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') {
            return static_cast<std::uint8_t>(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<std::uint8_t>(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<std::uint8_t>(c - 'A' + 10);
        }
        throw std::invalid_argument("not hex");
    };
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // The first digit is the high half: "af" gives (10 << 4) | 15 = 175.
        out.push_back(static_cast<std::uint8_t>((nibble(hex[i]) << 4U) | nibble(hex[i + 1])));
    }
    return out;
}

} // namespace tolvane::crypto::testing
