/*
 * Builds the host's services from the options and fills the registry through which they are
 * called. The command objects are created first, because registration takes references to them;
 * teardown shuts the commands down before it drops their thread.
 */
#include "services/services.hpp"

#include "db/migrations.hpp"
#include "services/native_commands.hpp"
#include "store/memory_backend.hpp"
#include "store/secret_service_backend.hpp"

namespace tolvane {

namespace {

std::unique_ptr<ipc::HostCommands> make_commands(const ServiceOptions& options) {
    std::unique_ptr<store::CredentialBackend> backend;
    // A new kind needs its own case: without one the backend stays null, and NativeHostCommands
    // dereferences it.
    switch (options.credential_store) {
    case CredentialStoreKind::memory:
        backend = std::make_unique<store::MemoryBackend>();
        break;
    case CredentialStoreKind::secret_service:
        backend = std::make_unique<store::SecretServiceBackend>();
        break;
    }
    return std::make_unique<NativeHostCommands>(std::move(backend));
}

} // namespace

HostServices::HostServices() : serial_lane(std::make_unique<ipc::ThreadPool>(1)) {}

HostServices::~HostServices() noexcept {
    // Null when make_host_services fails before the commands are created.
    if (commands) {
        commands->shutdown();
    }
    serial_lane.reset();
}

std::unique_ptr<HostServices> make_host_services(const ServiceOptions& options) {
    auto services = std::make_unique<HostServices>();
    services->commands = make_commands(options);
    services->sql = std::make_unique<sql::SqlBridge>(options.data_dir);
    services->sql->register_migrations(std::string(db::database_url), db::migrations());
    ipc::register_host_commands(services->registry, *services->commands);
    sql::register_sql_bridge(services->registry, *services->sql);
    // The origin is copied into the handler, so it does not depend on the lifetime of options.
    services->registry.add("service_origin", ipc::Lane::worker,
                           [origin = options.service_origin](const Json&) -> Result<Json> {
                               // An empty origin is reported on each call, not at startup, so the
                               // other commands still work.
                               if (origin.empty()) {
                                   return fail("the service origin is not configured");
                               }
                               return Json(origin);
                           });
    return services;
}

} // namespace tolvane
