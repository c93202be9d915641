/*
 * Sorts URIs by case-sensitive prefix tests, with is_app_uri as the shared origin check.
 */
#include "app/navigation.hpp"

#include "common/config.hpp"

#include <string>

namespace tolvane::app {

bool is_app_uri(std::string_view uri) {
    const std::string origin(app_origin);
    // The origin must end the string or be followed by '/', so a longer host that merely begins
    // with it does not match.
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

bool is_app_page(std::string_view uri, bool test_pages) {
    if (!is_app_uri(uri)) {
        return false;
    }
    auto path = uri.substr(app_origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    // "/__test__/" is 10 characters long, so the bare folder is not a page.
    return path.empty() || path == "/" || path == "/index.html" ||
           (test_pages && path.starts_with("/__test__/") && path.size() > 10);
}

Navigation classify_navigation(std::string_view uri) {
    if (is_app_uri(uri)) {
        return Navigation::allow;
    }
    if (uri.starts_with("blob:") && is_app_uri(uri.substr(5))) {
        return Navigation::download;
    }
    return Navigation::refuse;
}

} // namespace tolvane::app
