#pragma once

// RAII owners of the two SQLite handle types, both one pattern: a unique_ptr whose deleter calls
// the handle's release function. Each closes its handle exactly once, never throws, and is
// move-only. Nothing else in the host calls sqlite3_close*/sqlite3_finalize directly.

#include <memory>
#include <sqlite3.h>

namespace tolvane::sql {

// Calls `Release` on a non-null handle; its result code is of no use in a destructor.
template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* handle) const noexcept {
        (void)Release(handle);
    }
};

template <typename T, auto Release>
using Owner = std::unique_ptr<T, Releaser<Release>>;

// sqlite3_close_v2 is used so that a statement still alive elsewhere (which the pool never allows)
// would only delay the close instead of leaking the handle.
using DatabaseHandle = Owner<sqlite3, &sqlite3_close_v2>;
using StatementHandle = Owner<sqlite3_stmt, &sqlite3_finalize>;

} // namespace tolvane::sql
