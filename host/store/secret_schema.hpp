#pragma once

#include <libsecret/secret.h>

namespace tolvane::store {

// The schema of every entry the host keeps in the Secret Service: "com.tolvane.desktop" with the
// string attributes service and account.
const SecretSchema* secret_schema();

} // namespace tolvane::store
