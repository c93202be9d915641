/*
 * Reproduces the exact text JavaScript would print for numbers, strings and JSON values, and turns
 * editor HTML into plain text. For JSON, write_stable recurses through a value and appends to one
 * shared output string, handing numbers to js_number and strings to append_js_string, while
 * stable_json wraps it and gives up on any value with no JSON form. For HTML,
 * outside_editor_markup reports the first piece of markup outside a fixed set, and
 * rendered_plain_text strips tags, decodes references and collapses white space. Both halves rest
 * on next_code_point, which reads UTF-8 and advances the caller's index. The functions keep no
 * state between calls.
 */
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <vector>

namespace tolvane::verify {

namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes decode as U+FFFD, one byte at a time.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // The caller must pass `i` below the size. Each path moves `i` forward by at least one, which
    // is what lets the loops that call this without a step of their own end.
    const auto byte = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t cp = 0;
    if (byte < 0x80) {
        ++i;
        return byte;
    }
    if ((byte & 0xe0) == 0xc0) {
        extra = 1;
        cp = byte & 0x1f;
    } else if ((byte & 0xf0) == 0xe0) {
        extra = 2;
        cp = byte & 0x0f;
    } else if ((byte & 0xf8) == 0xf0) {
        extra = 3;
        cp = byte & 0x07;
    } else {
        ++i;
        return 0xfffd;
    }
    // The last continuation byte sits at i + extra, so that index must lie inside the text before
    // the loop below reads it.
    if (i + static_cast<std::size_t>(extra) >= text.size()) {
        ++i;
        return 0xfffd; // truncated sequence
    }
    for (int k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((c & 0xc0) != 0x80) {
            // Step over the lead byte only: the byte that broke the sequence may itself start a
            // character, and the next call has to see it.
            ++i;
            return 0xfffd;
        }
        // Each continuation byte adds six bits. For E2 82 AC the lead leaves 0x2, then 0x82, then
        // 0x20ac, the euro sign.
        cp = (cp << 6) | (c & 0x3f);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

// The inverse of next_code_point for valid code points; U+00A0 becomes C2 A0. The last branch has
// no upper check and relies on decode_reference never returning more than 0x10ffff.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Gives the code units JavaScript compares strings by; write_stable uses them as sort keys only
// and never writes them out.
std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = next_code_point(utf8, i);
        if (cp >= 0x10000) {
            // Code points past the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is
            // 0xf600, whose top bits 0x3d give 0xd83d and low ten bits 0x200 give 0xde00.
            out.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// JavaScript's \s: the white space and line terminator characters.
bool is_js_space(char32_t cp) {
    switch (cp) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
    case 0xfeff:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200a;
    }
}

// Integers up to 2^53 are held exactly by a JavaScript number, which prints them as their digits.
constexpr std::int64_t exact_integer_limit = std::int64_t{1} << 53;

template <typename Integer>
void append_integer(std::string& out, Integer n) {
    // A 64-bit integer needs at most 20 characters with its sign, so to_chars cannot run out of
    // room and its error code is not checked.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, result.ptr);
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// comparison.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends `value` with no white space and with object keys in UTF-16 order, so equal content gives
// equal text. On false, `out` may already hold part of the value, and the caller has to discard
// it.
bool write_stable(const nlohmann::json& value, std::string& out) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        out += "null";
        return true;
    case nlohmann::json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return true;
    case nlohmann::json::value_t::number_integer: {
        const auto n = value.get<std::int64_t>();
        if (n >= -exact_integer_limit && n <= exact_integer_limit) {
            append_integer(out, n); // a double holds it exactly and JavaScript prints its digits
        } else {
            // Past the limit the integer is rounded to a double first, as JavaScript would hold
            // it: 9007199254740993 comes out as 9007199254740992.
            out += js_number(static_cast<double>(n));
        }
        return true;
    }
    case nlohmann::json::value_t::number_unsigned: {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(exact_integer_limit)) {
            append_integer(out, n);
        } else {
            // The same rounding for the unsigned range: 18446744073709551615 prints as
            // 18446744073709552000.
            out += js_number(static_cast<double>(n));
        }
        return true;
    }
    case nlohmann::json::value_t::number_float: {
        const double d = value.get<double>();
        // NaN and infinity fail the whole document here, where JSON.stringify would write null.
        // The check also keeps them from js_number, which needs an exponent to parse.
        if (!std::isfinite(d)) {
            return false;
        }
        out += js_number(d);
        return true;
    }
    case nlohmann::json::value_t::string:
        append_js_string(out, value.get_ref<const std::string&>());
        return true;
    case nlohmann::json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            if (!write_stable(item, out)) {
                return false;
            }
        }
        out.push_back(']');
        return true;
    }
    case nlohmann::json::value_t::object: {
        using Member = nlohmann::json::object_t::value_type;
        const auto& members = value.get_ref<const nlohmann::json::object_t&>();
        // Pointers into the object avoid copying the members; they stay valid because `value` is
        // not changed during the walk.
        std::vector<const Member*> ordered;
        ordered.reserve(members.size());
        for (const auto& member : members) {
            ordered.push_back(&member);
        }
        // The object keeps its keys sorted by their UTF-8 bytes, which is their UTF-16 order as
        // long as every key is ASCII (the usual case, and every key of our own records); other
        // keys are sorted by UTF-16 code unit here.
        if (!std::all_of(members.begin(), members.end(),
                         [](const auto& member) { return is_ascii(member.first); })) {
            // The two orders differ once surrogates are involved: U+FF5E sorts before U+1F600 in
            // UTF-8 (EF before F0) but after it in UTF-16 (FF5E after D83D).
            std::vector<std::pair<std::u16string, const Member*>> keyed;
            keyed.reserve(members.size());
            for (const auto& member : members) {
                keyed.emplace_back(to_utf16(member.first), &member);
            }
            std::sort(keyed.begin(), keyed.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t i = 0; i < keyed.size(); ++i) {
                ordered[i] = keyed[i].second;
            }
        }
        out.push_back('{');
        for (const Member* member : ordered) {
            // Comparing addresses finds the first member, since each pointer in the list is
            // distinct. front() is reached only inside the loop, so an empty object never calls
            // it.
            if (member != ordered.front()) {
                out.push_back(',');
            }
            append_js_string(out, member->first);
            out.push_back(':');
            if (!write_stable(member->second, out)) {
                return false;
            }
        }
        out.push_back('}');
        return true;
    }
    default:
        return false; // binary and discarded values have no JSON form
    }
}

} // namespace

