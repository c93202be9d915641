#pragma once

#include <string_view>

namespace tolvane::app {

enum class Navigation { allow, download, refuse };

// What the web view may do with a navigation to `uri` (main frame or subframe): only the app's
// own scheme loads; a blob of the app's own origin becomes a download (the UI's way of saving
// in-memory data); everything else (http, https, file, data, javascript, about:) is refused.
Navigation classify_navigation(std::string_view uri);

// Whether `uri` is a page of the app's own scheme and origin.
bool is_app_uri(std::string_view uri);

// Whether the top frame may show `uri`: the app's page ("/" or "/index.html", with any query or
// fragment) and, only when `test_pages` (automation), the test pages under "/__test__/".
bool is_app_page(std::string_view uri, bool test_pages);

} // namespace tolvane::app
