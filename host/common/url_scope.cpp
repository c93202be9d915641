#include "common/url_scope.hpp"

#include "glib/handles.hpp"

#include <algorithm>
#include <glib.h>
#include <optional>
#include <string>

namespace tolvane {
namespace {

struct UriDeleter {
    void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriDeleter>;

struct Parsed {
    std::string scheme; // lower case
    std::string host;   // lower case
    int port = -1;      // -1 when the URL names none
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// A URL is judged by what a real URL parser makes of it, never by searching its text: text such
// as "https://evil.test:.auth.test" only looks like a subdomain to a string match. Anything the
// strict parser refuses, anything with user-info and any host that is not a plain DNS name is
// out of scope.
std::optional<Parsed> parse(std::string_view url) {
    // Browsers strip or reinterpret these; a URL that contains them is not one we can reason about.
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == 0x7f; })) {
        return std::nullopt;
    }
    const std::string text(url);
    Uri uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) {
        return std::nullopt;
    }
    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    if (scheme == nullptr || host == nullptr || *host == '\0' || g_uri_get_userinfo(uri.get()) != nullptr) {
        return std::nullopt;
    }
    Parsed parsed{lower(scheme), lower(host), g_uri_get_port(uri.get())};
    const bool dns_name = std::all_of(parsed.host.begin(), parsed.host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
    if (!dns_name || parsed.host.front() == '.' || parsed.host.back() == '.' ||
        parsed.host.find("..") != std::string::npos) {
        return std::nullopt;
    }
    return parsed;
}

} // namespace

bool url_in_opener_scope(std::string_view url, const NetworkConfig& config) {
    const auto parsed = parse(url);
    if (!parsed) {
        return false;
    }
    const std::string origin = parsed->scheme + "://" + parsed->host +
                               (parsed->port >= 0 ? ":" + std::to_string(parsed->port) : std::string());
    if (!config.service_origin.empty() && origin == config.service_origin) {
        return true;
    }
    if (parsed->scheme != "https" || parsed->port >= 0 || config.auth_domain.empty()) {
        return false;
    }
    const std::string suffix = "." + config.auth_domain;
    return parsed->host.size() > suffix.size() && parsed->host.ends_with(suffix);
}

} // namespace tolvane
