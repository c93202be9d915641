#include "store/credential_store.hpp"

#include "store/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <unistd.h>

namespace tolvane::store {
namespace {

constexpr std::string_view invalid_key = "invalid_credential_key";
constexpr std::string_view too_large = "credential_too_large";
constexpr std::string_view unavailable = "credential_store_unavailable";
constexpr std::string_view read_failed = "credential_read_failed";
constexpr std::string_view write_failed = "credential_write_failed";
constexpr std::string_view delete_failed = "credential_delete_failed";

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A key's main entry as a set or delete finds it: the manifest of the current value, if any. An
// entry that cannot be read or holds a plain value simply has no chunks to clean up.
std::optional<Manifest> current_manifest(CredentialBackend& backend, std::string_view key) {
    auto text = backend.read(key);
    return text ? parse_manifest(*text) : std::nullopt;
}

// Only addressing an entry (open) tells whether a store can be reached at all; once it could, a
// read, write or delete that fails is that operation's failure, even when the store stopped
// answering meanwhile.

} // namespace

bool valid_credential_key(std::string_view key) noexcept {
    if (key.empty() || key.size() > max_key_length) {
        return false;
    }
    for (char c : key) {
        if (!is_key_char(c)) {
            return false;
        }
    }
    return true;
}

bool reserved_credential_key(std::string_view key) noexcept {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // `whole` starts with `part`, ASCII letters in either case; keys and accounts are ASCII.
    const auto starts_with = [&](std::string_view whole, std::string_view part) {
        if (part.size() > whole.size()) {
            return false;
        }
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (lower(whole[i]) != lower(part[i])) {
                return false;
            }
        }
        return true;
    };
    for (std::string_view reserved : host_reserved_accounts) {
        if (!starts_with(key, reserved) && !starts_with(reserved, key)) {
            continue;
        }
        const std::string_view longer = key.size() >= reserved.size() ? key : reserved;
        const std::size_t shorter = std::min(key.size(), reserved.size());
        if (longer.size() == shorter || longer[shorter] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<Manifest> parse_manifest(std::string_view text) {
    const auto first = text.find(':');
    if (first == std::string_view::npos || text.substr(0, first) != manifest_prefix) {
        return std::nullopt;
    }
    const auto second = text.find(':', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view id = text.substr(first + 1, second - first - 1);
    std::string_view count = text.substr(second + 1);
    if (id.empty() || count.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    for (char c : id) {
        if (!is_hex(c)) {
            return std::nullopt;
        }
    }
    if (count.starts_with('+')) {
        count.remove_prefix(1);
    }
    if (count.empty()) {
        return std::nullopt;
    }
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
    if (ec != std::errc{} || end != count.data() + count.size() || value < 1 || value > max_chunk_count) {
        return std::nullopt;
    }
    return Manifest{std::string(id), value};
}

std::string format_manifest(const Manifest& manifest) {
    return fmt::format("{}:{}:{}", manifest_prefix, manifest.value_id, manifest.count);
}

std::string chunk_account(std::string_view key, std::string_view value_id, std::size_t index) {
    return fmt::format("{}.{}.{}", key, value_id, index);
}

std::vector<std::string_view> split_chunks(std::string_view text) {
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = 1;
        std::size_t cost = 1;
        if (auto scalar = decode_utf8(text.substr(pos))) {
            length = scalar->length;
            cost = scalar->value > 0xFFFF ? 2 : 1; // a surrogate pair in UTF-16
        }
        // Text that is not UTF-8 cannot come from the UI layer; its bytes are kept one by one so
        // nothing is lost, and a later read reports it as unreadable.
        if (units + cost > max_chunk_units && pos > start) {
            chunks.push_back(text.substr(start, pos - start));
            start = pos;
            units = 0;
        }
        units += cost;
        pos += length;
    }
    chunks.push_back(text.substr(start));
    return chunks;
}

std::string make_value_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return fmt::format("{:x}{:x}", nanos > 0 ? static_cast<unsigned long long>(nanos) : 0ULL,
                       static_cast<unsigned long long>(::getpid()));
}

Result<std::optional<std::string>> CredentialStore::get(std::string_view key) {
    if (!valid_credential_key(key) || reserved_credential_key(key)) {
        return fail(std::string(invalid_key));
    }
    if (!backend_.open(key)) {
        return fail(std::string(unavailable));
    }
    auto main = backend_.read(key);
    if (!main) {
        if (main.error() == BackendError::not_found) {
            return std::optional<std::string>{};
        }
        return fail(std::string(read_failed));
    }
    if (!valid_utf8(*main)) {
        return fail(std::string(read_failed));
    }
    if (!main->starts_with(manifest_prefix)) {
        return std::optional<std::string>(std::move(*main)); // a plain value, stored as is
    }
    auto manifest = parse_manifest(*main);
    if (!manifest) {
        return fail(std::string(read_failed));
    }
    std::string value;
    for (std::size_t i = 0; i < manifest->count; ++i) {
        const std::string account = chunk_account(key, manifest->value_id, i);
        if (!backend_.open(account)) {
            return fail(std::string(unavailable));
        }
        auto chunk = backend_.read(account);
        if (!chunk) {
            return fail(std::string(read_failed));
        }
        if (!valid_utf8(*chunk)) {
            return fail(std::string(read_failed));
        }
        value += *chunk;
    }
    return std::optional<std::string>(std::move(value));
}

Result<void> CredentialStore::set(std::string_view key, std::string_view value) {
    if (!valid_credential_key(key) || reserved_credential_key(key)) {
        return fail(std::string(invalid_key));
    }
    if (value.size() > max_value_bytes) {
        return fail(std::string(too_large));
    }
    if (!backend_.open(key)) {
        return fail(std::string(unavailable));
    }
    const auto old = current_manifest(backend_, key);
    const auto chunks = split_chunks(value);
    Manifest next{value_ids_(), chunks.size()};
    if (old && old->value_id == next.value_id) {
        // Same clock reading and process as the current value (a clock stepped back): the new
        // chunks would overwrite the current ones and then be deleted as "old".
        next.value_id += "0";
    }

    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string account = chunk_account(key, next.value_id, i);
        if (!backend_.open(account)) {
            remove_chunks(key, next.value_id, i);
            return fail(std::string(unavailable));
        }
        if (auto written = backend_.write(account, chunks[i]); !written) {
            // The failed write may have left an entry behind; it is removed with the others.
            remove_chunks(key, next.value_id, i + 1);
            return fail(std::string(write_failed));
        }
    }

    if (auto written = backend_.write(key, format_manifest(next)); !written) {
        if (written.error() == BackendError::unavailable) {
            // The store stopped answering: the manifest may or may not have landed. Keeping both
            // sets of chunks leaves whichever manifest is current readable; the others are never
            // read because no manifest names them.
            return fail(std::string(write_failed));
        }
        remove_chunks(key, next.value_id, chunks.size());
        return fail(std::string(write_failed));
    }

    if (old) {
        remove_chunks(key, old->value_id, old->count);
    }
    return {};
}

Result<void> CredentialStore::remove(std::string_view key) {
    if (!valid_credential_key(key) || reserved_credential_key(key)) {
        return fail(std::string(invalid_key));
    }
    if (!backend_.open(key)) {
        return fail(std::string(unavailable));
    }
    if (const auto old = current_manifest(backend_, key)) {
        remove_chunks(key, old->value_id, old->count);
    }
    if (auto removed = backend_.remove(key); !removed && removed.error() != BackendError::not_found) {
        return fail(std::string(delete_failed));
    }
    return {};
}

void CredentialStore::remove_chunks(std::string_view key, std::string_view value_id, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string account = chunk_account(key, value_id, i);
        if (backend_.open(account)) {
            (void)backend_.remove(account);
        }
    }
}

} // namespace tolvane::store
