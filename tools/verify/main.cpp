// tolvane-verify: checks a Tolvane local proof file without the application.
//   tolvane-verify [--json] FILE | --version | --help
// Exit status: 0 valid, 1 invalid, 2 the file could not be read or the arguments are wrong.
#include "verifier.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage = "usage: tolvane-verify [--json] FILE\n"
                                   "Checks a Tolvane local proof (tolvane-local-<document>.json) offline:\n"
                                   "hash chains, links, signatures, totals, declarations and the text.\n"
                                   "A FILE of - reads the proof from standard input.\n"
                                   "  --json     print the verdict as JSON\n"
                                   "  --version  print the version and exit\n"
                                   "  --help     print this help and exit\n"
                                   "Exit status: 0 valid, 1 invalid, 2 unreadable file or bad arguments.\n";

// Proof files hold one document; anything far larger is not one.
constexpr std::streamsize max_file_size = 512LL * 1024 * 1024;

} // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            json = true;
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
    const std::string name = path == "-" ? "standard input" : path;
    fmt::print("{}", json ? tolvane::verify::format_verdict_json(verdict, name)
                          : tolvane::verify::format_verdict(verdict, name));
    return verdict.valid ? 0 : 1;
}
