/*
 * Tells a sign-in attempt how long it must wait, from failure counts held in memory. `admit` reads
 * the clock once and asks `wait` about three keys: if one still has time to run, it returns the
 * longest delay and records nothing, otherwise it charges a failure to all three. `succeeded`
 * takes that charge back, so it belongs after an admitted attempt. Entries are read and changed
 * under `lock_`, which the private helpers expect to be held already.
 */
#include "throttle.hpp"

#include <algorithm>
#include <cctype>

namespace tolvane::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::size_t max_entries = 10000; // per count; the oldest is dropped beyond it

std::string account_key(std::string_view account) {
    std::string key;
    for (const char c : account) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return key;
}

} // namespace

LoginThrottle::LoginThrottle(milliseconds base, Clock clock)
    : base_(std::max(base, 1ms)),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })), pair_{5, 15min, {}},
      address_{20, 15min, {}}, account_{20, 1min, {}} {}

milliseconds LoginThrottle::delay(const Count& count, std::int64_t failures) const {
    if (failures < count.free_failures) {
        return 0ms;
    }
    // With a base of 1 s and 5 free failures, 5 failures give 1 s, 6 give 2 s and 8 give 8 s; at
    // 15 the 1024 s are cut to the 900 s cap.
    const auto doublings = std::min<std::int64_t>(failures - count.free_failures, 40);
    const auto cap = count.cap.count();
    auto ms = base_.count();
    for (std::int64_t i = 0; i < doublings && ms < cap; ++i) {
        ms *= 2;
    }
    return milliseconds(std::min(ms, cap));
}

milliseconds LoginThrottle::wait(Count& count, const std::string& key, steady_clock::time_point now) {
    const auto it = count.entries.find(key);
    if (it == count.entries.end()) {
        return 0ms;
    }
    if (now - it->second.last > 2 * count.cap) {
        count.entries.erase(it);
        return 0ms;
    }
    // Rounding up matters: a remainder under 1 ms cut to zero would read as permission to go
    // ahead.
    const auto until = it->second.last + delay(count, it->second.failures);
    return until > now ? std::chrono::ceil<milliseconds>(until - now) : 0ms;
}

void LoginThrottle::count_failure(Count& count, const std::string& key, steady_clock::time_point now) {
    auto& entries = count.entries;
    if (!entries.contains(key) && entries.size() >= max_entries) {
        std::erase_if(entries, [&](const auto& e) { return now - e.second.last > 2 * count.cap; });
        if (entries.size() >= max_entries) {
            entries.erase(std::ranges::min_element(entries, {}, [](const auto& e) { return e.second.last; }));
        }
    }
    auto& entry = entries[key];
    ++entry.failures;
    entry.last = now;
}

milliseconds LoginThrottle::admit(std::string_view account, std::string_view address) {
    const auto who = account_key(account);
    const auto pair = who + '\n' + std::string(address);
    const auto where = std::string(address);
    std::lock_guard guard(lock_);
    const auto now = clock_();
    const auto longest =
        std::max({wait(pair_, pair, now), wait(address_, where, now), wait(account_, who, now)});
    if (longest > 0ms) {
        return longest;
    }
    // Charged under the same lock as the check, so parallel attempts cannot all pass on one old
    // count.
    count_failure(pair_, pair, now);
    count_failure(address_, where, now);
    count_failure(account_, who, now);
    return 0ms;
}

void LoginThrottle::succeeded(std::string_view account, std::string_view address) {
    const auto who = account_key(account);
    std::lock_guard guard(lock_);
    pair_.entries.erase(who + '\n' + std::string(address));
    account_.entries.erase(who);
    // The address keeps its other failures; this attempt was not one.
    if (const auto it = address_.entries.find(std::string(address)); it != address_.entries.end()) {
        it->second.failures = std::max<std::int64_t>(0, it->second.failures - 1);
    }
}

} // namespace tolvane::service
