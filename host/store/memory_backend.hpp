#pragma once

#include "store/credential_backend.hpp"

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tolvane::store {

enum class Operation { open, read, write, remove };

// A credential store held in process memory: the headless bridge's `--credential-store memory`
// and the tests. A failure rule, consulted before every call, can make any call fail.
class MemoryBackend final : public CredentialBackend {
public:
    // Returns the error the call should fail with, or nothing to let it run.
    using FailureRule = std::function<std::optional<BackendError>(Operation, std::string_view account)>;

    struct Call {
        Operation operation;
        std::string account;
        bool operator==(const Call&) const = default;
    };

    BackendResult<void> open(std::string_view account) override;
    BackendResult<std::string> read(std::string_view account) override;
    BackendResult<void> write(std::string_view account, std::string_view text) override;
    BackendResult<void> remove(std::string_view account) override;

    void set_failure_rule(FailureRule rule) { rule_ = std::move(rule); }
    void clear_failure_rule() { rule_ = nullptr; }

    // Records (operation, account) of every call from now on; never the text.
    void record_calls(bool on) { recording_ = on; }
    [[nodiscard]] const std::vector<Call>& calls() const noexcept { return calls_; }
    void clear_calls() { calls_.clear(); }

    // Direct access for tests: what is stored, bypassing the failure rule.
    [[nodiscard]] const std::map<std::string, std::string, std::less<>>& entries() const noexcept {
        return entries_;
    }
    void put(std::string account, std::string bytes) { entries_[std::move(account)] = std::move(bytes); }

private:
    std::optional<BackendError> before(Operation operation, std::string_view account);

    std::map<std::string, std::string, std::less<>> entries_;
    FailureRule rule_;
    bool recording_ = false;
    std::vector<Call> calls_;
};

} // namespace tolvane::store
