/*
 * Holds the JSON and HTML helpers the endpoints share: writing answers and errors, reading a
 * request body as an object, escaping text for pages and producing the text that gets hashed and
 * signed.
 */
#include "api.hpp"

#include "common/json_nesting.hpp"

#include <httplib.h>

namespace tolvane::service {

void reply(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void api_error(httplib::Response& res, int status, std::string_view code, std::string_view message) {
    reply(res, status, nlohmann::json{{"ok", false}, {"error", code}, {"message", message}});
}

std::optional<nlohmann::json> json_object_body(const httplib::Request& req) {
    if (!json_nesting_within(req.body, max_body_nesting)) {
        return std::nullopt;
    }
    // The false argument turns parse exceptions off; malformed text comes back as a discarded
    // value, which the next check turns into an empty result.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return std::nullopt;
    }
    return body;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Each input character is replaced once in a single pass, so the ampersand of an inserted
        // entity is not escaped again: "<" becomes "&lt;", not "&amp;lt;".
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string stable_json(const nlohmann::json& value) {
    // Invalid UTF-8 cannot come from a parsed body; replacing keeps a stray one from throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace tolvane::service
