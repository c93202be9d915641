// The sign-in throttle with a clock stepped by hand, then its answers over loopback.
#include "running.hpp"
#include "throttle.hpp"

#include <atomic>
#include <fmt/format.h>

namespace tolvane::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Stepped {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    LoginThrottle throttle{1000ms, [this] { return now; }};
    // Tries until admitted, waiting each time as told; returns the waits seen.
    std::vector<std::int64_t> waits_until_admitted(std::string_view account, std::string_view address) {
        std::vector<std::int64_t> waits;
        for (auto wait = throttle.admit(account, address); wait > 0ms;
             wait = throttle.admit(account, address)) {
            waits.push_back(wait.count());
            now += wait;
        }
        return waits;
    }
};

TEST(LoginThrottle, DelaysDoubleAfterTheFreeFailuresAndTheRightPasswordStillGetsIn) {
    Stepped t;
    // One account from one address: 5 free attempts, then 1 s, 2 s, 4 s, … up to 15 min.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(t.throttle.admit("writer@x.test", "10.0.0.1"), 0ms);
    }
    // Another account from the same address is not held back by that account's failures.
    EXPECT_EQ(t.throttle.admit("other@x.test", "10.0.0.1"), 0ms);
    t.throttle.succeeded("other@x.test", "10.0.0.1");
    std::vector<std::int64_t> first_waits;
    for (int i = 0; i < 14; ++i) {
        const auto waits = t.waits_until_admitted("Writer@X.test ", "10.0.0.1"); // same account
        ASSERT_EQ(waits.size(), 1u);
        first_waits.push_back(waits[0]);
    }
    EXPECT_EQ(first_waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000,
                                                      256000, 512000, 900000, 900000, 900000, 900000}));
    // The right password once the delay has passed: admitted, and the account starts afresh.
    t.waits_until_admitted("writer@x.test", "10.0.0.1");
    t.throttle.succeeded("writer@x.test", "10.0.0.1");
    EXPECT_EQ(t.throttle.admit("writer@x.test", "10.0.0.1"), 0ms);

    // An address trying many accounts: 20 free, then held back whichever account it names.
    Stepped many;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(many.throttle.admit(fmt::format("user{}@x.test", i), "10.0.0.2"), 0ms) << i;
    }
    EXPECT_EQ(many.throttle.admit("user99@x.test", "10.0.0.2"), 1000ms);
    EXPECT_EQ(many.throttle.admit("user99@x.test", "10.0.0.3"), 0ms); // another address is not

    // One account guessed from many addresses: after 20, each attempt waits, but never more
    // than a minute, so its writer is never kept out for long.
    Stepped spread;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(spread.throttle.admit("writer@x.test", fmt::format("10.1.0.{}", i)), 0ms);
    }
    std::int64_t longest = 0;
    for (int i = 0; i < 30; ++i) {
        for (const auto w : spread.waits_until_admitted("writer@x.test", fmt::format("10.2.0.{}", i))) {
            longest = std::max(longest, w);
        }
    }
    EXPECT_EQ(longest, 60000);
    const auto writer = spread.waits_until_admitted("writer@x.test", "192.168.1.7");
    ASSERT_EQ(writer.size(), 1u);
    EXPECT_LE(writer[0], 60000);
    spread.throttle.succeeded("writer@x.test", "192.168.1.7");
    EXPECT_EQ(spread.throttle.admit("writer@x.test", "192.168.1.7"), 0ms);

    // Quiet for twice the cap: forgotten.
    Stepped quiet;
    for (int i = 0; i < 6; ++i) {
        quiet.waits_until_admitted("writer@x.test", "10.0.0.1");
    }
    quiet.now += 31min;
    EXPECT_EQ(quiet.throttle.admit("writer@x.test", "10.0.0.1"), 0ms);
}

TEST(ServiceSignIn, WrongPasswordsGet429WithRetryAfterAndTheRightOneWorksAfterTheDelay) {
    const auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto start = std::chrono::steady_clock::now();
    Options options;
    options.clock = [offset, start] { return start + milliseconds(offset->load()); };
    Running s(options);
    const auto attempt = [&](const std::string& who, const std::string& pw) {
        auto r =
            s.post_json("/auth/v1/token?grant_type=password", json{{"email", who}, {"password", pw}}.dump());
        EXPECT_TRUE(r);
        return r;
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(attempt(email, "wrong password")->status, 400);
    }
    for (const auto* pw : {"wrong password", password}) { // held back without being checked
        auto r = attempt(email, pw);
        EXPECT_EQ(r->status, 429);
        EXPECT_EQ(r->get_header_value("Retry-After"), "1");
        const auto body = body_of(r);
        EXPECT_EQ(body["code"], 429);
        EXPECT_EQ(body["error_code"], "over_request_rate_limit");
        EXPECT_TRUE(body["msg"].is_string());
    }
    // The sign-in page is held back the same way.
    httplib::Params form{{"provider", "google"},
                         {"redirect_to", "tolvane://auth/callback"},
                         {"code_challenge", "abcdef"},
                         {"code_challenge_method", "plain"},
                         {"email", email},
                         {"password", password}};
    auto page = s.client().Post("/auth/v1/authorize", form);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 429);
    EXPECT_EQ(page->get_header_value("Retry-After"), "1");

    *offset += 1000;
    EXPECT_EQ(attempt(email, password)->status, 200);
    EXPECT_EQ(attempt(email, password)->status, 200);
}

} // namespace
} // namespace tolvane::service
