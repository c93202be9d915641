#pragma once

#include "store/credential_backend.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

// GIO's type, declared as GIO declares it, so users of this header need not include GIO.
typedef struct _GCancellable GCancellable; // NOLINT(modernize-use-using)

namespace tolvane::store {

// Entries in the Secret Service (through libsecret's asynchronous calls): schema
// "com.tolvane.desktop" with the string attributes `service` and `account`, UTF-8 text in the
// default collection.
//
// Calls wait for their completion on a main context of their own, so they must not run on the
// window's thread: the host runs them on its serial lane. A read, write or remove waits as long as
// the keyring needs, which includes an unlock prompt that a person takes minutes to answer. Only a
// service that does not answer at all is bounded: `open` checks that the service answers a ping
// within `answer_timeout` and otherwise reports `unavailable`; for a short while afterwards calls
// fail at once instead of each waiting out the bound again. `shutdown` ends a waiting call.
class SecretServiceBackend final : public CredentialBackend {
public:
    static constexpr std::chrono::milliseconds default_answer_timeout{15000};

    explicit SecretServiceBackend(std::chrono::milliseconds answer_timeout = default_answer_timeout);

    BackendResult<void> open(std::string_view account) override;
    BackendResult<std::string> read(std::string_view account) override;
    BackendResult<void> write(std::string_view account, std::string_view text) override;
    BackendResult<void> remove(std::string_view account) override;
    void shutdown() noexcept override;

    // The GCancellable of the call in progress is published here for shutdown().
    class CallScope;

private:
    bool refused() const;
    void note_unanswered();

    std::chrono::milliseconds answer_timeout_;
    std::chrono::steady_clock::time_point unresponsive_until_{};
    std::mutex mutex_;                // guards current_
    GCancellable* current_ = nullptr; // the call in progress, if any
    std::atomic<bool> closing_ = false;
};

} // namespace tolvane::store
