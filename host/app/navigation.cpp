#include "app/navigation.hpp"

#include "common/config.hpp"

#include <string>

namespace tolvane::app {

bool is_app_uri(std::string_view uri) {
    const std::string origin(app_origin);
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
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
