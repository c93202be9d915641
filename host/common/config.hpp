#pragma once

#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view product_name = "Tolvane";
inline constexpr std::string_view product_version = "0.6.8";
inline constexpr std::string_view app_identifier = "com.tolvane.desktop";
inline constexpr std::string_view product_description = "Local-first writing and proof workspace for Tolvane";
inline constexpr std::string_view app_scheme = "tolvane-app";
inline constexpr std::string_view app_origin = "tolvane-app://main";
inline constexpr std::string_view deep_link_scheme = "tolvane";

// Run-time view of the two network origins. Both are build configuration; the environment
// variable TOLVANE_SERVICE_ORIGIN overrides the service origin for development.
struct NetworkConfig {
    std::string service_origin; // scheme://host[:port], no trailing slash
    std::string auth_domain;    // bare domain, e.g. "auth.example"
};

// Reads the build defaults and the environment overrides (TOLVANE_SERVICE_ORIGIN,
// TOLVANE_AUTH_DOMAIN). A malformed override falls back to the build default.
NetworkConfig network_config_from_environment();

// Normalises an origin ("http://127.0.0.1:8080/" -> "http://127.0.0.1:8080"); empty when the
// text is not an http(s) origin.
std::string normalise_origin(std::string_view text);

// The Content-Security-Policy sent with every document the host serves.
std::string content_security_policy(const NetworkConfig& config);

} // namespace tolvane

namespace tolvane {

// A BCP 47 tag from a POSIX locale name: "it_CH.UTF-8" -> "it-CH", "C"/"POSIX"/"" -> "en-US".
std::string language_tag(std::string_view locale);

// The tag of the first non-empty of LC_ALL, LC_MESSAGES and LANG.
std::string language_tag_from_environment();

} // namespace tolvane
