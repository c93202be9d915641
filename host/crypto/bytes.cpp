#include "crypto/bytes.hpp"

#include <openssl/crypto.h>

namespace tolvane::crypto {

std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4U]);
        out.push_back(digits[b & 0x0FU]);
    }
    return out;
}

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

void wipe(std::string& text) noexcept {
    // Capacity, not size: a shrunk string keeps its old bytes past the end.
    wipe(text.data(), text.capacity());
    text.clear();
}

void wipe(Bytes& bytes) noexcept {
    wipe(bytes.data(), bytes.capacity());
    bytes.clear();
}

} // namespace tolvane::crypto
