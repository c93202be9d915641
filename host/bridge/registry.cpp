/*
 * A name-ordered table of command handlers that refuses a second registration of the same name.
 */
#include "bridge/registry.hpp"

#include <fmt/format.h>
#include <stdexcept>

namespace tolvane::ipc {

void Registry::add(std::string name, Lane lane, Handler handler, QuickHandler quick) {
    if (entries_.contains(name)) {
        throw std::logic_error(fmt::format("command {} is already registered", name));
    }
    entries_.emplace(std::move(name), Entry{lane, std::move(handler), std::move(quick)});
}

const Entry* Registry::find(std::string_view name) const {
    auto it = entries_.find(name);
    // The pointer outlives later calls to add, because std::map never moves its nodes.
    return it == entries_.end() ? nullptr : &it->second;
}

std::string unknown_command_error(std::string_view name) {
    return fmt::format("command {} not found", name);
}

} // namespace tolvane::ipc
