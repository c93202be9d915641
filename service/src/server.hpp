#pragma once

#include "common/result.hpp"
#include "crypto/ed25519.hpp"
#include "store.hpp"
#include "throttle.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
class Server;
}

namespace tolvane::service {

struct Options {
    std::string store_path = "tolvane-service.db";
    int port = 0; // 0: the kernel picks a free port
    // The address the app reaches the service at; empty means http://127.0.0.1:<port>.
    std::string public_origin;
    std::string app_origin = "tolvane-app://main";
    std::int64_t access_token_lifetime = 3600; // seconds
    int io_timeout = 10;                       // seconds a read or write of a request may stall
    int request_deadline = 30;                 // seconds a whole request (and its answer) may take
    int connections_per_address = 8;           // served at a time; more wait their turn
    // Sign-in throttle: the first delay after the free failures (it doubles with each further one),
    // and the clock it reads (tests step one by hand).
    std::int64_t login_throttle_base_ms = 1000;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::string release_version = "0.6.8";
    std::size_t sync_page_bytes = 4 << 20;       // the changes one sync answer carries, about
    bool admin = false;                          // the run-time fault switches
    std::function<void(const std::string&)> log; // one line per request; nothing secret reaches it
};

// A switch a test sets for one endpoint (method and path) at run time.
struct Fault {
    int delay_ms = 0;
    int status = 0;         // answer this status (with a JSON error body) instead of the real answer
    bool malformed = false; // answer 200 with a body that is not JSON
    bool drop = false;      // close the connection after the headers, before any body
    int times = -1;         // how many requests it applies to; -1 until cleared
};

// The local stand-in of the web service and of the hosted authentication service.
class Service {
public:
    static Result<std::unique_ptr<Service>> create(Options options);
    ~Service() noexcept;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds 127.0.0.1; returns the port.
    Result<int> bind();
    // Serves until stop(); blocks.
    void serve();
    void stop();
    bool wait_until_ready() const;

    [[nodiscard]] int port() const noexcept { return port_; }
    [[nodiscard]] const std::string& anon_key() const noexcept { return anon_key_; }
    [[nodiscard]] const std::string& verification_key_pem() const noexcept { return verification_pem_; }
    Store& store() noexcept { return store_; }
    Result<User> add_user(std::string_view email, std::string_view password);

private:
    Service(Options options, Store store);
    Result<void> routes();
    std::string origin() const;

    Options options_;
    Store store_;
    std::string jwt_secret_;
    std::string anon_key_;
    std::string verification_pem_;
    std::optional<crypto::Ed25519KeyPair> receipt_key_; // signs certificate receipts
    LoginThrottle login_throttle_;
    std::unique_ptr<httplib::Server> http_;
    int port_ = 0;
    std::mutex faults_lock_;
    std::map<std::string, Fault> faults_;
};

} // namespace tolvane::service