// Prints a finite double as JavaScript's Number-to-string conversion does: take the shortest
// round-trip digits from to_chars, then place the decimal point by the size of the exponent.
std::string js_number(double value) {
    if (value == 0) {
        return "0"; // also for -0
    }
    std::string sign = value < 0 ? "-" : "";
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // sci is "d.ddde+XX" or "de+XX": the shortest digits that read back to the same double.
    const auto e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so a plus is skipped by hand.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1; // value = 0.digits × 10^n
    std::string out = sign;
    // Whole numbers below 1e21 are padded with zeros: 1500 has digits 15, k = 2 and n = 4, so two
    // zeros follow.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 12.5 has digits 125 and n = 2, giving 12 and then 5.
        out += digits.substr(0, static_cast<std::size_t>(n));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // Small fractions down to 1e-6 stay in plain form: 0.00015 has digits 15 and n = -3, so
        // three zeros follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // Everything else takes exponent form, with the point after the first digit, none for a
        // single digit, and no padding in the exponent: 1.5e-7 and 1e+21.
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out += fmt::format("e{}{}", n - 1 >= 0 ? "+" : "-", std::abs(n - 1));
    }
    return out;
}

std::string js_string(std::string_view utf8) {
    std::string out;
    append_js_string(out, utf8);
    return out;
}

// Writes `utf8` as JSON.stringify does. Only ASCII quotes, backslashes and control characters are
// escaped; every other byte is copied as it is (continuation bytes never look like ASCII, and an
// invalid byte is kept, as the text it came from holds it), so runs between escapes are copied
// whole.
void append_js_string(std::string& out, std::string_view utf8) {
    out.push_back('"');
    // Start of the bytes not yet copied: everything before `run` is already in `out`, and
    // everything from `run` up to `i` needs no escape.
    std::size_t run = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(utf8.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        }
    }
    // Copies the tail after the last escape. If the text ended on an escape, `run` equals the size
    // and substr gives an empty view.
    out.append(utf8.substr(run));
    out.push_back('"');
}

