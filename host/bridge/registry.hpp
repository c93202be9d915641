#pragma once

#include "common/json.hpp"
#include "common/result.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::ipc {

// Where a handler runs (see Router). The host commands run on the serial lane: one at a time and
// in order, off the main thread, because they may wait on the keyring (an unlock prompt for as
// long as the person takes); SQL operations run on worker threads; commands that must touch the
// window run on the main thread.
enum class Lane { main, worker, serial };

using Handler = std::function<Result<Json>(const Json& args)>;

// A handler that may answer on the main thread at once, when the router has no request of the
// page unanswered, or declines (nullopt) and leaves the request to its lane. It must be quick and
// answer exactly as the lane's handler would.
using QuickHandler = std::function<std::optional<Result<Json>>(const Json& args)>;

struct Entry {
    Lane lane;
    Handler handler;
    QuickHandler quick;
};

// The name -> handler table every transport dispatches through.
class Registry {
public:
    // Adds a handler under a new name. A name that is already taken is a wiring mistake: it
    // throws std::logic_error and keeps the first handler, rather than silently replacing it.
    void add(std::string name, Lane lane, Handler handler, QuickHandler quick = {});
    [[nodiscard]] const Entry* find(std::string_view name) const;
    [[nodiscard]] std::size_t size() const { return entries_.size(); }

private:
    std::map<std::string, Entry, std::less<>> entries_;
};

std::string unknown_command_error(std::string_view name);

} // namespace tolvane::ipc
