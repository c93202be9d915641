/*
 * Picks the deep links out of a list of command-line arguments by comparing each one's start with
 * the scheme.
 */
#include "app/deep_links.hpp"

#include "common/config.hpp"

#include <algorithm>

namespace tolvane::deeplink {

std::vector<std::string> urls_in(const std::vector<std::string>& args) {
    const std::string prefix = std::string(deep_link_scheme) + ":";
    std::vector<std::string> urls;
    for (const auto& arg : args) {
        // A bare scheme with nothing after the colon is skipped. Only the argument is lowercased,
        // so the prefix must be lowercase already.
        if (arg.size() > prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), arg.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            })) {
            urls.push_back(arg);
        }
    }
    return urls;
}

} // namespace tolvane::deeplink
