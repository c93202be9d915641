// The host's request parser and the argument check every host command runs before its code:
// arbitrary bytes must give a request or an error, never a crash or an exception, and a reply
// can always be written for them.
#include "bridge/host_commands.hpp"
#include "bridge/message.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Json id;
    auto request = ipc::parse_request(text, &id);
    if (!request) {
        (void)ipc::reply_line(id, Result<Json>(std::unexpected(request.error())));
        return 0;
    }
    if (!request->args.is_object()) {
        __builtin_trap();
    }
    // The id is placed into the reply as text: the line must still be one JSON object.
    const auto echoed =
        Json::parse(ipc::reply_line_with_id(request->id_text, Result<Json>(true)), nullptr, false);
    if (!echoed.is_object() || echoed["id"] != request->id) {
        __builtin_trap();
    }
    for (const auto& spec : ipc::host_command_table) {
        auto values = ipc::take_arguments(spec, request->args);
        if (values && values->size() != spec.arguments.size()) {
            __builtin_trap();
        }
        (void)ipc::reply_line(request->id, values ? Result<Json>(Json(values->size()))
                                                  : Result<Json>(std::unexpected(values.error())));
    }
    return 0;
}
