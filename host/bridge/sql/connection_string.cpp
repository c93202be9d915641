/*
 * Turns a connection string into the bare file name of a database, or an error that says why it
 * was refused. database_file_name strips the scheme and hands the rest to refusal_reason, whose
 * first matching rule supplies the message.
 */
#include "bridge/sql/connection_string.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>

namespace tolvane::sql {

namespace {

constexpr std::string_view scheme_prefix = "sqlite:";
constexpr std::size_t max_name_bytes = 255;

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    // Each byte goes through unsigned char because std::tolower is undefined for negative values.
    // "notes.db-WAL" therefore matches "-wal".
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

// Returns an empty view when the name is acceptable, so every refusal needs a non-empty text.
std::string_view refusal_reason(std::string_view name) {
    if (name.empty()) {
        return "the database file name is empty";
    }
    if (name.size() > max_name_bytes) {
        return "the database file name is longer than 255 bytes";
    }
    if (std::any_of(name.begin(), name.end(), [](char c) {
            // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass for a control
            // character.
            auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        })) {
        return "the database file name contains a control character";
    }
    if (name.find_first_of("/\\") != std::string_view::npos) {
        return "the database must be a plain file name inside the data folder (no path separators)";
    }
    // Only the whole name is compared: "..notes" is accepted.
    if (name == "." || name == "..") {
        return "the database must be a plain file name inside the data folder (not '.' or '..')";
    }
    if (name.find_first_of(":?#") != std::string_view::npos) {
        return "in-memory and URI-style database names are not supported";
    }
    for (std::string_view suffix : std::array<std::string_view, 3>{"-wal", "-shm", "-journal"}) {
        if (ends_with_ignoring_case(name, suffix)) {
            return "the name of an SQLite journal file cannot be opened as a database";
        }
    }
    return {};
}

} // namespace

Result<std::string> database_file_name(std::string_view url) {
    // The scheme is matched case-sensitively, so "SQLite:notes.db" is refused here.
    if (!url.starts_with(scheme_prefix)) {
        return fail(fmt::format("invalid connection url: {}", url));
    }
    // "sqlite:notes.db" leaves "notes.db", while "sqlite::memory:" leaves ":memory:", which the
    // colon rule refuses.
    std::string_view name = url.substr(scheme_prefix.size());
    if (auto reason = refusal_reason(name); !reason.empty()) {
        return fail(fmt::format("invalid connection url: {}: {}", url, reason));
    }
    return std::string(name);
}

} // namespace tolvane::sql
