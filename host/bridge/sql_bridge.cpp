#include "bridge/sql_bridge.hpp"

namespace tolvane::sql {

SqlBridge::SqlBridge(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
SqlBridge::~SqlBridge() noexcept = default;

void SqlBridge::register_migrations(std::string, std::span<const Migration>) {}
Result<Json> SqlBridge::load(const std::string&) {
    return fail("not implemented");
}
Result<Json> SqlBridge::execute(const std::string&, const std::string&, const Json&) {
    return fail("not implemented");
}
Result<Json> SqlBridge::select(const std::string&, const std::string&, const Json&) {
    return fail("not implemented");
}
Result<Json> SqlBridge::close(const std::optional<std::string>&) {
    return fail("not implemented");
}

void register_sql_bridge(ipc::Registry& registry, SqlBridge& bridge) {
    auto text = [](const Json& args, const char* name) -> std::string {
        auto it = args.find(name);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string{};
    };
    registry.add("sql:load", ipc::Lane::worker,
                 [&bridge, text](const Json& a) { return bridge.load(text(a, "db")); });
    registry.add("sql:execute", ipc::Lane::worker, [&bridge, text](const Json& a) {
        return bridge.execute(text(a, "db"), text(a, "query"), a.value("values", Json::array()));
    });
    registry.add("sql:select", ipc::Lane::worker, [&bridge, text](const Json& a) {
        return bridge.select(text(a, "db"), text(a, "query"), a.value("values", Json::array()));
    });
    registry.add("sql:close", ipc::Lane::worker, [&bridge](const Json& a) {
        std::optional<std::string> db;
        if (auto it = a.find("db"); it != a.end() && it->is_string()) {
            db = it->get<std::string>();
        }
        return bridge.close(db);
    });
}

} // namespace tolvane::sql
