#pragma once

#include "common/json.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace tolvane::ipc {

// Messages larger than this are refused unread; a whole document (a million code points of
// HTML) fits many times over.
inline constexpr std::size_t max_message_bytes = 64U * 1024U * 1024U;

struct Request {
    Json id;        // echoed back unchanged (null when absent)
    std::string op; // registry name
    Json args;      // object, or null when absent
};

// Parses one request: a JSON object with a string "op" and an optional object "args". On failure
// the error says what is wrong and `id` (if it could be read) is returned through `id_out`.
Result<Request> parse_request(std::string_view text, Json* id_out = nullptr);

// One reply line of the headless protocol.
std::string reply_line(const Json& id, const Result<Json>& result);

} // namespace tolvane::ipc
