#pragma once

#include "common/json.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::ipc {

// Messages larger than this are refused unread; a whole document (a million code points of
// HTML) fits many times over.
inline constexpr std::size_t max_message_bytes = 64U * 1024U * 1024U;

struct Request {
    Json id;             // null when absent
    std::string id_text; // the id as the reply echoes it (see parse_request)
    std::string op;      // registry name
    Json args;           // object, or null when absent
};

// Parses one request: a JSON object with a string "op" and an optional object "args". On failure
// the error says what is wrong and the id (if it could be read) is returned through `id_out` and
// `id_text_out`. The id text is a numeric id's token exactly as sent (123456789012345678901234567890
// would not survive a round trip through a double) and the compact JSON text of any other id.
Result<Request> parse_request(std::string_view text, Json* id_out = nullptr,
                              std::string* id_text_out = nullptr);

// The op of a request's JSON text written as the page writes it, {"op":"<name>",…}, read without
// parsing the rest (a long request is parsed where it runs, not on the thread that received it);
// nullopt when the text does not start that way. The whole text is still parsed and its op
// compared before anything runs.
std::optional<std::string_view> leading_op(std::string_view text);

// One reply line of the headless protocol.
std::string reply_line(const Json& id, const Result<Json>& result);
// The same with the id given as its JSON text (Request::id_text), placed into the line unchanged.
std::string reply_line_with_id(std::string_view id_text, const Result<Json>& result);

} // namespace tolvane::ipc
