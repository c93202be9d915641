// A service running in-process on a loopback port with one account, for the service tests.
#pragma once

#include "secrets.hpp"
#include "server.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace tolvane::service {

using json = nlohmann::json;
namespace fs = std::filesystem;

inline constexpr const char* email = "writer@example.test";
inline constexpr const char* password = "correct horse battery";

// Construction returns once the service is ready to answer, and destruction stops it and deletes
// its store, so a test needs no set-up or clean-up beyond one local variable.
class Running {
public:
    // The caller's options are kept except store_path and log, which are overwritten here. A
    // failed step throws, which ends the test before it sends a request.
    explicit Running(Options options = {}) {
        dir_ = fs::temp_directory_path() / ("tolvane-service-" + random_token(8));
        fs::create_directories(dir_);
        options.store_path = (dir_ / "service.db").string();
        // The callback holds a pointer to this object and can run while the test thread is in
        // log(), hence the lock around the append.
        options.log = [this](const std::string& line) {
            std::lock_guard guard(log_lock_);
            log_ += line + "\n";
        };
        auto created = Service::create(std::move(options));
        if (!created) {
            throw std::runtime_error(created.error());
        }
        service_ = std::move(*created);
        if (!service_->add_user(email, password)) {
            throw std::runtime_error("cannot add the test account");
        }
        // Binding comes before the thread starts, so a failure can be thrown while there is no
        // running thread to join.
        if (!service_->bind()) {
            throw std::runtime_error("cannot bind");
        }
        thread_ = std::thread([this] { service_->serve(); });
        service_->wait_until_ready();
    }
    ~Running() {
        // The order matters: stop() lets serve() return, join() waits for that, and then the
        // store's directory can go. Joining first would wait on a server that nobody has told to
        // stop.
        service_->stop();
        thread_.join();
        // The overload taking an error_code reports a failed delete without throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // A copy's log callback would still point at the first object, and the thread has one owner.
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", service_->port());
        c.set_connection_timeout(30, 0);
        c.set_read_timeout(30, 0);
        return c;
    }
    // An empty token leaves the Authorization header out altogether, so the request carries just
    // the project key.
    httplib::Headers auth_headers(const std::string& token = {}) const {
        httplib::Headers h{{"apikey", service_->anon_key()}};
        if (!token.empty()) {
            h.emplace("Authorization", "Bearer " + token);
        }
        return h;
    }
    httplib::Result post_json(const std::string& path, const std::string& body,
                              const std::string& token = {}) const {
        return client().Post(path, auth_headers(token), body, "application/json");
    }
    json sign_in() const {
        auto r = post_json("/auth/v1/token?grant_type=password",
                           json{{"email", email}, {"password", password}}.dump());
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        return json::parse(r->body);
    }
    // Runs the browser half of a PKCE sign-in and returns the code the callback receives.
    std::string authorize(const std::string& challenge, const std::string& pw = password) const {
        httplib::Params form{{"provider", "google"},
                             {"redirect_to", "tolvane://auth/callback"},
                             {"code_challenge", challenge},
                             {"code_challenge_method", "s256"},
                             {"email", email},
                             {"password", pw}};
        auto r = client().Post("/auth/v1/authorize", form);
        // The client does not follow redirects by default, so the 303 itself is seen here. Any
        // other outcome becomes an empty string, which callers test for as a refusal.
        if (!r || r->status != 303) {
            return {};
        }
        const auto location = r->get_header_value("Location");
        const std::string prefix = "tolvane://auth/callback?code=";
        EXPECT_TRUE(location.starts_with(prefix)) << location;
        return location.substr(prefix.size());
    }
    // Returns a copy made under the lock, so the caller can search it while the service goes on
    // logging.
    std::string log() {
        std::lock_guard guard(log_lock_);
        return log_;
    }
    Service& service() { return *service_; }

private:
    fs::path dir_;
    std::unique_ptr<Service> service_;
    std::thread thread_;
    std::mutex log_lock_;
    std::string log_;
};

// With exceptions turned off, a body that is not JSON gives a discarded value, for which
// is_object() is false, so a test can check it without a try block.
inline json body_of(const httplib::Result& r) {
    return json::parse(r->body, nullptr, false);
}

} // namespace tolvane::service
