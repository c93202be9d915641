#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvane::store {

// Every entry the host keeps lives under this service name.
inline constexpr std::string_view credential_service = "com.tolvane.desktop";

enum class BackendError {
    unavailable, // no credential store answers (no session bus, no provider, or it did not reply in time)
    not_found,   // read or remove of an entry that does not exist
    failed,      // the store answered but refused or could not complete the operation
};

template <typename T>
using BackendResult = std::expected<T, BackendError>;

// The operating system's credential store as the host uses it: entries addressed by account
// under the one service name, each holding text. Backends never log or echo entry contents.
class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;

    // Addresses an entry; fails (with `unavailable`) only when the store cannot be reached.
    virtual BackendResult<void> open(std::string_view account) = 0;
    // The entry's stored bytes, unvalidated (`not_found` when there is no such entry).
    virtual BackendResult<std::string> read(std::string_view account) = 0;
    // Creates or replaces the entry.
    virtual BackendResult<void> write(std::string_view account, std::string_view text) = 0;
    // `not_found` when there was nothing to remove.
    virtual BackendResult<void> remove(std::string_view account) = 0;
    // Called from any thread when the program ends: a call still waiting (on an unlock prompt)
    // gives up, and every later call fails at once with `unavailable`.
    virtual void shutdown() noexcept {}
};

} // namespace tolvane::store
