#include "device/device_key.hpp"

#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "store/utf8.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <openssl/crypto.h>
#include <optional>
#include <unistd.h>

namespace tolvane::device {
namespace {

constexpr std::size_t max_name_scalars = 100;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::string> read_small_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text(64U * 1024U, '\0'); // machine-info is a few lines; more is not one
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::optional<std::string> kernel_hostname() {
    std::array<char, 256> buffer{}; // HOST_NAME_MAX is 64; the rest stays NUL
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return std::nullopt;
    }
    return std::string(buffer.data());
}

// The key pair of the stored seed, creating and storing a seed on first use. An existing
// entry is never overwritten, whatever it holds.
Result<crypto::Ed25519KeyPair> obtain_key(store::CredentialBackend& backend,
                                          const DeviceKey::RandomSource& random) {
    using store::BackendError;
    if (!backend.open(seed_account)) {
        return fail("credential_store_unavailable");
    }
    std::array<std::uint8_t, crypto::ed25519_seed_size> seed{};
    struct SeedWipe {
        std::array<std::uint8_t, crypto::ed25519_seed_size>& seed;
        ~SeedWipe() noexcept { crypto::wipe(seed.data(), seed.size()); }
    } seed_wipe{seed};

    auto stored = backend.read(seed_account);
    if (stored) {
        crypto::WipeOnExit stored_wipe(*stored);
        auto decoded = crypto::base64_decode(*stored);
        if (!decoded) {
            return fail("device_key_corrupt");
        }
        crypto::WipeOnExit decoded_wipe(*decoded);
        if (decoded->size() != seed.size()) {
            return fail("device_key_corrupt");
        }
        std::copy(decoded->begin(), decoded->end(), seed.begin());
    } else if (stored.error() == BackendError::not_found) {
        if (!random(seed)) {
            return fail("device_key_write_failed");
        }
        std::string encoded = crypto::base64_encode(seed);
        crypto::WipeOnExit encoded_wipe(encoded);
        // Once the entry could be addressed, a failing write or read is that operation's failure,
        // also when the store stopped answering meanwhile.
        if (auto written = backend.write(seed_account, encoded); !written) {
            return fail("device_key_write_failed");
        }
    } else {
        return fail("device_key_read_failed");
    }
    auto pair = crypto::Ed25519KeyPair::from_seed(seed);
    if (!pair) {
        return fail("device_key_read_failed");
    }
    return pair;
}

} // namespace

std::optional<std::string> clean_device_name(const char* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string_view rest(value);
    std::optional<std::size_t> first; // byte offset of the first non-space scalar
    std::size_t end = 0;              // byte offset just past the last non-space scalar
    std::size_t offset = 0;
    while (offset < rest.size()) {
        auto scalar = store::decode_utf8(rest.substr(offset));
        if (!scalar) {
            return std::nullopt;
        }
        if (!is_white_space(scalar->value)) {
            if (!first) {
                first = offset;
            }
            end = offset + scalar->length;
        }
        offset += scalar->length;
    }
    if (!first) {
        return std::nullopt;
    }
    std::string_view trimmed = rest.substr(*first, end - *first);
    std::size_t cut = 0;
    for (std::size_t count = 0; cut < trimmed.size() && count < max_name_scalars; ++count) {
        cut += store::decode_utf8(trimmed.substr(cut))->length;
    }
    return std::string(trimmed.substr(0, cut));
}

std::string device_name(const NameSources& sources) {
    // A COMPUTERNAME that is set but gives no name falls through like an unset one: the
    // machine's own names say more than the fixed fallback.
    for (const char* candidate :
         {sources.computername, sources.pretty_hostname ? sources.pretty_hostname->c_str() : nullptr,
          sources.hostname ? sources.hostname->c_str() : nullptr}) {
        if (auto name = clean_device_name(candidate)) {
            return std::move(*name);
        }
    }
    return std::string(fallback_device_name);
}

