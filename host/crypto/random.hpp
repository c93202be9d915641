#pragma once

#include "crypto/bytes.hpp"

namespace tolvane::crypto {

// Fills `out` from the kernel's cryptographically secure random source (getrandom). Returns
// false only if the kernel refuses, which leaves `out` wiped.
[[nodiscard]] bool os_random_bytes(std::span<std::uint8_t> out) noexcept;

} // namespace tolvane::crypto
