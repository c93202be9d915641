#pragma once

#include "common/result.hpp"
#include "store.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace httplib {
class Server;
struct Request;
} // namespace httplib

namespace tolvane::service {

// Who is asking: the account behind the request's bearer token, or why there is none.
using BearerCheck = std::function<Result<User>(const httplib::Request&)>;

// POST /api/desktop/sync: each account's projects, folders, documents and cards with integer
// revisions. A change made on a revision that is no longer current comes back as a conflict, a
// change of an id that another account holds is refused, and the answer carries every change of
// the account since the caller's cursor, in pages of about `page_bytes` (at least one change
// each; `hasMore` says another page follows).
void register_sync_endpoint(httplib::Server& http, Store& store, BearerCheck bearer, std::size_t page_bytes);

} // namespace tolvane::service