// Follows the same rule as the integer cases of write_stable, so a number written directly matches
// the one inside a JSON value.
void append_js_integer(std::string& out, std::int64_t value) {
    if (value >= -exact_integer_limit && value <= exact_integer_limit) {
        append_integer(out, value);
    } else {
        out += js_number(static_cast<double>(value));
    }
}

// Returns nothing if any nested value cannot be written, which also drops the partial text
// write_stable left behind.
std::optional<std::string> stable_json(const nlohmann::json& value) {
    std::string out;
    if (!write_stable(value, out)) {
        return std::nullopt;
    }
    return out;
}

// Counts as JavaScript's string length does, without building the string: U+1F600 counts two, and
// an invalid byte counts one because it decodes as U+FFFD.
std::size_t utf16_length(std::string_view utf8) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        length += next_code_point(utf8, i) >= 0x10000 ? 2 : 1;
    }
    return length;
}

namespace {

// The elements whose edges the editor reads as white space (the line-breaking set of its
// plain-text walk); every other element joins its text to its neighbours.
bool is_block_tag(std::string_view name) {
    static constexpr std::string_view blocks[] = {"p",   "div", "h1",    "h2", "h3", "h4",
                                                  "h5",  "h6",  "ul",    "ol", "li", "blockquote",
                                                  "pre", "hr",  "table", "tr", "td", "th"};
    return std::find(std::begin(blocks), std::end(blocks), name) != std::end(blocks);
}

// The longest reference name decode_reference reads ("#x10ffff" and a few leading zeros).
constexpr std::size_t max_reference_length = 11;

// Character references as the HTML serialiser writes them, plus the numeric forms.
std::optional<char32_t> decode_reference(std::string_view ref) {
    // Names match by exact case and come without the '&' and ';'. An empty result tells the caller
    // to keep the '&' as plain text.
    if (ref == "amp") {
        return U'&';
    }
    if (ref == "lt") {
        return U'<';
    }
    if (ref == "gt") {
        return U'>';
    }
    if (ref == "quot") {
        return U'"';
    }
    if (ref == "apos") {
        return U'\'';
    }
    if (ref == "nbsp") {
        return U'\u00a0';
    }
    if (ref.size() > 1 && ref[0] == '#') {
        unsigned long value = 0;
        const bool hex = ref[1] == 'x' || ref[1] == 'X';
        const auto digits = ref.substr(hex ? 2 : 1);
        const auto [ptr, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
        // The whole reference has to be digits: "#12a" stops early and "#x" has none, so both are
        // refused.
        if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
            return std::nullopt;
        }
        // Zero, surrogates and values past the Unicode range are numbers but not usable
        // characters, so they become the replacement character instead of being refused.
        if (value == 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
            return U'\ufffd';
        }
        return static_cast<char32_t>(value);
    }
    return std::nullopt;
}

// The elements the editor sanitiser keeps (the serialiser writes their names in lower case).
bool is_kept_tag(std::string_view name) {
    static constexpr std::string_view kept[] = {"p", "br", "div", "b",  "strong", "i",  "em", "u",
                                                "s", "h1", "h2",  "h3", "ul",     "ol", "li", "blockquote"};
    return std::find(std::begin(kept), std::end(kept), name) != std::end(kept);
}

// The one attribute the sanitiser writes, exactly as it writes it.
bool is_kept_attribute(std::string_view attribute) {
    for (const std::string_view alignment : {"left", "center", "right", "justify"}) {
        if (attribute == fmt::format("style=\"text-align: {};\"", alignment)) {
            return true;
        }
    }
    return false;
}

// A short, printable excerpt of a tag for a problem text.
std::string excerpt(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 40)) {
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    return text.size() > 40 ? out + "..." : out;
}

} // namespace

