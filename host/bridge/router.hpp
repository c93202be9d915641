#pragma once

#include "bridge/executor.hpp"
#include "bridge/registry.hpp"

namespace tolvane::ipc {

using Reply = std::function<void(Result<Json>)>;

// Runs a named request on its lane and delivers the reply on the main executor. Handlers never
// throw across this edge: an escaping exception becomes an error reply.
class Router {
public:
    Router(const Registry& registry, Executor& main, Executor& workers)
        : registry_(registry), main_(main), workers_(workers) {}

    // Call from the main thread. `reply` is always invoked exactly once, on the main executor.
    void dispatch(std::string op, Json args, Reply reply);

private:
    const Registry& registry_;
    Executor& main_;
    Executor& workers_;
};

// Calls a handler, turning an escaping exception into an error result.
Result<Json> invoke_guarded(const Handler& handler, const Json& args);

} // namespace tolvane::ipc