std::optional<std::string> pretty_hostname_of(std::string_view machine_info) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    std::optional<std::string> found;
    while (!machine_info.empty()) {
        const auto eol = machine_info.find('\n');
        std::string_view line = machine_info.substr(0, eol);
        machine_info.remove_prefix(eol == std::string_view::npos ? machine_info.size() : eol + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (!line.starts_with(key)) {
            continue;
        }
        line.remove_prefix(key.size());
        // Quoted parts and backslash escapes as a shell reads one word; an unclosed quote makes
        // the line unreadable rather than half a name.
        std::string value;
        bool closed = true;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '\'') {
                const auto end = line.find('\'', i + 1);
                if (end == std::string_view::npos) {
                    closed = false;
                    break;
                }
                value.append(line.substr(i + 1, end - i - 1));
                i = end;
            } else if (c == '"') {
                closed = false;
                for (++i; i < line.size(); ++i) {
                    if (line[i] == '"') {
                        closed = true;
                        break;
                    }
                    if (line[i] == '\\' && i + 1 < line.size() &&
                        std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
                        ++i;
                    }
                    value.push_back(line[i]);
                }
                if (!closed) {
                    break;
                }
            } else if (c == '\\' && i + 1 < line.size()) {
                value.push_back(line[++i]);
            } else if (c == '\r' && i + 1 == line.size()) {
                break;
            } else {
                value.push_back(c);
            }
        }
        // The last assignment wins, as when the file is sourced.
        found = closed ? std::optional(std::move(value)) : std::nullopt;
    }
    return found;
}

std::string system_device_name() {
    NameSources sources;
    sources.computername = std::getenv("COMPUTERNAME");
    if (auto info = read_small_file("/etc/machine-info")) {
        sources.pretty_hostname = pretty_hostname_of(*info);
    }
    sources.hostname = kernel_hostname();
    return device_name(sources);
}

bool valid_signing_payload(std::string_view hash) noexcept {
    if (hash.size() != 64) {
        return false;
    }
    for (char c : hash) {
        if (!is_hex(c)) {
            return false;
        }
    }
    return true;
}

DeviceKey::DeviceKey(store::CredentialBackend& backend, NameSource name, RandomSource random)
    : backend_(backend), name_(name ? std::move(name) : NameSource(system_device_name)),
      random_(random ? std::move(random) : RandomSource([](std::span<std::uint8_t> out) {
          return crypto::os_random_bytes(out);
      })) {
    // The private key lives for the whole process: keep it in OpenSSL's secure heap, which is
    // locked in memory (never swapped to disk) and left out of core dumps. Where the system
    // refuses the locked memory, OpenSSL falls back to its ordinary heap.
    static std::once_flag secure_heap;
    std::call_once(secure_heap, [] {
        if (CRYPTO_secure_malloc_initialized() == 0) {
            (void)CRYPTO_secure_malloc_init(16U * 1024U, 16);
        }
    });
}

// Freeing the key pair has OpenSSL cleanse the private key (OPENSSL_cleanse) before the memory
// is released.
DeviceKey::~DeviceKey() noexcept = default;

Result<Json> DeviceKey::identity() {
    return reply({}, false);
}

Result<Json> DeviceKey::sign(std::string_view hash) {
    if (!valid_signing_payload(hash)) {
        return fail("invalid_signing_payload");
    }
    return reply(hash, true);
}

Result<Json> DeviceKey::reply(std::string_view hash, bool with_signature) {
    if (!key_) {
        auto pair = obtain_key(backend_, random_);
        if (!pair) {
            return fail(std::move(pair.error()));
        }
        key_.emplace(std::move(*pair));
    }
    const crypto::Ed25519KeyPair* pair = &*key_;
    const auto& public_key = pair->public_key();
    const auto digest = crypto::sha256(public_key);
    // Members in ascending key order; Json keeps insertion order.
    Json out = Json::object();
    out["keyId"] = crypto::to_hex(std::span(digest).first(16));
    out["name"] = name_();
    out["platform"] = std::string(identity_platform);
    out["publicKey"] = crypto::base64_encode(public_key);
    if (with_signature) {
        // The hexadecimal text is what gets signed, not the bytes it spells.
        out["signature"] = crypto::base64_encode(pair->sign(crypto::as_bytes(hash)));
    }
    out["trustLevel"] = "credential_manager";
    return out;
}

} // namespace tolvane::device
