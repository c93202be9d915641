#pragma once

#include <string>
#include <string_view>

namespace tolvane::crypto {

// "<what>: <OpenSSL's reason>" for the failure OpenSSL just recorded in this thread's error queue
// (the earliest entry, which names the cause), and empties the queue so that a later failure is
// not blamed on this one. Without a queued entry the reason reads "no OpenSSL error recorded".
std::string openssl_error(std::string_view what);

} // namespace tolvane::crypto
