#include "bridge/message.hpp"

#include "common/json_nesting.hpp"

#include <cctype>
#include <fmt/format.h>

namespace tolvane::ipc {
namespace {

// Nesting deeper than any request needs; replies are written recursively, so an unbounded depth
// would let one message exhaust the stack.
constexpr int max_nesting = 256;

std::size_t skip_whitespace(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    return i;
}

// Index after the string starting at text[i] (a quote).
std::size_t skip_string(std::string_view text, std::size_t i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// Index after the value starting at text[i].
std::size_t skip_value(std::string_view text, std::size_t i) {
    if (i >= text.size()) {
        return i;
    }
    if (text[i] == '"') {
        return skip_string(text, i);
    }
    if (text[i] == '{' || text[i] == '[') {
        int depth = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                i = skip_string(text, i);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) {
        ++i;
    }
    return i;
}

// The text of the top-level member "id" of `text`, which must be a valid JSON object (the last
// member of that name, as the parser keeps it); empty when there is none.
std::string_view raw_id(std::string_view text) {
    std::string_view found;
    std::size_t i = skip_whitespace(text, 0);
    if (i >= text.size() || text[i] != '{') {
        return found;
    }
    ++i;
    for (;;) {
        i = skip_whitespace(text, i);
        if (i >= text.size() || text[i] != '"') {
            return found;
        }
        const std::size_t key_start = i;
        i = skip_string(text, i);
        const std::string_view key_text = text.substr(key_start, i - key_start);
        // A key may be written with escapes ("\u0069d"); decode it when it has any.
        const bool is_id = key_text == "\"id\"" || (key_text.find('\\') != std::string_view::npos &&
                                                    Json::parse(key_text, nullptr, false) == "id");
        i = skip_whitespace(text, i);
        if (i >= text.size() || text[i] != ':') {
            return found;
        }
        i = skip_whitespace(text, i + 1);
        const std::size_t value_start = i;
        i = skip_value(text, i);
        if (is_id) {
            found = text.substr(value_start, i - value_start);
        }
        i = skip_whitespace(text, i);
        if (i >= text.size() || text[i] != ',') {
            return found;
        }
        ++i;
    }
}

// The id as a reply echoes it: a number exactly as written, anything else as compact JSON.
std::string id_text_of(std::string_view text, const Json& id) {
    if (id.is_number()) {
        if (auto raw = raw_id(text); !raw.empty()) {
            return std::string(raw);
        }
    }
    return id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::optional<std::string_view> leading_op(std::string_view text) {
    constexpr std::string_view prefix = R"({"op":")";
    constexpr std::size_t longest = 64;
    if (!text.starts_with(prefix)) {
        return std::nullopt;
    }
    const auto rest = text.substr(prefix.size());
    std::size_t end = 0;
    while (end < rest.size() && end <= longest &&
           (std::isalnum(static_cast<unsigned char>(rest[end])) != 0 || rest[end] == ':' ||
            rest[end] == '_' || rest[end] == '-' || rest[end] == '.')) {
        ++end;
    }
    if (end == 0 || end > longest || end + 1 >= rest.size() || rest[end] != '"' ||
        (rest[end + 1] != ',' && rest[end + 1] != '}')) {
        return std::nullopt;
    }
    return rest.substr(0, end);
}

Result<Request> parse_request(std::string_view text, Json* id_out, std::string* id_text_out) {
    if (text.size() > max_message_bytes) {
        return fail(fmt::format("message too large: {} bytes (limit {})", text.size(), max_message_bytes));
    }
    if (!json_nesting_within(text, max_nesting)) {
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
    request.id_text = id_text_of(text, request.id);
    if (id_text_out != nullptr) {
        *id_text_out = request.id_text;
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
    return reply_line_with_id(id.dump(-1, ' ', false, Json::error_handler_t::replace), result);
}

std::string reply_line_with_id(std::string_view id_text, const Result<Json>& result) {
    // Invalid UTF-8 coming out of the database or a handler is replaced rather than thrown on.
    const auto dump = [](const Json& value) {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    if (result) {
        return fmt::format(R"({{"id":{},"ok":true,"result":{}}})", id_text, dump(*result));
    }
    return fmt::format(R"({{"id":{},"ok":false,"error":{}}})", id_text, dump(Json(result.error())));
}

} // namespace tolvane::ipc
