/*
 * Makes and checks the service's secrets: random tokens, password hashes, signed tokens and the
 * PEM text of a public key. base64url is the shared text form, used for tokens, salts, hashes and
 * signatures, and base64url_decode reads it back when a password or token is checked. Malformed
 * input comes back as an empty optional, false or a named error, while a failing random source or
 * HMAC throws, so no weak value is ever returned. Nothing here keeps state between calls except
 * the encoded token header.
 */
#include "secrets.hpp"

#include "crypto/handles.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"

#include <array>
#include <fmt/format.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <stdexcept>

namespace tolvane::service {
namespace {

// A character's position is its 6-bit value ('A' is 0, '_' is 63). Encoder and decoder share this
// string, so the order must not change.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// scrypt cost: 16 MiB of memory per hash, a few tens of milliseconds.
constexpr std::uint64_t scrypt_n = 16384;
// scrypt needs about 128 * N * r bytes, here 128 * 16384 * 8 = 16777216.
constexpr std::uint64_t scrypt_r = 8;
constexpr std::uint64_t scrypt_p = 1;
constexpr std::size_t scrypt_len = 32;

crypto::Bytes random_bytes(std::size_t n) {
    crypto::Bytes out(n);
    if (!crypto::os_random_bytes(out)) {
        throw std::runtime_error("random source unavailable");
    }
    return out;
}

// Gives nothing when OpenSSL refuses the cost values, for instance an N that is not a power of two
// or one that needs more than the memory limit.
std::optional<crypto::Bytes> scrypt(std::string_view password, crypto::ByteView salt, std::uint64_t n,
                                    std::uint64_t r, std::uint64_t p) {
    crypto::Bytes out(scrypt_len);
    // 64 MiB bounds what a stored hash can make us spend.
    if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, 64u << 20u,
                       out.data(), out.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

// The result is the encoded text, not the raw bytes: a 32-byte MAC becomes 43 characters.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), crypto::as_bytes(data).data(),
             data.size(), mac.data(), &len) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    return base64url(crypto::ByteView(mac.data(), len));
}

} // namespace

std::string base64url(crypto::ByteView data) {
    std::string out;
    out.reserve((data.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{data[i]} << 16u) | (std::uint32_t{data[i + 1]} << 8u) | data[i + 2];
        out += alphabet[(v >> 18u) & 63u];
        out += alphabet[(v >> 12u) & 63u];
        out += alphabet[(v >> 6u) & 63u];
        out += alphabet[v & 63u];
    }
    // One byte left gives two characters, its low four bits padded with zeros: 0xFF becomes 63 and
    // 48, written "_w". Two bytes left give three characters.
    if (data.size() - i == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16u;
        out += alphabet[(v >> 18u) & 63u];
        out += alphabet[(v >> 12u) & 63u];
    } else if (data.size() - i == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16u) | (std::uint32_t{data[i + 1]} << 8u);
        out += alphabet[(v >> 18u) & 63u];
        out += alphabet[(v >> 12u) & 63u];
        out += alphabet[(v >> 6u) & 63u];
    }
    return out;
}

std::optional<crypto::Bytes> base64url_decode(std::string_view text) {
    // A single character left over after the groups of four carries 6 bits, too few for a byte, so
    // no encoder produces this length.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    crypto::Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const auto pos = alphabet.find(c);
        if (pos == std::string_view::npos) {
            return std::nullopt;
        }
        // For "_w", acc is 63 with 6 bits, then 4080 with 12; shifting right by the 4 bits that
        // remain gives 255. Older bits may run off the top of acc, as their bytes have already
        // been written.
        acc = (acc << 6u) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> static_cast<unsigned>(bits)) & 0xffu));
        }
    }
    return out;
}

std::string random_token(std::size_t bytes) {
    return base64url(random_bytes(bytes));
}

std::string random_uuid() {
    auto b = random_bytes(16);
    // These two bytes carry the version and variant of a random UUID: the high half of b[6]
    // becomes 4 (0xAB turns into 0x4B), and the top two bits of b[8] become 10.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0fu) | 0x40u);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3fu) | 0x80u);
    const auto hex = crypto::to_hex(b);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20));
}

