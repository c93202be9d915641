#pragma once

#include "bridge/host_commands.hpp"

namespace tolvane::ipc {

// Answers every host command with "not implemented"; used until a real backend is wired in.
class UnavailableCommands final : public HostCommands {
public:
    Result<Json> secure_store_get(const std::string&) override { return fail("not implemented"); }
    Result<Json> secure_store_set(const std::string&, const std::string&) override {
        return fail("not implemented");
    }
    Result<Json> secure_store_delete(const std::string&) override { return fail("not implemented"); }
    Result<Json> auth_diagnostic(const std::string&, const std::string&) override {
        return fail("not implemented");
    }
    Result<Json> device_identity() override { return fail("not implemented"); }
    Result<Json> device_sign(const std::string&) override { return fail("not implemented"); }
};

} // namespace tolvane::ipc
