// tolvane-service: the local stand-in of the web and authentication services, on 127.0.0.1.
#include "api.hpp"
#include "server.hpp"

#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// The defaults named here are plain text, not read from Options, so a changed default must be
// changed here too.
constexpr const char* usage = R"(usage: tolvane-service [options]
  --port N              listen on 127.0.0.1:N (0, the default, picks a free port)
  --store FILE          the SQLite store (default tolvane-service.db)
  --log FILE            append the request log there (default standard error)
  --seed FILE           create the accounts of a JSON file {"users":[{"email":…,"password":…}]}
  --add-user EMAIL      create one account, reading its password from standard input, and exit
  --token-lifetime S    access token lifetime in seconds (default 3600)
  --sync-page-bytes N   about how many bytes of changes one sync answer carries (default 4194304)
  --public-origin URL   the origin the app uses to reach the service (default http://127.0.0.1:PORT)
  --release-version V   the version /api/desktop/releases announces (default 0.6.8)
  --request-deadline S  seconds a whole request (line, headers, body) may take to arrive (default 30)
  --connections-per-address N
                        connections of one client address served at a time (default 8)
  --login-throttle-base-ms MS
                        the first sign-in delay after repeated wrong passwords (default 1000)
  --admin               enable the fault switches under /__admin/ (tests only)
  --make-transfer FILE  store the companion proof of FILE as the browser companion does (encrypted,
                        for one hour), print its handoff link tolvane://proof/import?… and exit
)";

// Prints the message and hands back the exit status, so main can return the call directly. Status
// 2 marks a command line that cannot be used; the failures after parsing pass 1.
int fail_with(const std::string& message, int status = 2) {
    std::cerr << "tolvane-service: " << message << "\n";
    return status;
}

} // namespace

