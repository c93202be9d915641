#include "common/url_scope.hpp"

#include <algorithm>
#include <string>

namespace tolvane {
namespace {

struct Parsed {
    std::string scheme;    // lower case
    std::string authority; // lower case, user-info refused
};

bool parse(std::string_view url, Parsed& out) {
    // Browsers strip or reinterpret these; a URL that contains them is not one we can reason about.
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == 0x7f; })) {
        return false;
    }
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return false;
    }
    out.scheme.assign(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty()) {
        return false;
    }
    out.authority.assign(authority);
    for (auto* text : {&out.scheme, &out.authority}) {
        std::transform(text->begin(), text->end(), text->begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    }
    return std::all_of(out.authority.begin(), out.authority.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    });
}

bool valid_host(std::string_view host) {
    return !host.empty() && host.front() != '.' && host.back() != '.' &&
           host.find("..") == std::string_view::npos;
}

} // namespace

bool url_in_opener_scope(std::string_view url, const NetworkConfig& config) {
    Parsed parsed;
    if (!parse(url, parsed)) {
        return false;
    }
    if (!config.service_origin.empty() && parsed.scheme + "://" + parsed.authority == config.service_origin) {
        return true;
    }
    if (parsed.scheme != "https" || config.auth_domain.empty() || !valid_host(parsed.authority)) {
        return false;
    }
    const std::string suffix = "." + config.auth_domain;
    return parsed.authority.size() > suffix.size() && parsed.authority.ends_with(suffix);
}

} // namespace tolvane
