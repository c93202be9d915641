/*
 * Lends out a bounded set of connections to one database file, with one mutex guarding the idle
 * list and the counters. acquire reuses an idle connection, opens one in a reserved slot or waits;
 * the Lease destructor leads to release, which keeps or closes the connection and wakes a waiter.
 * A background thread closes expired idle connections. Whenever the mutex is free, open_ equals
 * in_use_ plus the idle count, and also opened_total_ minus closed_total_.
 */
#include "bridge/sql/pool.hpp"

#include <algorithm>
#include <iterator>

namespace tolvane::sql {

Pool::Lease::~Lease() noexcept {
    // A moved-from lease holds no connection. try_acquire_idle_prepared destroys such a temporary
    // with mutex_ still held, so calling release here would lock it twice.
    if (!connection_) {
        return;
    }
    bool reusable = connection_->ensure_autocommit();
    pool_->release(std::move(connection_), reusable);
}

std::shared_ptr<Pool> Pool::create(std::filesystem::path file, PoolOptions options) {
    // A limit of 0 would leave acquire with no slot to open, so it counts as 1.
    options.max_connections = std::max<std::size_t>(options.max_connections, 1);
    return std::shared_ptr<Pool>(new Pool(std::move(file), options));
}

Pool::Pool(std::filesystem::path file, PoolOptions options) : file_(std::move(file)), options_(options) {
    // The thread holds a plain pointer and does not keep the pool alive, so the destructor has to
    // join it.
    reaper_ = std::jthread([this](std::stop_token stop) { reap(std::move(stop)); });
}

Pool::~Pool() noexcept {
    close();
    reaper_.request_stop();
    if (reaper_.joinable()) {
        reaper_.join();
    }
}

bool Pool::expired(const Connection& connection, Connection::Clock::time_point now) const noexcept {
    return now - connection.created_at() >= options_.max_lifetime;
}

void Pool::collect_expired(Connection::Clock::time_point now, Doomed& doomed) {
    // The stable order keeps the most recently returned connection at the back, where acquire
    // takes it.
    auto keep = std::stable_partition(idle_.begin(), idle_.end(), [&](const Idle& entry) {
        return now - entry.since < options_.idle_timeout && !expired(*entry.connection, now);
    });
    for (auto it = keep; it != idle_.end(); ++it) {
        doomed.push_back(std::move(it->connection));
    }
    auto removed = static_cast<std::size_t>(idle_.end() - keep);
    idle_.erase(keep, idle_.end());
    open_ -= removed;
    closed_total_ += removed;
}

std::optional<Pool::Lease> Pool::try_acquire_idle_prepared(std::string_view sql) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return std::nullopt;
    }
    // Idle connections belong to the pool alone, so their caches may be read under the lock.
    auto found = std::find_if(idle_.rbegin(), idle_.rend(),
                              [&](const Idle& entry) { return entry.connection->has_cached(sql); });
    if (found == idle_.rend()) {
        return std::nullopt;
    }
    std::unique_ptr<Connection> connection = std::move(found->connection);
    // base() refers to the element after the one a reverse iterator names: with a match at index 1
    // of three entries, found.base() is index 2 and next(found).base() is index 1.
    idle_.erase(std::next(found).base());
    ++in_use_;
    return Lease(shared_from_this(), std::move(connection));
}

