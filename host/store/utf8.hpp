#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvane::store {

// One Unicode scalar value decoded from UTF-8 and the number of bytes it took.
struct DecodedScalar {
    char32_t value;
    std::size_t length;
};

// Decodes the scalar value at the start of `text`. Refuses overlong forms, surrogates, values
// above U+10FFFF and truncated sequences.
std::optional<DecodedScalar> decode_utf8(std::string_view text) noexcept;

bool valid_utf8(std::string_view text) noexcept;

} // namespace tolvane::store
