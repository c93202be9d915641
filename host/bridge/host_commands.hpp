#pragma once

#include "bridge/registry.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::ipc {

struct CommandSpec {
    std::string_view name;
    std::span<const std::string_view> arguments; // every argument is a required string
};

namespace detail {
inline constexpr std::array<std::string_view, 1> key_arg{"key"};
inline constexpr std::array<std::string_view, 2> key_value_args{"key", "value"};
inline constexpr std::array<std::string_view, 2> diagnostic_args{"event", "detail"};
inline constexpr std::array<std::string_view, 1> hash_arg{"hash"};
} // namespace detail

// The six host commands and their arguments, exactly as the UI layer calls them.
inline constexpr std::array<CommandSpec, 6> host_command_table{{
    {"secure_store_get", detail::key_arg},
    {"secure_store_set", detail::key_value_args},
    {"secure_store_delete", detail::key_arg},
    {"auth_diagnostic", detail::diagnostic_args},
    {"device_identity", {}},
    {"device_sign", detail::hash_arg},
}};

// Takes the declared arguments from `args` in declaration order. Fails with the command layer's
// own message, naming the argument and the command, when one is missing or not a string, or when
// `args` is not an object. Undeclared members are ignored.
Result<std::vector<std::string>> take_arguments(const CommandSpec& spec, const Json& args);

// What stands behind the six commands. Each member receives its arguments already validated.
class HostCommands {
public:
    virtual ~HostCommands() = default;
    virtual Result<Json> secure_store_get(const std::string& key) = 0;
    virtual Result<Json> secure_store_set(const std::string& key, const std::string& value) = 0;
    virtual Result<Json> secure_store_delete(const std::string& key) = 0;
    virtual Result<Json> auth_diagnostic(const std::string& event, const std::string& detail) = 0;
    virtual Result<Json> device_identity() = 0;
    virtual Result<Json> device_sign(const std::string& hash) = 0;
    // Called from any thread when the program ends: a command waiting on the keyring (an unlock
    // prompt nobody answers any more) gives up, and later ones fail at once.
    virtual void shutdown() noexcept {}
};

// Registers the six commands on the serial lane. `commands` must outlive the registry.
void register_host_commands(Registry& registry, HostCommands& commands);

} // namespace tolvane::ipc
