/*
 * Runs the local web and authentication service: sign-in by password or browser, session tokens,
 * the app's configuration, and the fault switches. Service::create opens the store, loads the keys
 * and calls routes, which registers the handlers; bind must then succeed before serve, which
 * blocks until another thread calls stop. Each request first passes the pre-routing handler, which
 * deals with cross-origin headers, injected faults and the API key, and then reaches its endpoint.
 * The shared lambdas check_password, issue and bearer carry a session from the password to the
 * signed token and back to the account. Accounts, sessions and codes live in store_, and faults_
 * is guarded by faults_lock_.
 */
#include "server.hpp"

#include "api.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "guarded_server.hpp"
#include "secrets.hpp"
#include "sync.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <thread>

namespace tolvane::service {
namespace {

using json = nlohmann::json;

// check_authorize compares redirect_to with this text exactly, and /api/desktop/config hands the
// same text to the app, so the two cannot drift apart.
constexpr std::string_view auth_callback = "tolvane://auth/callback";
constexpr std::int64_t auth_code_lifetime = 300; // seconds
constexpr int max_fault_delay_ms = 30000;        // a delay switch never holds a request longer

// Uses the wall clock, not a steady one, because these values go into tokens and must still make
// sense after a restart.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The hosted authentication service's error body; its client reads error_code and msg.
void auth_error(httplib::Response& res, int status, std::string_view code, std::string_view message) {
    reply(res, status, json{{"code", status}, {"error_code", code}, {"msg", message}});
}

// A missing member and one of another type both give an empty string, so callers refuse both with
// one empty() test.
std::string text_member(const json& body, const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Paths whose last segment is a capability (a transfer id) are logged without it.
std::string loggable_path(const std::string& path) {
    constexpr std::string_view transfers = "/api/proof-transfers/";
    if (path.starts_with(transfers)) {
        return std::string(transfers) + "{id}";
    }
    return path.size() > 200 ? path.substr(0, 200) + "…" : path;
}

std::string lower(std::string text) {
    // tolower takes the value of an unsigned char; a plain negative char would be undefined
    // behaviour.
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Only the id, the e-mail and the creation time differ between accounts. The confirmation and
// update times repeat created_at.
json user_json(const User& user) {
    return json{{"id", user.id},
                {"aud", "authenticated"},
                {"role", "authenticated"},
                {"email", user.email},
                {"email_confirmed_at", user.created_at},
                {"confirmed_at", user.created_at},
                {"phone", ""},
                {"app_metadata", {{"provider", "email"}, {"providers", json::array({"email"})}}},
                {"user_metadata", json::object()},
                {"identities", json::array()},
                {"created_at", user.created_at},
                {"updated_at", user.created_at},
                {"is_anonymous", false}};
}

// The values that must survive from opening the sign-in page to posting it. They arrive in the
// query first and come back as the form's hidden fields.
struct AuthorizeRequest {
    std::string provider, redirect_to, challenge, method;
};

// A parameter that is not there reads as an empty string, which check_authorize refuses. The
// method is lower-cased so that "S256" matches the "s256" compared there and at the token
// endpoint.
AuthorizeRequest authorize_request(const httplib::Request& req) {
    return {req.get_param_value("provider"), req.get_param_value("redirect_to"),
            req.get_param_value("code_challenge"), lower(req.get_param_value("code_challenge_method"))};
}

// The sign-in page may post only to itself and hand the code only to the desktop's scheme.
constexpr const char* sign_in_page_policy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' tolvane:";

// Returns the problem, or nothing when the request is acceptable. Both authorize handlers call it,
// because the hidden fields come back from the browser and may have been changed on the way.
std::optional<std::string> check_authorize(const AuthorizeRequest& a) {
    if (a.provider != "google") {
        return "Unsupported provider: provider is not enabled";
    }
    // Codes go only to the desktop app's own callback: any other target would hand a session to
    // whoever wrote the link.
    if (a.redirect_to != auth_callback) {
        return "redirect_to is not an allowed redirect URL";
    }
    if (a.challenge.empty() || a.challenge.size() > 256 || (a.method != "s256" && a.method != "plain")) {
        return "PKCE flow requires code_challenge and code_challenge_method s256 or plain";
    }
    return std::nullopt;
}

// Builds the form again with the request's own values, so a failed sign-in can be retried without
// losing the PKCE challenge. The values are escaped because they come from the link; doubled
// braces in the style are fmt's way to write a single one.
std::string sign_in_page(const AuthorizeRequest& a, std::string_view problem) {
    const auto hidden = [](std::string_view name, std::string_view value) {
        return fmt::format(R"(<input type="hidden" name="{}" value="{}">)", name, html_escape(value));
    };
    return fmt::format(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in — Tolvane local service</title>
<style>body{{font-family:sans-serif;max-width:22rem;margin:4rem auto}}label,input,button{{display:block;width:100%;margin:.4rem 0}}.problem{{color:#a00}}</style>
</head><body><h1>Sign in</h1><p>Local stand-in for the {} sign-in.</p>
<p class="problem">{}</p>
<form method="post" action="/auth/v1/authorize">{}{}{}{}
<label>Email <input type="email" name="email" required autofocus></label>
<label>Password <input type="password" name="password" required></label>
<button type="submit">Continue</button></form></body></html>
)",
                       html_escape(a.provider), html_escape(problem), hidden("provider", a.provider),
                       hidden("redirect_to", a.redirect_to), hidden("code_challenge", a.challenge),
                       hidden("code_challenge_method", a.method));
}

} // namespace

// `options` has been moved from after the first initialiser, so the others read options_, which
// must therefore be declared before them. There are twice as many workers as one address may use,
// and at least 16: 8 connections per address give 16 workers, 20 give 40. One address can thus
// hold no more than half of them.
Service::Service(Options options, Store store)
    : options_(std::move(options)), store_(std::move(store)),
      login_throttle_(std::chrono::milliseconds(options_.login_throttle_base_ms), options_.clock),
      http_(std::make_unique<GuardedServer>(
          GuardedServer::Limits{.workers = 2 * std::max(8, options_.connections_per_address),
                                .per_address = options_.connections_per_address,
                                .waiting_per_address = 1024,
                                .request_deadline = std::chrono::seconds(options_.request_deadline)})) {}

Service::~Service() noexcept = default;

// Builds a service that is ready for bind, or returns the first error. Members are filled in only
// after every key has been loaded, and routes comes last.
Result<std::unique_ptr<Service>> Service::create(Options options) {
    auto store = Store::open(options.store_path);
    if (!store) {
        return fail(store.error());
    }
    std::unique_ptr<Service> service(new Service(std::move(options), std::move(*store)));
    // The signing secret, the public API key and the receipt seed are asked for by fixed names.
    // The lambdas supply a value where the store has none.
    auto secret = service->store_.meta_or_create("jwt_secret", [] { return random_token(32); });
    auto anon = service->store_.meta_or_create("anon_key", [] { return random_token(24); });
    auto seed_hex = service->store_.meta_or_create("receipt_signing_seed", [] {
        crypto::Bytes seed(32);
        if (!crypto::os_random_bytes(seed)) {
            throw std::runtime_error("random source unavailable");
        }
        return crypto::to_hex(seed);
    });
    if (!secret || !anon || !seed_hex) {
        return fail(!secret ? secret.error() : !anon ? anon.error() : seed_hex.error());
    }
    crypto::Bytes seed;
    // Turns each pair of hex digits into one byte, "0a" into 10, so 64 digits give the 32-byte
    // seed.
    for (std::size_t i = 0; i + 1 < seed_hex->size(); i += 2) {
        seed.push_back(static_cast<std::uint8_t>(std::stoi(seed_hex->substr(i, 2), nullptr, 16)));
    }
    auto pem = ed25519_public_pem(seed);
    // The length is checked first because building a fixed-size span from a buffer of another size
    // is undefined behaviour.
    auto receipt_key =
        seed.size() == crypto::ed25519_seed_size
            ? crypto::Ed25519KeyPair::from_seed(
                  std::span<const std::uint8_t, crypto::ed25519_seed_size>(seed.data(), seed.size()))
            : fail("invalid_ed25519_seed");
    // Done before the error check, so the early return below also leaves this buffer cleared.
    crypto::wipe(seed);
    if (!pem || !receipt_key) {
        return fail(!pem ? pem.error() : receipt_key.error());
    }
    service->receipt_key_.emplace(std::move(*receipt_key));
    service->jwt_secret_ = std::move(*secret);
    service->anon_key_ = std::move(*anon);
    service->verification_pem_ = std::move(*pem);
    // Must follow the assignments above: routes dereferences receipt_key_, which would still be
    // empty.
    if (auto r = service->routes(); !r) {
        return fail(r.error());
    }
    return service;
}

// Shared by --add-user and the seed file. The length rule counts bytes, not characters, and both
// checks come before the costly hash.
Result<User> Service::add_user(std::string_view email, std::string_view password) {
    if (email.empty() || email.find('@') == std::string_view::npos) {
        return fail("invalid_email");
    }
    if (password.size() < 8) {
        return fail("weak_password: at least 8 characters");
    }
    return store_.add_user(email, hash_password(password));
}

Result<int> Service::bind() {
    // The packaged server listens with a backlog of 5, so a burst of clients (the app's sync and
    // a test's thousand connections) would see connections dropped. Linux lets a listening
    // socket be given a longer backlog by calling listen() again, so the socket is remembered
    // here and re-listened once bound.
    int listening = -1;
    // The callback runs inside the bind call below and writes to the local `listening`.
    http_->set_socket_options([&listening](int sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    // Both ways of binding end in one number: the port in use, or -1 when a fixed port could not
    // be taken.
    const int port = options_.port == 0
                         ? http_->bind_to_any_port("127.0.0.1")
                         : (http_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
    if (port <= 0) {
        return fail(fmt::format("cannot listen on 127.0.0.1:{}", options_.port));
    }
    if (listening >= 0) {
        ::listen(listening, SOMAXCONN);
    }
    // Takes back the callback that refers to `listening`, which no longer exists once this method
    // returns.
    http_->set_socket_options(httplib::default_socket_options);
    port_ = port;
    return port;
}

// Blocks the calling thread until the server ends, and needs a bind that has succeeded.
void Service::serve() {
    http_->listen_after_bind();
}
void Service::stop() {
    http_->stop();
}
bool Service::wait_until_ready() const {
    // Looks up to 500 times, 10 ms apart, so it gives up after about 5 s. The last look decides
    // the answer.
    for (int i = 0; i < 500 && !http_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return http_->is_running();
}

// Without a public origin the address is made from port_, which bind sets. The handlers therefore
// call this for each request instead of keeping the text from registration time, when the port is
// not yet known.
std::string Service::origin() const {
    return options_.public_origin.empty() ? fmt::format("http://127.0.0.1:{}", port_)
                                          : options_.public_origin;
}

// Sets the limits and shared handlers, then registers the endpoints. The lambdas keep `this`, so
// the service must stay at one address, as it does behind create's unique_ptr. An error comes only
// from the certificate or transfer routes.
Result<void> Service::routes() {
    auto& http = *http_;
    // Every request is bounded: slow senders and idle keep-alive connections are cut off.
    http.set_read_timeout(options_.io_timeout, 0);
    http.set_write_timeout(options_.io_timeout, 0);
    // An idle connection is kept for 5 s at most, and for less when the general time-out is
    // shorter: 3 gives 3, 30 gives 5.
    http.set_keep_alive_timeout(std::min(5, options_.io_timeout));
    // 32 << 20 is 33554432 bytes, or 32 MiB.
    http.set_payload_max_length(32u << 20u);

    http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        if (options_.log) {
            options_.log(
                fmt::format("{} {} {} {}", iso_now(), req.method, loggable_path(req.path), res.status));
        }
    });
    // Helpers such as random_token and sign_jwt throw when the system fails them. The client gets
    // a general answer without the exception's text.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        api_error(res, 500, "internal_error", "internal error");
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Only answers that are still empty are filled in, so an error body written by a handler
        // is kept.
        if (res.body.empty() && !res.content_provider_) {
            api_error(res, res.status, res.status == 404 ? "not_found" : "request_error",
                      res.status == 404 ? "no such endpoint" : "request refused");
        }
    });

    // Runs before any endpoint is looked up. Handled ends the request with what `res` holds, and
    // Unhandled lets it go on to its endpoint.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Origin") == options_.app_origin) {
            res.set_header("Access-Control-Allow-Origin", options_.app_origin);
            // The answer depends on the Origin header, and a cache must not give it to a page from
            // another origin.
            res.set_header("Vary", "Origin");
        }
        // Preflights are answered before the key check, because a browser sends them without the
        // apikey header.
        if (req.method == "OPTIONS") {
            res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
            res.set_header("Access-Control-Allow-Headers",
                           "authorization, apikey, content-type, accept, idempotency-key, x-client-info, "
                           "x-supabase-api-version");
            res.set_header("Access-Control-Max-Age", "600");
            res.status = 204;
            return httplib::Server::HandlerResponse::Handled;
        }
        // The switches are exempt from faults, so a fault can always be cleared again.
        if (req.path.starts_with("/__admin/")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        Fault fault;
        {
            // The fault is copied under the lock and acted on after its release. Otherwise one
            // delayed request would hold up all the others in this handler.
            std::lock_guard guard(faults_lock_);
            const auto it = faults_.find(req.method + " " + req.path);
            if (it == faults_.end()) {
                fault.times = 0;
            } else {
                fault = it->second;
                // The copy keeps the count from before the decrement. With times 2, the first
                // request copies 2 and leaves 1; the second copies 1, still not zero, and erases
                // the entry. A negative count is never lowered and lasts until it is deleted or
                // replaced.
                if (it->second.times > 0 && --it->second.times == 0) {
                    faults_.erase(it);
                }
            }
        }
        if (fault.times != 0) {
            // The delay combines with the other effects. Of those, drop wins over malformed and
            // malformed over status; a fault with only a delay lets the request go on to its
            // normal answer.
            if (fault.delay_ms > 0) {
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::min(fault.delay_ms, max_fault_delay_ms)));
            }
            if (fault.drop) {
                // A provider that returns false makes the library break off the answer, so the
                // client sees a connection lost midway.
                res.set_chunked_content_provider("application/json",
                                                 [](std::size_t, httplib::DataSink&) { return false; });
                return httplib::Server::HandlerResponse::Handled;
            }
            if (fault.malformed) {
                res.status = 200;
                // The JSON is cut short on purpose under a success status, to try out the client's
                // parser.
                res.set_content(R"({"ok": tru)", "application/json");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (fault.status != 0) {
                reply(res, fault.status,
                      json{{"ok", false},
                           {"error", "injected_fault"},
                           {"code", fault.status},
                           {"error_code", "injected_fault"},
                           {"msg", "injected fault"}});
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // The authentication endpoints the client calls carry the project's public key; the
        // sign-in page is opened by a browser and does not.
        if (req.path.starts_with("/auth/v1/") && !req.path.starts_with("/auth/v1/authorize") &&
            !constant_time_equal(req.get_header_value("apikey"), anon_key_)) {
            reply(res, 401,
                  json{{"message", "Invalid API key"}, {"hint", "Double check your apikey header"}});
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Without the option these paths are not registered and are answered like any unknown
    // endpoint.
    if (options_.admin) {
        http.Put("/__admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = json_object_body(req);
            if (!body || !body->contains("path") || !(*body)["path"].is_string()) {
                return api_error(res, 400, "invalid_json",
                                 "expected {method, path, delayMs, status, malformed, drop, times}");
            }
            Fault fault;
            try {
                fault.delay_ms = body->value("delayMs", 0);
                fault.status = body->value("status", 0);
                fault.malformed = body->value("malformed", false);
                fault.drop = body->value("drop", false);
                // Left out, times is -1, which means no end.
                fault.times = body->value("times", -1);
            } catch (const json::exception&) {
                return api_error(res, 400, "invalid_json", "fault members have the wrong type");
            }
            // A count of 0 is refused because the pre-routing handler uses it to mean that no
            // fault applies. Status 0 is allowed and means that no status is forced.
            if (fault.times == 0 || (fault.status != 0 && (fault.status < 100 || fault.status > 599))) {
                return api_error(res, 400, "invalid_fault", "times must not be 0; status 100-599");
            }
            // Must be built as the lookup builds it, method, space, path, for example "GET
            // /api/desktop/config". A second fault for the same key replaces the first.
            const auto key =
                body->value("method", std::string("GET")) + " " + (*body)["path"].get<std::string>();
            std::lock_guard guard(faults_lock_);
            faults_[key] = fault;
            reply(res, 200, json{{"ok", true}, {"fault", key}});
        });
        http.Delete("/__admin/faults", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard guard(faults_lock_);
            faults_.clear();
            reply(res, 200, json{{"ok", true}});
        });
    }

    http.Get("/api/desktop/config", [this](const httplib::Request&, httplib::Response& res) {
        reply(res, 200,
              json{{"supabase_url", origin()},
                   {"supabase_anon_key", anon_key_},
                   {"auth_redirect_url", auth_callback},
                   {"api_origin", origin()},
                   {"receipt_verification_key",
                    {{"algorithm", "Ed25519"}, {"public_key_pem", verification_pem_}}}});
    });

    http.Get("/api/desktop/releases", [this](const httplib::Request&, httplib::Response& res) {
        reply(
            res, 200,
            json{{"version", options_.release_version},
                 {"downloadUrl", fmt::format("{}/download/tolvane-{}", origin(), options_.release_version)}});
    });

    // Mints a session answer: a signed access token and a fresh single-use refresh token.
    const auto issue = [this](httplib::Response& res, const User& user, const std::string& session_id,
                              std::string_view method) {
        const auto now = now_seconds();
        const auto exp = now + options_.access_token_lifetime;
        // bearer reads session_id and sub back from these claims, and verify_jwt needs exp as an
        // integer, so those three must keep their names and types.
        const json claims{{"iss", origin() + "/auth/v1"},
                          {"sub", user.id},
                          {"aud", "authenticated"},
                          {"exp", exp},
                          {"iat", now},
                          {"email", user.email},
                          {"role", "authenticated"},
                          {"session_id", session_id},
                          {"aal", "aal1"},
                          {"amr", json::array({{{"method", method}, {"timestamp", now}}})},
                          {"is_anonymous", false}};
        auto refresh = random_token(32);
        // Only the hash goes to the store, while the token itself is sent to the client. Storing
        // comes first, so no client receives a refresh token the store does not know.
        if (auto r = store_.add_refresh_token(sha256_hex(refresh), session_id, user.id); !r) {
            return auth_error(res, 500, "unexpected_failure", "could not store the session");
        }
        reply(res, 200,
              json{{"access_token", sign_jwt(claims, jwt_secret_)},
                   {"token_type", "bearer"},
                   {"expires_in", options_.access_token_lifetime},
                   {"expires_at", exp},
                   {"refresh_token", refresh},
                   {"user", user_json(user)}});
    };

    // The account behind a password, or nothing. A missing account costs the same scrypt run as
    // a wrong password, so the answer time does not tell which e-mails exist. An attempt the
    // sign-in throttle holds back is not checked at all: `wait` says for how long.
    struct PasswordCheck {
        // There are three outcomes: a user on success, a positive wait when the attempt was held
        // back, and neither when the e-mail or password is wrong.
        std::optional<User> user;
        std::chrono::milliseconds wait{0};
    };
    const auto check_password = [this](const std::string& email, const std::string& password,
                                       const std::string& address) -> PasswordCheck {
        // Made once, on the first call, with the same cost settings as a new account's hash.
        static const std::string decoy = hash_password("decoy password for unknown accounts");
        if (const auto wait = login_throttle_.admit(email, address); wait.count() > 0) {
            return {std::nullopt, wait};
        }
        const auto found = store_.find_user_by_email(email);
        // A store error is treated like an unknown account, so the caller sees only a failed
        // sign-in.
        if (!found || !found->has_value()) {
            (void)verify_password(password, decoy);
            return {};
        }
        if (!verify_password(password, (*found)->second)) {
            return {};
        }
        login_throttle_.succeeded(email, address);
        return {(*found)->first};
    };
    const auto retry_after = [](httplib::Response& res, std::chrono::milliseconds wait) {
        // Rounds up to whole seconds so the client does not return too early: 1500 ms gives 2 and
        // 200 ms gives 1.
        const auto seconds = std::max<std::int64_t>(1, (wait.count() + 999) / 1000);
        res.set_header("Retry-After", std::to_string(seconds));
        return seconds;
    };

    http.Post("/auth/v1/token", [this, issue, check_password, retry_after](const httplib::Request& req,
                                                                           httplib::Response& res) {
        // The grant type comes from the request's parameters, while the credentials are in the
        // JSON body, which must parse whatever the grant is.
        const auto grant = req.get_param_value("grant_type");
        const auto body = json_object_body(req);
        if (!body) {
            return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
        }
        if (grant == "password") {
            const auto email = text_member(*body, "email");
            const auto password = text_member(*body, "password");
            if (email.empty() || password.empty()) {
                return auth_error(res, 400, "validation_failed", "missing email or password");
            }
            const auto checked = check_password(email, password, req.remote_addr);
            // The wait is tested before the user, since a held-back attempt has no user either and
            // would otherwise be reported as a wrong password.
            if (checked.wait.count() > 0) {
                const auto seconds = retry_after(res, checked.wait);
                return auth_error(res, 429, "over_request_rate_limit",
                                  fmt::format("Too many sign-in attempts; try again in {} s", seconds));
            }
            const auto& user = checked.user;
            if (!user) {
                return auth_error(res, 400, "invalid_credentials", "Invalid login credentials");
            }
            const auto session = store_.create_session(user->id);
            if (!session) {
                return auth_error(res, 500, "unexpected_failure", "could not create the session");
            }
            return issue(res, *user, *session, "password");
        }
        if (grant == "refresh_token") {
            const auto token = text_member(*body, "refresh_token");
            if (token.empty()) {
                return auth_error(res, 400, "validation_failed", "refresh_token required");
            }
            // The result pairs the token's state with its session and user ids. The token is
            // looked up by its hash, as issue stored it.
            const auto used = store_.use_refresh_token(sha256_hex(token));
            if (!used) {
                return auth_error(res, 500, "unexpected_failure", "could not read the session");
            }
            if (used->first == Store::RefreshUse::unknown) {
                return auth_error(res, 400, "refresh_token_not_found",
                                  "Invalid Refresh Token: Refresh Token Not Found");
            }
            if (used->first == Store::RefreshUse::already_used) {
                return auth_error(res, 400, "refresh_token_already_used",
                                  "Invalid Refresh Token: Already Used");
            }
            const auto user = store_.find_user(used->second.second);
            if (!user || !user->has_value()) {
                return auth_error(res, 400, "user_not_found", "User from sub claim in JWT does not exist");
            }
            // The new tokens keep the old session id, so ending that session also ends what was
            // refreshed from it.
            return issue(res, **user, used->second.first, "token_refresh");
        }
        if (grant == "pkce") {
            const auto code = text_member(*body, "auth_code");
            const auto verifier = text_member(*body, "code_verifier");
            if (code.empty() || verifier.empty()) {
                return auth_error(res, 400, "validation_failed",
                                  "invalid request: both auth code and code verifier should be non-empty");
            }
            const auto flow = store_.take_auth_code(sha256_hex(code), now_seconds());
            if (!flow) {
                return auth_error(res, 500, "unexpected_failure", "could not read the flow state");
            }
            if (!flow->has_value()) {
                return auth_error(res, 404, "flow_state_not_found",
                                  "invalid flow state, no valid flow state found");
            }
            // For s256 the challenge is the encoded SHA-256 of the verifier, 43 characters long;
            // for plain it is the verifier itself. Both sides are compared as text.
            const auto expected =
                (*flow)->method == "s256" ? base64url(crypto::sha256(crypto::as_bytes(verifier))) : verifier;
            if (!constant_time_equal(expected, (*flow)->challenge)) {
                return auth_error(res, 400, "bad_code_verifier",
                                  "code challenge does not match previously saved code verifier");
            }
            const auto user = store_.find_user((*flow)->user_id);
            // A session is created only if the account still exists. A valid session therefore
            // also proves that `user` holds a value, which the last line of this branch relies on.
            const auto session =
                user && user->has_value() ? store_.create_session((*flow)->user_id) : fail("no user");
            if (!session) {
                return auth_error(res, 400, "user_not_found", "the code's account no longer exists");
            }
            return issue(res, **user, *session, "oauth");
        }
        auth_error(res, 400, "unsupported_grant_type", "unsupported grant_type");
    });

    // The signed-in account behind the request's bearer token.
    const auto bearer = [this](const httplib::Request& req) -> Result<User> {
        const auto header = req.get_header_value("Authorization");
        constexpr std::string_view prefix = "Bearer ";
        if (!header.starts_with(prefix)) {
            return fail("no_authorization");
        }
        const auto claims =
            verify_jwt(std::string_view(header).substr(prefix.size()), jwt_secret_, now_seconds());
        if (!claims) {
            return fail(claims.error());
        }
        const auto session = claims->value("session_id", std::string());
        // The signature alone is not enough: the store is asked as well, so a logout takes effect
        // at once, although the token has not expired.
        const auto active = store_.session_active(session);
        if (!active || !*active) {
            return fail("session_not_found");
        }
        const auto user = store_.find_user(claims->value("sub", std::string()));
        if (!user || !user->has_value()) {
            return fail("user_not_found");
        }
        return **user;
    };

    http.Get("/auth/v1/user", [bearer](const httplib::Request& req, httplib::Response& res) {
        const auto user = bearer(req);
        if (!user) {
            // A missing header has its own code; every other failure is bad_jwt, with the exact
            // reason in the message.
            return auth_error(res, 401, user.error() == "no_authorization" ? "no_authorization" : "bad_jwt",
                              "invalid JWT: " + user.error());
        }
        reply(res, 200, user_json(*user));
    });

    http.Post("/auth/v1/logout", [this](const httplib::Request& req, httplib::Response& res) {
        const auto header = req.get_header_value("Authorization");
        constexpr std::string_view prefix = "Bearer ";
        // An expired token still names the session to end, so verify the signature but not exp.
        const auto claims = header.starts_with(prefix)
                                ? verify_jwt(std::string_view(header).substr(prefix.size()), jwt_secret_, 0)
                                : fail("no_authorization");
        if (!claims) {
            return auth_error(res, 401, "bad_jwt", "invalid JWT: " + claims.error());
        }
        // "local" ends this session, "others" every other session of the user, "global" (the
        // client's default) all of them.
        const auto scope = req.has_param("scope") ? req.get_param_value("scope") : std::string("global");
        // An unknown scope is refused here, because the choice below would otherwise treat it as
        // global.
        if (scope != "local" && scope != "others" && scope != "global") {
            return auth_error(res, 400, "validation_failed", "scope must be local, others or global");
        }
        const auto session = claims->value("session_id", std::string());
        // The flag spares the session named by the token when the scope is "others".
        const auto ended = scope == "local" ? store_.revoke_session(session)
                                            : store_.revoke_user_sessions(session, scope == "others");
        if (!ended) {
            return auth_error(res, 500, "unexpected_failure", "could not end the session");
        }
        res.status = 204;
    });

    http.Get("/auth/v1/authorize", [](const httplib::Request& req, httplib::Response& res) {
        const AuthorizeRequest a = authorize_request(req);
        if (const auto problem = check_authorize(a)) {
            return auth_error(res, 400, "validation_failed", *problem);
        }
        res.set_header("Content-Security-Policy", sign_in_page_policy);
        res.set_content(sign_in_page(a, ""), "text/html; charset=utf-8");
    });

    http.Post("/auth/v1/authorize", [this, check_password, retry_after](const httplib::Request& req,
                                                                        httplib::Response& res) {
        const AuthorizeRequest a = authorize_request(req);
        if (const auto problem = check_authorize(a)) {
            return auth_error(res, 400, "validation_failed", *problem);
        }
        // Set before the outcomes branch, so the page shown again after a failure carries the
        // policy as well.
        res.set_header("Content-Security-Policy", sign_in_page_policy);
        const auto checked =
            check_password(req.get_param_value("email"), req.get_param_value("password"), req.remote_addr);
        if (checked.wait.count() > 0) {
            const auto seconds = retry_after(res, checked.wait);
            res.status = 429;
            return res.set_content(
                sign_in_page(a, fmt::format("Too many sign-in attempts. Try again in {} s.", seconds)),
                "text/html; charset=utf-8");
        }
        const auto& user = checked.user;
        if (!user) {
            res.status = 401;
            return res.set_content(sign_in_page(a, "Incorrect email or password."),
                                   "text/html; charset=utf-8");
        }
        const auto code = random_token(32);
        // The code is stored by its hash, with the challenge that the token endpoint later checks
        // the verifier against. It lasts 300 s: one made at 1000 carries 1300.
        if (auto r = store_.add_auth_code(sha256_hex(code), user->id, a.challenge, a.method,
                                          now_seconds() + auth_code_lifetime);
            !r) {
            return auth_error(res, 500, "unexpected_failure", "could not store the code");
        }
        // Status 303 makes the browser follow with a GET and not post the password again. The
        // code's URL-safe characters need no escaping in the query.
        res.set_redirect(a.redirect_to + "?code=" + code, 303);
    });

    register_sync_endpoint(http, store_, bearer, options_.sync_page_bytes);
    // The endpoints registered elsewhere share this file's store, origin and bearer check. The key
    // is dereferenced here, so create must have set it.
    const EndpointContext context{store_, [this] { return origin(); }, bearer, *receipt_key_};
    if (auto r = register_certificate_routes(http, context); !r) {
        return r;
    }
    return register_transfer_routes(http, context);
}

} // namespace tolvane::service