// Returns the first problem as a phrase to follow a subject, or nothing if every tag is in the
// kept set. Comments are skipped and text between tags is not examined. Matching is exact, so
// "DIV" and "br/" are both reported.
std::optional<std::string> outside_editor_markup(std::string_view html) {
    for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i)) {
        if (html.substr(i, 4) == "<!--") {
            const auto end = html.find("-->", i + 4);
            if (end == std::string_view::npos) {
                return "holds a comment that never ends";
            }
            i = end + 3;
            continue;
        }
        const auto end = html.find('>', i);
        if (end == std::string_view::npos) {
            return fmt::format("holds a raw \"<\" that starts no tag ({})", excerpt(html.substr(i)));
        }
        std::string_view tag = html.substr(i + 1, end - i - 1);
        const std::string_view whole = html.substr(i, end - i + 1);
        // Move past the tag before the checks; the loop's next find starts from here.
        i = end + 1;
        const bool closing = !tag.empty() && tag[0] == '/';
        if (closing) {
            tag.remove_prefix(1);
        }
        const auto space = tag.find(' ');
        const std::string_view name = tag.substr(0, space);
        const std::string_view attribute = space == std::string_view::npos ? "" : tag.substr(space + 1);
        if (!is_kept_tag(name)) {
            return fmt::format("holds {}, which the editor never keeps: what it shows is not the text "
                               "the checkpoints hashed",
                               excerpt(whole));
        }
        // A space is allowed only in an opening tag followed by exactly one kept alignment style,
        // so "</p >" is reported too.
        if (space != std::string_view::npos && (closing || !is_kept_attribute(attribute))) {
            return fmt::format("holds {}, an attribute the editor never keeps", excerpt(whole));
        }
    }
    return std::nullopt;
}

// Works in two passes: the first builds `raw` with tags removed and references decoded, the second
// normalises white space. "<p>One</p><p>Two</p>" gives "One Two", while "<b>a</b>b" gives "ab".
std::string rendered_plain_text(std::string_view html) {
    std::string raw;
    raw.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            if (html.substr(i, 4) == "<!--") {
                const auto end = html.find("-->", i + 4);
                // An unclosed comment swallows the rest of the input, whereas an unclosed tag
                // below is kept as literal text.
                i = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            const auto end = html.find('>', i);
            if (end == std::string_view::npos) {
                raw.append(html.substr(i));
                break;
            }
            std::string_view tag = html.substr(i + 1, end - i - 1);
            i = end + 1;
            if (!tag.empty() && tag[0] == '/') {
                tag.remove_prefix(1);
            }
            std::string name;
            // The name is lower-cased because the tag tables hold lower case, and it ends at a
            // slash so that "<br/>" still counts as a break.
            for (const char t : tag) {
                if (t == ' ' || t == '/' || t == '\t' || t == '\n' || t == '\r' || t == '\f') {
                    break;
                }
                name.push_back(static_cast<char>(t >= 'A' && t <= 'Z' ? t - 'A' + 'a' : t));
            }
            if (name == "br" || is_block_tag(name)) {
                raw.push_back(' ');
            }
            continue;
        }
        if (c == '&') {
            // A reference is short: look for its ';' only that far, so text made of '&' stays linear.
            const auto semi = html.substr(0, i + max_reference_length + 2).find(';', i);
            if (semi != std::string_view::npos) {
                if (const auto cp = decode_reference(html.substr(i + 1, semi - i - 1))) {
                    append_utf8(raw, *cp);
                    // Continuing after the ';' means decoded text is never scanned again:
                    // "&amp;lt;" yields "&lt;" and not "<".
                    i = semi + 1;
                    continue;
                }
            }
        }
        raw.push_back(c);
        ++i;
    }
    // Collapse every whitespace run to one space and trim, as the editor does.
    std::string out;
    out.reserve(raw.size());
    bool pending_space = false;
    for (std::size_t j = 0; j < raw.size();) {
        const std::size_t start = j;
        const char32_t cp = next_code_point(raw, j);
        if (is_js_space(cp)) {
            // A run only marks a space as due. It is written when a later character arrives, so
            // trailing space is dropped, and leading space is never marked because `out` is still
            // empty.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        // Copies the source bytes and not the decoded code point, so an invalid byte survives
        // unchanged instead of turning into U+FFFD.
        out.append(raw, start, j - start);
    }
    return out;
}

} // namespace tolvane::verify
