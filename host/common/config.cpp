/*
 * Works out which network origins the host uses and which language it reports, from build
 * constants and environment variables. Origins and domains are lower-cased and checked before an
 * override replaces a default, so a malformed override has no effect. The resulting NetworkConfig
 * is then written into the connect-src part of the content security policy. Locale names take a
 * separate path that ends in "en-US" whenever they cannot be turned into a tag.
 */
#include "common/config.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <tolvane/build_config.hpp>

namespace tolvane {
namespace {

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool valid_domain(std::string_view domain) {
    // 253 characters is the longest DNS name in text form. An empty name is rejected first,
    // because front() and back() need at least one character.
    if (domain.empty() || domain.size() > 253 || domain.front() == '.' || domain.back() == '.' ||
        domain.front() == '-') {
        return false;
    }
    for (char c : domain) {
        if (!is_host_char(c)) {
            return false;
        }
    }
    return domain.find("..") == std::string_view::npos;
}

} // namespace

std::string normalise_origin(std::string_view text) {
    std::string value = lower(text);
    std::string_view scheme;
    if (value.starts_with("https://")) {
        scheme = "https://";
    } else if (value.starts_with("http://")) {
        scheme = "http://";
    } else {
        return {};
    }
    std::string_view rest = std::string_view(value).substr(scheme.size());
    while (rest.ends_with('/')) {
        rest.remove_suffix(1);
    }
    // An origin is only scheme, host and port: no path, query, fragment or user-info.
    std::string_view host = rest;
    std::string_view port;
    // Splits at the last colon. A path or user-info needs no test of its own: "/" and "@" are
    // neither digits nor host characters, so they fail whichever check they land in.
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty() || port.size() > 5) {
            return {};
        }
        for (char c : port) {
            if (c < '0' || c > '9') {
                return {};
            }
        }
    }
    if (!valid_domain(host)) {
        return {};
    }
    return fmt::format("{}{}{}{}", scheme, host, port.empty() ? "" : ":", port);
}

NetworkConfig network_config_from_environment() {
    NetworkConfig config{normalise_origin(build::service_origin), lower(build::auth_domain)};
    if (const char* env = std::getenv("TOLVANE_SERVICE_ORIGIN"); env != nullptr && *env != '\0') {
        if (auto origin = normalise_origin(env); !origin.empty()) {
            config.service_origin = std::move(origin);
        }
    }
    if (const char* env = std::getenv("TOLVANE_AUTH_DOMAIN"); env != nullptr && *env != '\0') {
        // The domain goes into the policy text unescaped. Allowing only host characters keeps out
        // spaces and semicolons, which would start a new source or directive there.
        if (auto domain = lower(env); valid_domain(domain)) {
            config.auth_domain = std::move(domain);
        }
    }
    return config;
}

std::string content_security_policy(const NetworkConfig& config) {
    // Host commands travel over a WebKit script-message channel, which the policy does not govern,
    // so connect-src names only the two network origins. Injected user scripts are likewise exempt
    // from script-src, so no script hashes are needed.
    return fmt::format("default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; "
                       "form-action 'none'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
                       "img-src 'self' data: blob:; connect-src {} https://*.{}",
                       config.service_origin, config.auth_domain);
}

} // namespace tolvane

namespace tolvane {

std::string language_tag(std::string_view locale) {
    // The suffix is cut before the comparison so that "C.UTF-8" counts as "C". With no suffix,
    // find_first_of gives npos and the whole name is kept.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        return "en-US";
    }
    std::string tag;
    for (char c : locale) {
        if (c == '_') {
            tag += '-';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            tag += c;
        } else {
            return "en-US";
        }
    }
    return tag;
}

std::string language_tag_from_environment() {
    // The first non-empty variable decides even when it only yields the fallback: LC_ALL=C gives
    // "en-US" although LANG may be it_IT.UTF-8.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return language_tag(value);
        }
    }
    return "en-US";
}

} // namespace tolvane
