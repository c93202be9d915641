#pragma once

#include "bridge/sql/connection.hpp"
#include "bridge/sql/pool_options.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane::sql {

inline constexpr std::string_view pool_timeout_error = "pool timed out while waiting for an open connection";
inline constexpr std::string_view pool_closed_error = "attempted to acquire a connection on a closed pool";

// A pool of at most `max_connections` connections to one database file. acquire() hands out an idle
// connection (most recently used first), opens a new one while below the limit, or waits up to
// `acquire_timeout` for one to come back. Connections idle longer than `idle_timeout` are closed by a
// reaper thread; connections older than `max_lifetime` are closed instead of being reused.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Exclusive use of one connection; gives it back to the pool on destruction. A transaction the
    // statement left open is rolled back first.
    class Lease {
    public:
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() noexcept;

        Connection& operator*() const noexcept { return *connection_; }
        Connection* operator->() const noexcept { return connection_.get(); }

    private:
        friend class Pool;
        Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection) noexcept
            : pool_(std::move(pool)), connection_(std::move(connection)) {}
        std::shared_ptr<Pool> pool_;
        std::unique_ptr<Connection> connection_;
    };

    static std::shared_ptr<Pool> create(std::filesystem::path file, PoolOptions options);

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() noexcept;

    Result<Lease> acquire();
    // An idle connection that has `sql` prepared (Connection::has_cached), the most recently
    // returned such one; or none at once (never opens one, never waits). Any idle connection may be
    // the one that prepared it: which of them a call gets depends on the order calls came back in.
    std::optional<Lease> try_acquire_idle_prepared(std::string_view sql);

    // Closes the idle connections now and every leased one when it comes back; waiting and later
    // acquires fail. Idempotent.
    void close() noexcept;

    [[nodiscard]] PoolStats stats() const;
    [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

private:
    struct Idle {
        std::unique_ptr<Connection> connection;
        Connection::Clock::time_point since;
    };
    using Doomed = std::vector<std::unique_ptr<Connection>>;

    Pool(std::filesystem::path file, PoolOptions options);
    void release(std::unique_ptr<Connection> connection, bool reusable) noexcept;
    bool expired(const Connection& connection, Connection::Clock::time_point now) const noexcept;
    // Moves idle connections past their idle timeout or lifetime into `doomed` (lock held).
    void collect_expired(Connection::Clock::time_point now, Doomed& doomed);
    void reap(std::stop_token stop);

    const std::filesystem::path file_;
    const PoolOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable returned_; // a connection came back or a slot freed up
    std::condition_variable_any reaper_wakeup_;
    std::vector<Idle> idle_; // most recently returned last
    std::size_t open_ = 0;
    std::size_t in_use_ = 0;
    std::size_t peak_open_ = 0;
    std::uint64_t opened_total_ = 0;
    std::uint64_t closed_total_ = 0;
    std::uint64_t reaper_generation_ = 0; // bumped when the reaper must recompute its deadline
    bool closed_ = false;

    std::jthread reaper_; // last member: stopped and joined before anything else is destroyed
};

} // namespace tolvane::sql
