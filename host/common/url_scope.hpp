#pragma once

#include "common/config.hpp"

#include <string_view>

namespace tolvane {

// Whether the external-URL opener may hand `url` to the default browser: the service origin
// followed by any path, or https on any subdomain of the authentication domain. The URL's own
// authority is compared, so user-info, look-alike hosts and origins named in a query never pass.
bool url_in_opener_scope(std::string_view url, const NetworkConfig& config);

} // namespace tolvane
