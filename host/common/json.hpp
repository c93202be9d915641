#pragma once

#include <nlohmann/json.hpp>

namespace tolvane {

// Insertion-ordered: SQL rows keep result-column order, and the identity object is built in
// ascending key order by its writer.
using Json = nlohmann::ordered_json;

} // namespace tolvane
