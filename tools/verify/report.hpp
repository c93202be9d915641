#pragma once

// The proof report written from the command line: the same page the app saves (built from
// ui/proof/reportPage.ts at build time and embedded here), holding the proof file as given, which
// the page checks again in the browser that opens it.
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::verify {

// The page with its two placeholders, embedded at build time.
extern const std::string_view report_template;

struct ReportOptions {
    std::string lang = "en"; // "it" or "en"
    bool text_included = true;
};

// The report of a proof file's text (any text: a malformed file gives a report that says so).
// Nothing when the embedded page lacks its placeholders.
std::optional<std::string> report_html(std::string_view proof_text, const ReportOptions& options,
                                       std::string_view page = report_template);

// "it" when the locale named by LC_ALL, LC_MESSAGES or LANG (the first one set) is Italian.
std::string language_from_environment();

} // namespace tolvane::verify