std::string sha256_hex(std::string_view text) {
    return crypto::to_hex(crypto::sha256(crypto::as_bytes(text)));
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    // Different lengths are told apart at once; for equal lengths the time does not depend on
    // where the first difference is.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hash_password(std::string_view password) {
    const auto salt = random_bytes(16);
    const auto hash = scrypt(password, salt, scrypt_n, scrypt_r, scrypt_p);
    if (!hash) {
        throw std::runtime_error("scrypt failed");
    }
    // The costs are written next to the salt and hash, and verify_password uses those instead of
    // the constants above.
    return fmt::format("scrypt${}${}${}${}${}", scrypt_n, scrypt_r, scrypt_p, base64url(salt),
                       base64url(*hash));
}

bool verify_password(std::string_view password, std::string_view stored) {
    std::array<std::string_view, 6> parts{};
    std::size_t count = 0;
    // Splits at '$' into at most six views of `stored`. A text with fewer fields leaves count
    // below 6 and is refused.
    while (count < parts.size()) {
        const auto cut = stored.find('$');
        parts[count++] = stored.substr(0, cut);
        if (cut == std::string_view::npos) {
            break;
        }
        stored.remove_prefix(cut + 1);
    }
    if (count != 6 || parts[0] != "scrypt") {
        return false;
    }
    std::uint64_t n = 0;
    std::uint64_t r = 0;
    std::uint64_t p = 0;
    try {
        n = std::stoull(std::string(parts[1]));
        r = std::stoull(std::string(parts[2]));
        p = std::stoull(std::string(parts[3]));
    } catch (const std::exception&) {
        return false;
    }
    const auto salt = base64url_decode(parts[4]);
    const auto expected = base64url_decode(parts[5]);
    if (!salt || !expected) {
        return false;
    }
    const auto actual = scrypt(password, *salt, n, r, p);
    return actual && actual->size() == expected->size() &&
           CRYPTO_memcmp(actual->data(), expected->data(), actual->size()) == 0;
}

std::string sign_jwt(const nlohmann::json& claims, std::string_view secret) {
    static const std::string header = base64url(crypto::as_bytes(R"({"alg":"HS256","typ":"JWT"})"));
    const auto body = claims.dump();
    auto signing_input = header + "." + base64url(crypto::as_bytes(body));
    const auto mac = hmac_sha256(secret, signing_input);
    return signing_input + "." + mac;
}

Result<nlohmann::json> verify_jwt(std::string_view token, std::string_view secret, std::int64_t now) {
    const auto first = token.find('.');
    // Without a first dot, `second` stays npos as well, so one test covers both. A third dot is
    // refused too.
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return fail("malformed_token");
    }
    const auto header_bytes = base64url_decode(token.substr(0, first));
    const auto body_bytes = base64url_decode(token.substr(first + 1, second - first - 1));
    if (!header_bytes || !body_bytes) {
        return fail("malformed_token");
    }
    const auto header = nlohmann::json::parse(header_bytes->begin(), header_bytes->end(), nullptr, false);
    if (!header.is_object() || header.value("alg", "") != "HS256") {
        return fail("unsupported_token_algorithm");
    }
    // The MAC is taken over the received text, not over re-encoded JSON, whose spacing or member
    // order could differ from what was signed.
    const auto mac = hmac_sha256(secret, token.substr(0, second));
    if (!constant_time_equal(mac, token.substr(second + 1))) {
        return fail("bad_token_signature");
    }
    // The claims are parsed only once the signature has matched.
    auto claims = nlohmann::json::parse(body_bytes->begin(), body_bytes->end(), nullptr, false);
    if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer()) {
        return fail("malformed_token");
    }
    // With exp 1000 a token passes at 999 and is expired at 1000.
    if (claims["exp"].get<std::int64_t>() <= now) {
        return fail("token_expired");
    }
    return claims;
}

Result<std::string> ed25519_public_pem(crypto::ByteView seed) {
    // OpenSSL returns null for a seed that is not 32 bytes long.
    crypto::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) {
        return fail("invalid_ed25519_seed");
    }
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        return fail("pem_write_failed");
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so the text is copied before `bio` frees it.
    return std::string(data, static_cast<std::size_t>(len));
}

} // namespace tolvane::service
