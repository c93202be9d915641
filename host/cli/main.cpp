// tolvane-bridge: the host's command dispatcher and SQL bridge over standard input and output,
// one JSON object per line each way. Used by UI tests, benchmarks and scripted checks.

#include "bridge/executor.hpp"
#include "bridge/message.hpp"
#include "bridge/router.hpp"
#include "common/config.hpp"
#include "common/paths.hpp"
#include "services/services.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr const char* usage =
    "usage: tolvane-bridge [--data-dir DIR] [--credential-store secret-service|memory]\n";

struct Options {
    std::filesystem::path data_dir;
    tolvane::CredentialStoreKind store = tolvane::CredentialStoreKind::secret_service;
};

tolvane::Result<Options> parse_options(int argc, char** argv) {
    Options options{tolvane::default_data_dir()};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> tolvane::Result<std::string_view> {
            if (i + 1 >= argc) {
                return tolvane::fail(fmt::format("{} needs a value", arg));
            }
            return std::string_view(argv[++i]);
        };
        if (arg == "--data-dir") {
            auto v = value();
            if (!v) {
                return tolvane::fail(v.error());
            }
            options.data_dir = std::filesystem::absolute(*v);
        } else if (arg == "--credential-store") {
            auto v = value();
            if (!v) {
                return tolvane::fail(v.error());
            }
            if (*v == "memory") {
                options.store = tolvane::CredentialStoreKind::memory;
            } else if (*v == "secret-service") {
                options.store = tolvane::CredentialStoreKind::secret_service;
            } else {
                return tolvane::fail(fmt::format("unknown credential store: {}", *v));
            }
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::fputs(fmt::format("tolvane-bridge {}\n", tolvane::product_version).c_str(), stdout);
            std::exit(0);
        } else {
            return tolvane::fail(fmt::format("unknown option: {}", arg));
        }
    }
    return options;
}

void write_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(fmt::format("tolvane-bridge: {}\n{}", options.error(), usage).c_str(), stderr);
        return 2;
    }
    std::ios::sync_with_stdio(false);

    auto services = tolvane::make_host_services({options->data_dir, options->store});
    tolvane::ipc::LoopExecutor main_loop;
    tolvane::ipc::ThreadPool workers(10);
    tolvane::ipc::Router router(services->registry, main_loop, workers);

    // Main-thread state: requests in flight and whether input has ended.
    std::size_t in_flight = 0;
    bool input_ended = false;
    auto maybe_finish = [&] {
        if (input_ended && in_flight == 0) {
            main_loop.stop();
        }
    };

    std::jthread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty() || line == "\r") {
                continue;
            }
            main_loop.post([&, line = std::move(line)] {
                tolvane::Json id;
                auto request = tolvane::ipc::parse_request(line, &id);
                if (!request) {
                    write_line(tolvane::ipc::reply_line(
                        id, tolvane::Result<tolvane::Json>(std::unexpected(request.error()))));
                    return;
                }
                ++in_flight;
                router.dispatch(std::move(request->op), std::move(request->args),
                                [&, id = std::move(request->id)](tolvane::Result<tolvane::Json> result) {
                                    write_line(tolvane::ipc::reply_line(id, result));
                                    --in_flight;
                                    maybe_finish();
                                });
            });
            line = {};
        }
        main_loop.post([&] {
            input_ended = true;
            maybe_finish();
        });
    });

    main_loop.run();
    return 0;
}
