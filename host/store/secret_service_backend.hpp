#pragma once

#include "store/credential_backend.hpp"

#include <chrono>

namespace tolvane::store {

// Entries in the Secret Service (through libsecret): schema "com.tolvane.desktop" with the
// string attributes `service` and `account`, UTF-8 text in the default collection.
//
// Every call is bounded by `call_timeout`: a keyring that is locked with nobody to answer its
// unlock prompt would otherwise block the main thread for good. A call that runs out of time
// is cancelled (which also dismisses its prompt) and reports `unavailable`; for a short while
// afterwards further calls fail at once instead of each waiting out the bound again.
class SecretServiceBackend final : public CredentialBackend {
public:
    static constexpr std::chrono::milliseconds default_call_timeout{15000};

    explicit SecretServiceBackend(std::chrono::milliseconds call_timeout = default_call_timeout);

    BackendResult<void> open(std::string_view account) override;
    BackendResult<std::string> read(std::string_view account) override;
    BackendResult<void> write(std::string_view account, std::string_view text) override;
    BackendResult<void> remove(std::string_view account) override;

private:
    bool cooling_down() const;
    void note_timeout();

    std::chrono::milliseconds call_timeout_;
    std::chrono::steady_clock::time_point unresponsive_until_{};
};

} // namespace tolvane::store
