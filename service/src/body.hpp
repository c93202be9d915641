#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace httplib {
struct Request;
}

namespace tolvane::service {

// No request body nests deeper than a few levels; the JSON library copies, compares and writes
// documents recursively, so a deeper one is refused before it is parsed.
inline constexpr int max_body_nesting = 256;

// The request's body as a JSON object, or nothing when it is not one (not JSON, another type, or
// nested deeper than max_body_nesting). Every endpoint reads its JSON body through this.
std::optional<nlohmann::json> json_object_body(const httplib::Request& req);

} // namespace tolvane::service
