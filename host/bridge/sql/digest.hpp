#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tolvane::sql {

using Sha384 = std::array<std::uint8_t, 48>;

// SHA-384 (FIPS 180-4) of the bytes of `data`, through OpenSSL's EVP interface.
Result<Sha384> sha384(std::string_view data);

} // namespace tolvane::sql
