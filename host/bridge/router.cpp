#include "bridge/router.hpp"

#include <fmt/format.h>

namespace tolvane::ipc {

Result<Json> invoke_guarded(const Handler& handler, const Json& args) {
    try {
        return handler(args);
    } catch (const std::exception& e) {
        return fail(fmt::format("internal error: {}", e.what()));
    } catch (...) {
        return fail("internal error");
    }
}

void Router::dispatch(std::string op, Json args, Reply reply) {
    const Entry* entry = registry_.find(op);
    if (entry == nullptr) {
        main_.post(
            [reply = std::move(reply), op = std::move(op)] { reply(fail(unknown_command_error(op))); });
        return;
    }
    if (entry->lane == Lane::main) {
        // Posted rather than run inline so a burst of requests cannot reorder host commands
        // against replies already queued.
        main_.post([entry, args = std::move(args), reply = std::move(reply)] {
            reply(invoke_guarded(entry->handler, args));
        });
        return;
    }
    workers_.post([this, entry, args = std::move(args), reply = std::move(reply)]() mutable {
        auto result = invoke_guarded(entry->handler, args);
        main_.post(
            [reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
    });
}

} // namespace tolvane::ipc
