#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvane::deeplink {

// The arguments that are URLs of the "tolvane" scheme, in order, unchanged.
std::vector<std::string> urls_in(const std::vector<std::string>& args);

// The most recent open request, or nothing since the process started.
class CurrentUrls {
public:
    void replace(std::vector<std::string> urls) { current_ = std::move(urls); }
    [[nodiscard]] const std::optional<std::vector<std::string>>& get() const { return current_; }

private:
    std::optional<std::vector<std::string>> current_;
};

} // namespace tolvane::deeplink
