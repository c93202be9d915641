#pragma once

// Text rules the proofs are made with, rebuilt outside the UI: the hashed JSON form of a record
// and the rendered text of a stored document.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::verify {

// Compact JSON with object keys sorted by UTF-16 code unit, written exactly as the UI's
// stableJson writes it (strings and numbers as JavaScript's JSON.stringify does). Returns
// nothing for a value JavaScript could not have produced (a non-finite number).
std::optional<std::string> stable_json(const nlohmann::json& value);

// A number as JavaScript writes it (shortest round-trip digits, exponent form outside
// 1e-7 <= |x| < 1e21).
std::string js_number(double value);

// A string as JSON.stringify writes it, quotes included.
std::string js_string(std::string_view utf8);

// The same forms appended to `out`, for records written member by member in their sorted order
// (the checkpoint's fields, which are read for every link of a long chain).
void append_js_string(std::string& out, std::string_view utf8);
void append_js_integer(std::string& out, std::int64_t value);

// Length of UTF-8 text in UTF-16 code units (what a checkpoint's characterCount counts).
std::size_t utf16_length(std::string_view utf8);

// The text a stored HTML fragment renders to, every whitespace run collapsed to one space and
// trimmed: the text whose hash a checkpoint holds. Block elements and line breaks separate
// words; inline elements do not.
std::string rendered_plain_text(std::string_view html);

// Stored document HTML is the editor sanitiser's output, written by the page's HTML serialiser:
// only the tags <p> <br> <div> <b> <strong> <i> <em> <u> <s> <h1>-<h3> <ul> <ol> <li> <blockquote>,
// lower case, without attributes except style="text-align: left|center|right|justify;", and
// comments; text never holds a raw '<'. Anything else could show text that the rendered text (and
// so the checkpoint's hash) leaves out, such as <input value="...">. Returns what is wrong with
// the first thing outside that form, or nothing when all of it is inside.
std::optional<std::string> outside_editor_markup(std::string_view html);

} // namespace tolvane::verify
