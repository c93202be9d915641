/*
 * Declares the command set that owns the credential backend and shares it between the store and
 * the device key, so both work on the same entries.
 */
#pragma once

#include "bridge/host_commands.hpp"
#include "device/device_key.hpp"
#include "diag/auth_log.hpp"
#include "store/credential_backend.hpp"
#include "store/credential_store.hpp"

#include <memory>

namespace tolvane {

// The six host commands over one credential backend: the chunked store, the device key and
// the diagnostics log.
class NativeHostCommands final : public ipc::HostCommands {
public:
    explicit NativeHostCommands(std::unique_ptr<store::CredentialBackend> backend,
                                diag::AuthLog log = diag::AuthLog());

    Result<Json> secure_store_get(const std::string& key) override;
    Result<Json> secure_store_set(const std::string& key, const std::string& value) override;
    Result<Json> secure_store_delete(const std::string& key) override;
    Result<Json> auth_diagnostic(const std::string& event, const std::string& detail) override;
    Result<Json> device_identity() override;
    Result<Json> device_sign(const std::string& hash) override;
    // Only passes the call on: the backend makes a waiting call give up, and the objects stay
    // alive until destruction.
    void shutdown() noexcept override { backend_->shutdown(); }

private:
    // Must stay declared before store_ and device_, which are built from it: members are
    // initialised in this order and destroyed in reverse.
    std::unique_ptr<store::CredentialBackend> backend_;
    store::CredentialStore store_;
    device::DeviceKey device_;
    diag::AuthLog log_;
};

} // namespace tolvane
