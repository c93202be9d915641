/*
 * Turns calls to the credential store, the device key and the log into JSON results. Operations
 * without a value go through one helper that answers null on success and passes the error on.
 */
#include "services/native_commands.hpp"

namespace tolvane {
namespace {

Result<Json> null_or_error(const Result<void>& result) {
    if (!result) {
        return fail(result.error());
    }
    return Json(nullptr);
}

} // namespace

// The store and the device key are built from *backend_, so the pointer must be non-null and
// initialised before them.
NativeHostCommands::NativeHostCommands(std::unique_ptr<store::CredentialBackend> backend, diag::AuthLog log)
    : backend_(std::move(backend)), store_(*backend_), device_(*backend_), log_(std::move(log)) {}

Result<Json> NativeHostCommands::secure_store_get(const std::string& key) {
    auto value = store_.get(key);
    if (!value) {
        return fail(std::move(value.error()));
    }
    // A missing key is a success that answers null, which the caller can tell from a stored empty
    // string.
    return *value ? Json(std::move(**value)) : Json(nullptr);
}

Result<Json> NativeHostCommands::secure_store_set(const std::string& key, const std::string& value) {
    return null_or_error(store_.set(key, value));
}

Result<Json> NativeHostCommands::secure_store_delete(const std::string& key) {
    return null_or_error(store_.remove(key));
}

Result<Json> NativeHostCommands::auth_diagnostic(const std::string& event, const std::string& detail) {
    return null_or_error(log_.append(event, detail));
}

Result<Json> NativeHostCommands::device_identity() {
    return device_.identity();
}

Result<Json> NativeHostCommands::device_sign(const std::string& hash) {
    return device_.sign(hash);
}

} // namespace tolvane
