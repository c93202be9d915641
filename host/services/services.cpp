#include "services/services.hpp"

#include "bridge/unavailable_commands.hpp"
#include "db/migrations.hpp"

namespace tolvane {

namespace {

std::unique_ptr<ipc::HostCommands> make_commands(const ServiceOptions&) {
    return std::make_unique<ipc::UnavailableCommands>();
}

} // namespace

std::unique_ptr<HostServices> make_host_services(const ServiceOptions& options) {
    auto services = std::make_unique<HostServices>();
    services->commands = make_commands(options);
    services->sql = std::make_unique<sql::SqlBridge>(options.data_dir);
    services->sql->register_migrations(std::string(db::database_url), db::migrations());
    ipc::register_host_commands(services->registry, *services->commands);
    sql::register_sql_bridge(services->registry, *services->sql);
    return services;
}

} // namespace tolvane
