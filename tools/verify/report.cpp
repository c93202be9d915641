#include "report.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace tolvane::verify {

namespace {

constexpr std::string_view options_placeholder = "@@TOLVANE_REPORT_OPTIONS@@";
constexpr std::string_view proof_placeholder = "@@TOLVANE_REPORT_PROOF@@";

// Text for a JSON data block of the page: every '<' written as \u003c, so nothing in the file
// can end the block or open markup. Inside JSON strings that is the same character; outside
// them a '<' was never valid JSON, and stays invalid.
void append_data_text(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out.push_back(c);
        }
    }
}

} // namespace

std::optional<std::string> report_html(std::string_view proof_text, const ReportOptions& options,
                                       std::string_view page) {
    const auto options_at = page.find(options_placeholder);
    const auto proof_at = page.find(proof_placeholder);
    if (options_at == std::string_view::npos || proof_at == std::string_view::npos || proof_at < options_at) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(page.size() + proof_text.size() + proof_text.size() / 8);
    out.append(page.substr(0, options_at));
    append_data_text(out, fmt::format(R"({{"lang":"{}","textIncluded":{},"words":null}})",
                                      options.lang == "it" ? "it" : "en", options.text_included));
    const auto between = options_at + options_placeholder.size();
    out.append(page.substr(between, proof_at - between));
    append_data_text(out, proof_text);
    out.append(page.substr(proof_at + proof_placeholder.size()));
    return out;
}

std::string language_from_environment() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return std::string_view(value).starts_with("it") ? "it" : "en";
        }
    }
    return "en";
}

} // namespace tolvane::verify
