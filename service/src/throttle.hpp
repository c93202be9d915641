#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::service {

// Slows down password guessing. Every attempt counts as a failure until it succeeds, so parallel
// guesses are counted as they arrive. Three counts, each with a few free failures and then an
// exponential delay (base × 2ⁿ) up to its cap:
//   - the account as tried from one address (5 free, up to 15 min): guessing one account;
//   - the address across every account (20 free, up to 15 min): trying many accounts;
//   - the account from every address (20 free, at most 1 min): guessing from many addresses, kept
//     short so nobody can keep a writer out of their account for long.
// A success clears the account's counts; a count is forgotten after twice its cap without a
// failure. The right password is accepted once the delay has passed, whatever came before.
class LoginThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    LoginThrottle(std::chrono::milliseconds base, Clock clock);

    // Zero: the attempt may go ahead (and is counted). Otherwise how long to wait; not counted.
    std::chrono::milliseconds admit(std::string_view account, std::string_view address);
    // The admitted attempt had the right password.
    void succeeded(std::string_view account, std::string_view address);

private:
    struct Entry {
        std::int64_t failures = 0;
        std::chrono::steady_clock::time_point last;
    };
    struct Count {
        std::int64_t free_failures;
        std::chrono::milliseconds cap;
        std::unordered_map<std::string, Entry> entries;
    };
    std::chrono::milliseconds delay(const Count& count, std::int64_t failures) const;
    std::chrono::milliseconds wait(Count& count, const std::string& key,
                                   std::chrono::steady_clock::time_point now);
    void count_failure(Count& count, const std::string& key, std::chrono::steady_clock::time_point now);

    std::chrono::milliseconds base_;
    Clock clock_;
    std::mutex lock_;
    Count pair_, address_, account_;
};

} // namespace tolvane::service