Result<Pool::Lease> Pool::acquire() {
    Doomed doomed; // closed after the lock is released (closing may checkpoint the WAL)
    std::unique_lock lock(mutex_);
    const auto deadline = Connection::Clock::now() + options_.acquire_timeout;
    for (;;) {
        if (closed_) {
            return fail(std::string(pool_closed_error));
        }
        auto now = Connection::Clock::now();
        collect_expired(now, doomed);
        if (!idle_.empty()) {
            std::unique_ptr<Connection> connection = std::move(idle_.back().connection);
            idle_.pop_back();
            ++in_use_;
            lock.unlock();
            return Lease(shared_from_this(), std::move(connection));
        }
        if (open_ < options_.max_connections) {
            // Takes the slot before unlocking, so callers arriving during the open see it as used:
            // at a limit of 10 with 9 open, the next one waits.
            ++open_;
            ++in_use_;
            ++opened_total_;
            peak_open_ = std::max(peak_open_, open_);
            lock.unlock();
            doomed.clear();
            ConnectionOptions connection_options;
            connection_options.busy_timeout = options_.busy_timeout;
            connection_options.statement_cache_capacity = options_.statement_cache_capacity;
            connection_options.max_result_bytes = options_.max_result_bytes;
            connection_options.statement_time_limit = options_.statement_time_limit;
            auto connection = Connection::open(file_, connection_options);
            if (!connection) {
                // Gives the reserved slot back; closed_total_ rises because opened_total_ already
                // counted this attempt.
                lock.lock();
                --open_;
                --in_use_;
                ++closed_total_;
                returned_.notify_one();
                return fail(std::move(connection.error()));
            }
            return Lease(shared_from_this(), std::move(*connection));
        }
        // Tested after the idle list and the limit, so a caller woken at the deadline still gets a
        // last try, and a zero timeout means one attempt without waiting.
        if (now >= deadline) {
            return fail(std::string(pool_timeout_error));
        }
        returned_.wait_until(lock, deadline);
    }
}

void Pool::release(std::unique_ptr<Connection> connection, bool reusable) noexcept {
    Doomed doomed;
    std::lock_guard lock(mutex_);
    --in_use_;
    auto now = Connection::Clock::now();
    if (closed_ || !reusable || expired(*connection, now)) {
        --open_;
        ++closed_total_;
        try {
            doomed.push_back(std::move(connection));
        } catch (...) {
            connection.reset(); // allocation failed: close while holding the lock instead
        }
    } else {
        bool was_empty = idle_.empty();
        try {
            // The temporary Idle already owns the connection, so if growing the list throws, it
            // closes it and only the counts need undoing.
            idle_.push_back(Idle{std::move(connection), now});
        } catch (...) {
            --open_;
            ++closed_total_;
            connection.reset();
        }
        // With an empty list the reaper sleeps without a deadline, so the first arrival must wake
        // it to compute one.
        if (was_empty) {
            ++reaper_generation_;
            reaper_wakeup_.notify_all();
        }
    }
    returned_.notify_one();
}

void Pool::close() noexcept {
    Doomed doomed;
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;
    }
    closed_ = true;
    for (auto& entry : idle_) {
        try {
            doomed.push_back(std::move(entry.connection));
        } catch (...) {
            entry.connection.reset();
        }
    }
    open_ -= idle_.size();
    closed_total_ += idle_.size();
    idle_.clear();
    returned_.notify_all();
    // The reaper's wait tests only the generation, so setting closed_ alone would not end it.
    ++reaper_generation_;
    reaper_wakeup_.notify_all();
}

PoolStats Pool::stats() const {
    std::lock_guard lock(mutex_);
    PoolStats stats;
    stats.open = open_;
    stats.idle = idle_.size();
    stats.in_use = in_use_;
    stats.peak_open = peak_open_;
    stats.opened_total = opened_total_;
    stats.closed_total = closed_total_;
    return stats;
}

void Pool::reap(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested() && !closed_) {
        // The earliest moment an idle connection passes its idle timeout or lifetime.
        auto next = Connection::Clock::time_point::max();
        for (const auto& entry : idle_) {
            // With the default limits, a connection created at minute 0 and returned at minute 25
            // would idle out at 35 but reaches its lifetime at 30, so next is 30.
            next = std::min({next, entry.since + options_.idle_timeout,
                             entry.connection->created_at() + options_.max_lifetime});
        }
        auto generation = reaper_generation_;
        auto woken = [&] { return reaper_generation_ != generation; };
        if (idle_.empty()) {
            reaper_wakeup_.wait(lock, stop, woken);
        } else {
            reaper_wakeup_.wait_until(lock, stop, next, woken);
        }
        if (stop.stop_requested() || closed_) {
            return;
        }
        Doomed doomed;
        collect_expired(Connection::Clock::now(), doomed);
        if (!doomed.empty()) {
            // Connections are closed unlocked so other callers can go on; the lock is retaken
            // before the loop reads closed_ again.
            lock.unlock();
            doomed.clear();
            lock.lock();
            returned_.notify_all();
        }
    }
}

} // namespace tolvane::sql
