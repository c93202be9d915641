/*
 * Serves the four store operations from an ordered map. Each one first passes through before(),
 * which logs the call and asks the failure rule. An injected error returns ahead of the map
 * access, so a call failed that way changes no entry.
 */
#include "store/memory_backend.hpp"

namespace tolvane::store {

// Records ahead of the rule, so calls that the rule fails are in the log too.
std::optional<BackendError> MemoryBackend::before(Operation operation, std::string_view account) {
    if (recording_) {
        calls_.push_back({operation, std::string(account)});
    }
    return rule_ ? rule_(operation, account) : std::nullopt;
}

// Succeeds for an account without an entry as well; absence shows up as not_found in read and
// remove.
BackendResult<void> MemoryBackend::open(std::string_view account) {
    if (auto error = before(Operation::open, account)) {
        return std::unexpected(*error);
    }
    return {};
}

BackendResult<std::string> MemoryBackend::read(std::string_view account) {
    if (auto error = before(Operation::read, account)) {
        return std::unexpected(*error);
    }
    auto it = entries_.find(account);
    if (it == entries_.end()) {
        return std::unexpected(BackendError::not_found);
    }
    return it->second;
}

BackendResult<void> MemoryBackend::write(std::string_view account, std::string_view text) {
    if (auto error = before(Operation::write, account)) {
        return std::unexpected(*error);
    }
    entries_.insert_or_assign(std::string(account), std::string(text));
    return {};
}

BackendResult<void> MemoryBackend::remove(std::string_view account) {
    if (auto error = before(Operation::remove, account)) {
        return std::unexpected(*error);
    }
    auto it = entries_.find(account);
    if (it == entries_.end()) {
        return std::unexpected(BackendError::not_found);
    }
    entries_.erase(it);
    return {};
}

} // namespace tolvane::store
