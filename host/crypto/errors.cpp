/*
 * Builds one line of text from the caller's words and OpenSSL's oldest queued error, taking the
 * code before the clear, which would discard it.
 */
#include "crypto/errors.hpp"

#include <array>
#include <fmt/format.h>
#include <openssl/err.h>

namespace tolvane::crypto {

std::string openssl_error(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fmt::format("{}: no OpenSSL error recorded", what);
    }
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    return fmt::format("{}: {}", what, reason.data());
}

} // namespace tolvane::crypto
