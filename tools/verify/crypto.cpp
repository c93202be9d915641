/*
 * Computes SHA-256 digests, writes bytes as hex, decodes strict Base64 and verifies Ed25519
 * signatures, with OpenSSL doing the hashing and the curve arithmetic. Each call works on its own
 * local contexts, so nothing is carried from one to the next. Failure shows differently by
 * function: hashing throws, decoding returns nullopt and verification returns false.
 */
#include "crypto.hpp"

#include <new>

namespace tolvane::verify::crypto {

Sha256Digest sha256(ByteView data) {
    MdCtx ctx(EVP_MD_CTX_new());
    Sha256Digest digest{};
    unsigned int size = 0;
    // A failure at any step ends in the exception, so a partly filled digest is not returned.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
        throw std::bad_alloc();
    }
    return digest;
}

std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        // The high half goes first: 0xed becomes "ed".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    const auto digest = sha256(as_bytes(text));
    return to_hex(digest);
}

namespace {

// Returns the six-bit value of a character, or -1 outside the alphabet. '=' also gives -1, so the
// decoder handles padding before calling this.
int base64_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// The group order L of edwards25519, little-endian, as signatures store S.
constexpr std::array<std::uint8_t, 32> group_order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool scalar_is_canonical(ByteView s) noexcept {
    // Runs from the last byte, the most significant in little-endian order, and the first
    // difference decides. A top byte of 0x0f is below 0x10 and passes at once. The input must not
    // exceed 32 bytes.
    for (std::size_t i = s.size(); i-- > 0;) {
        if (s[i] != group_order[i]) {
            return s[i] < group_order[i];
        }
    }
    return false; // S == L
}

} // namespace

// Empty text decodes to empty bytes; whitespace and line breaks are refused.
std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + static_cast<std::size_t>(j)];
            if (c == '=' && last && j >= 2) {
                values[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) {
                return std::nullopt; // a character after padding
            }
            values[j] = base64_value(c);
            if (values[j] < 0) {
                return std::nullopt;
            }
        }
        // Packs four six-bit values into 24 bits: "TWFu" gives 19, 22, 5, 46, which is 0x4d616e,
        // or "Man".
        const auto group =
            static_cast<std::uint32_t>((values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3]);
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding == 2) {
            // "QQ==" gives 0x410000 and passes; "QR==" gives 0x411000 and is refused, so two
            // spellings cannot decode to the same byte.
            if ((group & 0xffff) != 0) {
                return std::nullopt; // non-zero unused bits
            }
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding == 1) {
            if ((group & 0xff) != 0) {
                return std::nullopt;
            }
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    if (public_key.size() != 32 || signature.size() != 64) {
        return false;
    }
    // Checked here as well as inside OpenSSL: a malleable S must never pass.
    if (!scalar_is_canonical(signature.subspan(32))) {
        return false;
    }
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) {
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value on error,
    // hence the comparison with 1.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) ==
           1;
}

} // namespace tolvane::verify::crypto
