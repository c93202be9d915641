// tolvane-verify: checks a Tolvane local proof file without the application.
//   tolvane-verify [--json] [--html REPORT.html [--lang it|en]] FILE | --version | --help
// Exit status: 0 valid, 1 invalid, 2 the file could not be read or the arguments are wrong,
// 3 partly verified (intact, but a version-2 proof: its declared origins and sessions are unsigned).
#include "report.hpp"
#include "verifier.hpp"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "usage: tolvane-verify [--json] [--html REPORT.html [--lang it|en]] FILE\n"
    "Checks a Tolvane local proof (tolvane-local-<document>.json) offline:\n"
    "hash chains, links, signatures, totals, declarations and the text.\n"
    "A FILE of - reads the proof from standard input.\n"
    "  --json     print the verdict as JSON\n"
    "  --html REPORT.html\n"
    "             also write the proof report: one HTML file that shows the proof\n"
    "             in plain words and checks it again in the browser that opens it\n"
    "  --lang it|en  the report's language (default: from LC_ALL, LC_MESSAGES, LANG)\n"
    "  --version  print the version and exit\n"
    "  --help     print this help and exit\n"
    "Exit status: 0 valid, 1 invalid, 2 unreadable file or bad arguments,\n"
    "3 partly verified (a version-2 proof: intact, but its declared origins\n"
    "and sessions are not signed).\n";

// Proof files hold one document; anything far larger is not one.
constexpr std::streamsize max_file_size = 512LL * 1024 * 1024;

// Writes the report next to its final name and moves it there, so a failed write leaves no
// half a file; never over the proof file it was made from.
bool write_report(const std::string& report_path, const std::string& proof_path, const std::string& html) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (proof_path != "-" && fs::exists(report_path, ec) && fs::equivalent(report_path, proof_path, ec)) {
        fmt::print(stderr, "tolvane-verify: the report would replace the proof file {}\n", proof_path);
        return false;
    }
    const std::string temporary = report_path + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(html.data(), static_cast<std::streamsize>(html.size())) || !out.flush()) {
            fmt::print(stderr, "tolvane-verify: cannot write {}\n", report_path);
            fs::remove(temporary, ec);
            return false;
        }
    }
    fs::rename(temporary, report_path, ec);
    if (ec) {
        fmt::print(stderr, "tolvane-verify: cannot write {}: {}\n", report_path, ec.message());
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::string path;
    std::string report_path;
    tolvane::verify::ReportOptions report_options;
    report_options.lang = tolvane::verify::language_from_environment();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--html" && i + 1 < argc && report_path.empty() &&
                   std::string_view(argv[i + 1]) != "-") {
            report_path = argv[++i];
        } else if (arg == "--lang" && i + 1 < argc &&
                   (std::string_view(argv[i + 1]) == "it" || std::string_view(argv[i + 1]) == "en")) {
            report_options.lang = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            fmt::print("{}", usage);
            return 0;
        } else if (arg == "--version") {
            fmt::print("tolvane-verify {}\n", TOLVANE_VERSION);
            return 0;
        } else if (path.empty() && (arg == "-" || !arg.starts_with("-"))) {
            path = arg;
        } else {
            fmt::print(stderr, "{}", usage);
            return 2;
        }
    }
    if (path.empty()) {
        fmt::print(stderr, "{}", usage);
        return 2;
    }
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            fmt::print(stderr, "tolvane-verify: cannot open {}\n", path);
            return 2;
        }
        file.seekg(0, std::ios::end);
        const auto size = static_cast<std::streamsize>(file.tellg());
        if (size < 0 || size > max_file_size) {
            fmt::print(stderr, "tolvane-verify: {} is not a readable proof file\n", path);
            return 2;
        }
        file.seekg(0);
        text.resize(static_cast<std::size_t>(size));
        if (!file.read(text.data(), size)) {
            fmt::print(stderr, "tolvane-verify: cannot read {}\n", path);
            return 2;
        }
    }
    const auto verdict = tolvane::verify::verify_local_proof(text);
    if (!report_path.empty()) {
        const auto html = tolvane::verify::report_html(text, report_options);
        if (!html || !write_report(report_path, path, *html)) {
            if (!html) {
                fmt::print(stderr, "tolvane-verify: this build holds no report page\n");
            }
            return 2;
        }
    }
    const std::string name = path == "-" ? "standard input" : path;
    fmt::print("{}", json ? tolvane::verify::format_verdict_json(verdict, name)
                          : tolvane::verify::format_verdict(verdict, name));
    return tolvane::verify::exit_status(verdict);
}
