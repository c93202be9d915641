#include "bridge/message.hpp"

#include <fmt/format.h>

namespace tolvane::ipc {
namespace {

// Nesting deeper than any request needs; replies are written recursively, so an unbounded depth
// would let one message exhaust the stack.
constexpr int max_nesting = 256;

bool nesting_within_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_nesting) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

} // namespace

Result<Request> parse_request(std::string_view text, Json* id_out) {
    if (text.size() > max_message_bytes) {
        return fail(fmt::format("message too large: {} bytes (limit {})", text.size(), max_message_bytes));
    }
    if (!nesting_within_limit(text)) {
        return fail(fmt::format("malformed message: nested deeper than {} levels", max_nesting));
    }
    Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) {
        return fail("malformed message: not JSON");
    }
    if (!message.is_object()) {
        return fail("malformed message: expected a JSON object");
    }
    Request request;
    if (auto it = message.find("id"); it != message.end()) {
        request.id = *it;
        if (id_out != nullptr) {
            *id_out = *it;
        }
    }
    auto op = message.find("op");
    if (op == message.end() || !op->is_string()) {
        return fail("malformed message: \"op\" must be a string");
    }
    request.op = op->get<std::string>();
    if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            return fail("malformed message: \"args\" must be an object");
        }
        request.args = std::move(*args);
    } else {
        request.args = Json::object();
    }
    return request;
}

std::string reply_line(const Json& id, const Result<Json>& result) {
    Json reply = Json::object();
    reply["id"] = id;
    if (result) {
        reply["ok"] = true;
        reply["result"] = *result;
    } else {
        reply["ok"] = false;
        reply["error"] = result.error();
    }
    // Invalid UTF-8 coming out of the database or a handler is replaced rather than thrown on.
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace tolvane::ipc
