#pragma once

#include "common/result.hpp"
#include "store/credential_backend.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::store {

inline constexpr std::size_t max_key_length = 128;
inline constexpr std::size_t max_value_bytes = 16384;
inline constexpr std::size_t max_chunk_units = 1000; // UTF-16 code units per chunk entry
inline constexpr std::size_t max_chunk_count = 20;
inline constexpr std::string_view manifest_prefix = "tolvane-credential-v1";

// What a key's main entry holds once the value lives in chunk entries.
struct Manifest {
    std::string value_id; // as written in the entry: chunk accounts are built from this text
    std::size_t count = 0;
    bool operator==(const Manifest&) const = default;
};

// The entries only the host itself uses, under the same service as the page's keys: the device's
// signing seed. The credential-store commands never read, write or delete them.
inline constexpr std::string_view device_seed_account = "device_signing_seed_v1";
inline constexpr std::array<std::string_view, 1> host_reserved_accounts{device_seed_account};

// 1-128 characters of A-Z a-z 0-9 . _ -
bool valid_credential_key(std::string_view key) noexcept;

// A key whose entries could be, or sit among, a host-reserved entry: one of them in any letter case,
// or a key whose chunk accounts (key + ".") could name one, or one inside a reserved entry's own
// chunk namespace. The commands refuse it like an invalid key, before the store is touched.
bool reserved_credential_key(std::string_view key) noexcept;

// "tolvane-credential-v1:<hex id>:<count 1-20>"; the id in either case, the count with an
// optional leading "+". Anything else, a fourth field included, is not a manifest.
std::optional<Manifest> parse_manifest(std::string_view text);
std::string format_manifest(const Manifest& manifest);

// Account of chunk `index` of a value: key.<value id>.<index>
std::string chunk_account(std::string_view key, std::string_view value_id, std::size_t index);

// Splits UTF-8 text into pieces of at most 1000 UTF-16 code units, never inside a character.
// The empty text is one empty piece. Concatenating the pieces gives back the text.
std::vector<std::string_view> split_chunks(std::string_view text);

// Nanoseconds since the epoch then the process id, both lower-case hex without padding.
std::string make_value_id();

// The string key-value store behind secure_store_get/set/delete, for the page's keys only (a
// reserved key is "invalid_credential_key"). Values are written as chunk
// entries first and made current by the manifest written last, so an interrupted or failed
// write never leaves a half-written value readable. Errors are the command error strings.
class CredentialStore {
public:
    using ValueIdSource = std::function<std::string()>;

    // `value_ids` is for tests that need to control the ids; the default is make_value_id.
    explicit CredentialStore(CredentialBackend& backend, ValueIdSource value_ids = {})
        : backend_(backend), value_ids_(value_ids ? std::move(value_ids) : ValueIdSource(make_value_id)) {}

    // The value, or nothing when the key has no entry.
    Result<std::optional<std::string>> get(std::string_view key);
    Result<void> set(std::string_view key, std::string_view value);
    Result<void> remove(std::string_view key);

private:
    // Removes chunk entries [0, count) of a value id; clean-up, so failures are ignored.
    void remove_chunks(std::string_view key, std::string_view value_id, std::size_t count);

    CredentialBackend& backend_;
    ValueIdSource value_ids_;
};

} // namespace tolvane::store
