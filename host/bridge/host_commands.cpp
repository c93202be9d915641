/*
 * Connects the host command table to the HostCommands interface. Each registered handler first
 * turns the JSON arguments into a list of strings in declared order, then passes that list to the
 * matching member; a failed check returns its error without reaching the member.
 */
#include "bridge/host_commands.hpp"

#include <fmt/format.h>

namespace tolvane::ipc {

Result<std::vector<std::string>> take_arguments(const CommandSpec& spec, const Json& args) {
    // A command that declares no arguments skips this check, so device_identity accepts any args
    // value, even null.
    if (!spec.arguments.empty() && !args.is_object()) {
        return fail(fmt::format("invalid args for command {}: expected an object", spec.name));
    }
    std::vector<std::string> values;
    values.reserve(spec.arguments.size());
    for (auto name : spec.arguments) {
        auto it = args.find(name);
        // An explicit null counts as missing, not as a wrong type.
        if (it == args.end() || it->is_null()) {
            return fail(fmt::format("command {} missing required key {}", spec.name, name));
        }
        if (!it->is_string()) {
            return fail(
                fmt::format("invalid args `{}` for command `{}`: expected a string", name, spec.name));
        }
        values.push_back(it->get<std::string>());
    }
    return values;
}

void register_host_commands(Registry& registry, HostCommands& commands) {
    using Call = Result<Json> (*)(HostCommands&, const std::vector<std::string>&);
    // Matched to the table by position, so both must keep the same order. Indexing is in range
    // because take_arguments returns one value per declared name: entry 1 declares key and value,
    // which arrive as a[0] and a[1].
    static constexpr std::array<Call, host_command_table.size()> calls{
        [](HostCommands& c, const std::vector<std::string>& a) { return c.secure_store_get(a[0]); },
        [](HostCommands& c, const std::vector<std::string>& a) { return c.secure_store_set(a[0], a[1]); },
        [](HostCommands& c, const std::vector<std::string>& a) { return c.secure_store_delete(a[0]); },
        [](HostCommands& c, const std::vector<std::string>& a) { return c.auth_diagnostic(a[0], a[1]); },
        [](HostCommands& c, const std::vector<std::string>&) { return c.device_identity(); },
        [](HostCommands& c, const std::vector<std::string>& a) { return c.device_sign(a[0]); },
    };
    for (std::size_t i = 0; i < host_command_table.size(); ++i) {
        // A reference into the constexpr table, which lives as long as the program, so the handler
        // can keep it.
        const CommandSpec& spec = host_command_table[i];
        Call call = calls[i];
        registry.add(std::string(spec.name), Lane::serial,
                     [&commands, &spec, call](const Json& args) -> Result<Json> {
                         auto values = take_arguments(spec, args);
                         if (!values) {
                             return fail(std::move(values.error()));
                         }
                         return call(commands, *values);
                     });
    }
}

} // namespace tolvane::ipc
