#pragma once

#include <expected>
#include <string>

namespace tolvane {

// Failures crossing a module edge are short lower-case codes or one-line messages; the UI layer
// receives the bare string as its rejection value.
template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

} // namespace tolvane