// Parses the options, creates the service, then either does one job and exits (--make-transfer,
// --add-user) or seeds the store, binds and serves until a signal arrives.
int main(int argc, char** argv) {
    using tolvane::service::Options;
    Options options;
    std::string log_path, seed_path, add_user, transfer_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current one and moves `i` past it, so the loop does not
        // read a value as an option. At the end of the list it gives nothing and leaves `i` alone.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        try {
            if (arg == "--admin") {
                options.admin = true;
                continue;
            }
            if (arg == "--help" || arg == "-h") {
                std::cout << usage;
                return 0;
            }
            // Options without a value have to be handled above this line. From here on an argument
            // is taken for granted, so even an unknown option in last place is reported as needing
            // a value.
            v = value();
            if (!v) {
                return fail_with(arg + " needs a value\n" + usage);
            }
            if (arg == "--port") {
                options.port = std::stoi(*v);
            } else if (arg == "--store") {
                options.store_path = *v;
            } else if (arg == "--log") {
                log_path = *v;
            } else if (arg == "--seed") {
                seed_path = *v;
            } else if (arg == "--add-user") {
                add_user = *v;
            } else if (arg == "--token-lifetime") {
                options.access_token_lifetime = std::stoll(*v);
            } else if (arg == "--sync-page-bytes") {
                const auto bytes = std::stoll(*v);
                // Checked before the cast, since a negative number would turn into a huge unsigned
                // page size.
                if (bytes <= 0) {
                    return fail_with("--sync-page-bytes must be positive");
                }
                options.sync_page_bytes = static_cast<std::size_t>(bytes);
            } else if (arg == "--public-origin") {
                options.public_origin = *v;
            } else if (arg == "--make-transfer") {
                transfer_path = *v;
            } else if (arg == "--request-deadline") {
                options.request_deadline = std::stoi(*v);
            } else if (arg == "--connections-per-address") {
                options.connections_per_address = std::stoi(*v);
            } else if (arg == "--login-throttle-base-ms") {
                options.login_throttle_base_ms = std::stoll(*v);
            } else if (arg == "--release-version") {
                options.release_version = *v;
            } else {
                return fail_with("unknown option " + arg + "\n" + usage);
            }
        } catch (const std::exception&) {
            return fail_with("bad value for " + arg);
        }
    }
    // Port 0 passes because it asks for a free port.
    if (options.port < 0 || options.port > 65535 || options.access_token_lifetime <= 0 ||
        options.login_throttle_base_ms <= 0 || options.request_deadline <= 0 ||
        options.connections_per_address <= 0) {
        return fail_with("port must be 0-65535; lifetime, deadline, connections and delay positive");
    }

    // The log function holds the stream and its mutex by shared pointer: neither can be copied,
    // and both must live as long as any copy of the function.
    auto log_file = std::make_shared<std::ofstream>();
    if (!log_path.empty()) {
        log_file->open(log_path, std::ios::app);
        if (!*log_file) {
            return fail_with("cannot open the log " + log_path, 1);
        }
    }
    auto log_lock = std::make_shared<std::mutex>();
    options.log = [log_file, log_lock](const std::string& line) {
        // Requests are logged from several worker threads; the lock keeps their lines from mixing.
        std::lock_guard guard(*log_lock);
        auto& out = log_file->is_open() ? static_cast<std::ostream&>(*log_file) : std::cerr;
        out << line << "\n" << std::flush;
    };

    // Signals are taken by one waiting thread, so stopping the server never runs in a handler.
    sigset_t signals;
    // The signals must be blocked before any thread starts, because new threads inherit the mask.
    // A thread without it could take SIGTERM with the default action, which ends the process at
    // once.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto service = tolvane::service::Service::create(std::move(options));
    if (!service) {
        return fail_with(service.error(), 1);
    }
    if (!transfer_path.empty()) {
        std::ifstream in(transfer_path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened leaves the stream failed without eof, and that is the
        // case caught here.
        if (!in && !in.eof()) {
            return fail_with("cannot read " + transfer_path, 1);
        }
        // The parse only checks the syntax; the transfer is made from the text exactly as read.
        if (nlohmann::json::parse(text, nullptr, false).is_discarded()) {
            return fail_with(transfer_path + " is not JSON", 1);
        }
        const auto link = tolvane::service::create_companion_transfer((*service)->store(), "", text);
        return link ? (std::cout << *link << "\n", 0) : fail_with(link.error(), 1);
    }
    if (!add_user.empty()) {
        std::string password;
        std::getline(std::cin, password);
        const auto user = (*service)->add_user(add_user, password);
        return user ? (std::cout << "created " << user->email << " (" << user->id << ")\n", 0)
                    : fail_with(user.error(), 1);
    }
    if (!seed_path.empty()) {
        std::ifstream in(seed_path);
        const auto seed = nlohmann::json::parse(in, nullptr, false);
        // A missing or unreadable seed file also ends here, since parsing it gives a discarded
        // value, which is not an object.
        if (!seed.is_object() || !seed.contains("users") || !seed["users"].is_array()) {
            return fail_with("the seed file must be {\"users\":[{\"email\":…,\"password\":…}]}", 1);
        }
        for (const auto& u : seed["users"]) {
            // An entry that is not an object becomes an empty e-mail, which add_user refuses as
            // invalid_email.
            const auto email = u.is_object() ? u.value("email", std::string()) : std::string();
            const auto password = u.is_object() ? u.value("password", std::string()) : std::string();
            const auto user = (*service)->add_user(email, password);
            // An account that already exists is no failure, so the same seed file can be given at
            // every start.
            if (!user && user.error() != "email_exists") {
                return fail_with(fmt::format("seed account {}: {}", email, user.error()), 1);
            }
        }
    }
    const auto port = (*service)->bind();
    if (!port) {
        return fail_with(port.error(), 1);
    }
    // Printed after bind, when the real port is known even if 0 was asked for; endl flushes, so a
    // program reading the output through a pipe sees the line at once.
    std::cout << "tolvane-service listening on http://127.0.0.1:" << *port << std::endl;

    std::thread waiter([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        (*service)->stop();
    });
    (*service)->serve();
    // serve() can also end on its own (a listen error); wake the waiter so it can be joined.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // The waiter uses `signals` and `service` by reference, so it must end before main's locals
    // go. Destroying a thread that was not joined would also terminate the process.
    waiter.join();
    return 0;
}
