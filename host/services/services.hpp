#pragma once

#include "bridge/executor.hpp"
#include "bridge/host_commands.hpp"
#include "bridge/registry.hpp"
#include "bridge/sql_bridge.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tolvane {

enum class CredentialStoreKind { secret_service, memory };

struct ServiceOptions {
    std::filesystem::path data_dir;
    CredentialStoreKind credential_store = CredentialStoreKind::secret_service;
    // The web service's origin, answered by the command "service_origin" so the page never
    // guesses it (the app passes its network configuration; the bridge reads the environment).
    std::string service_origin;
};

// The composition root shared by the application and the headless bridge: the host commands and
// the SQL bridge (with the migration list of "sqlite:tolvane.db") registered in one registry, and
// the thread the host commands run on (the router's serial lane).
struct HostServices {
    HostServices();
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;
    // Ends a command still waiting on the keyring, then lets the serial lane finish before the
    // commands it runs are destroyed.
    ~HostServices() noexcept;

    std::unique_ptr<ipc::HostCommands> commands;
    std::unique_ptr<sql::SqlBridge> sql;
    ipc::Registry registry;
    std::unique_ptr<ipc::ThreadPool> serial_lane; // one thread: host commands one at a time, in order
};

std::unique_ptr<HostServices> make_host_services(const ServiceOptions& options);

} // namespace tolvane
