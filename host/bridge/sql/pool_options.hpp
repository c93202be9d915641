#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tolvane::sql {

// The pool's limits. The defaults are the production values; tests shorten them.
struct PoolOptions {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{10 * 60'000};
    std::chrono::milliseconds max_lifetime{30 * 60'000};
    std::chrono::milliseconds busy_timeout{5'000};
    std::size_t statement_cache_capacity = 100;
    // The memory the decoded rows of one call may take (a JSON value per column, the text bytes, a
    // JSON number per BLOB byte): a select beyond it fails instead of growing until the machine
    // gives out. Far beyond any result the UI layer reads.
    std::size_t max_result_bytes = 512U * 1024U * 1024U;
    // How long the statements of one call from the page may run before they are stopped with
    // statement_time_limit_error: endless statements give their connection back instead of holding
    // it (and a CPU) until the program ends. The app's heaviest statements take well under a tenth
    // of it (bridge/sql/README.md); a wait for another connection's lock counts, and is bounded by
    // the busy timeout and by the other statement's own limit.
    std::chrono::milliseconds statement_time_limit{5'000};
};

// Counters of one pool, for tests and diagnostics.
struct PoolStats {
    std::size_t open = 0;      // connections open or being opened
    std::size_t idle = 0;      // open and waiting in the pool
    std::size_t in_use = 0;    // handed out to a statement
    std::size_t peak_open = 0; // the highest `open` ever reached
    std::uint64_t opened_total = 0;
    std::uint64_t closed_total = 0;
};

} // namespace tolvane::sql
