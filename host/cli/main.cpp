// tolvane-bridge: the host's command dispatcher and SQL bridge over standard input and output,
// one JSON object per line each way. Used by UI tests, benchmarks and scripted checks.

#include "bridge/executor.hpp"
#include "bridge/message.hpp"
#include "bridge/parts.hpp"
#include "bridge/router.hpp"
#include "common/config.hpp"
#include "common/paths.hpp"
#include "services/services.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* usage =
    "usage: tolvane-bridge [--data-dir DIR] [--credential-store secret-service|memory]\n";

struct Options {
    std::filesystem::path data_dir;
    tolvane::CredentialStoreKind store = tolvane::CredentialStoreKind::secret_service;
};

// Reads the options from left to right, so a repeated option overrides the earlier one. The first
// bad option ends the parsing with an error.
tolvane::Result<Options> parse_options(int argc, char** argv) {
    Options options{tolvane::default_data_dir()};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument as the option's value and advances the loop index past it, so
        // the loop does not read the value as an option. With nothing left, as in a final
        // "--data-dir", it returns an error.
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
            // Made absolute right away, so a later change of the working directory cannot alter
            // its meaning.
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

// Reads standard input line by line without ever holding more than the transport's limit: a
// longer line is reported as soon as it crosses the limit, and its rest is read and dropped.
class LineReader {
public:
    // A line may also be empty; the end is reported separately, so callers can skip blank lines
    // without stopping.
    enum class Kind { line, too_long, end };

    explicit LineReader(std::size_t limit) : limit_(limit), chunk_(64U * 1024U) {}

    // Collects one line from as many chunks as it spans. The newline is consumed but not stored,
    // and a carriage return before it is kept.
    Kind next(std::string& line) {
        line.clear();
        for (;;) {
            if (position_ == filled_ && !fill()) {
                // The input ended inside a line that was already reported, so there is nothing
                // more to say about it.
                if (skipping_) {
                    skipping_ = false;
                    return Kind::end;
                }
                // A last line without a newline still counts as a line.
                return line.empty() ? Kind::end : Kind::line;
            }
            const char* begin = chunk_.data() + position_;
            const auto available = filled_ - position_;
            const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', available));
            const std::size_t take =
                newline != nullptr ? static_cast<std::size_t>(newline - begin) : available;
            // Steps over the newline too, so the next call starts at the following line.
            position_ += take + (newline != nullptr ? 1 : 0);
            if (skipping_) {
                // The rest of the long line is thrown away chunk by chunk until its newline turns
                // up; the text after that newline is read normally.
                skipping_ = newline == nullptr;
                continue;
            }
            // Checked before appending, so the buffer never grows past the limit. A line of
            // exactly the limit passes.
            if (line.size() + take > limit_) {
                line.clear();
                // Gives the memory back, since clearing alone would keep up to the full limit
                // allocated.
                line.shrink_to_fit();
                // If the newline is already in this chunk, the line is over and nothing remains to
                // be skipped.
                skipping_ = newline == nullptr;
                return Kind::too_long;
            }
            line.append(begin, take);
            if (newline != nullptr) {
                return Kind::line;
            }
        }
    }

private:
    // Refills the chunk once all of it is used. A read error counts as the end of input, and a
    // read interrupted by a signal is repeated.
    bool fill() {
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, chunk_.data(), chunk_.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            position_ = 0;
            filled_ = n > 0 ? static_cast<std::size_t>(n) : 0;
            return n > 0;
        }
    }

    std::size_t limit_;
    std::vector<char> chunk_;
    // The unread bytes of the chunk lie from here up to the filled mark; when the two are equal,
    // the chunk is used up.
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    bool skipping_ = false; // inside a line that was already reported as too long
};

// Flushes after each line, because output to a pipe is otherwise held back in a buffer while the
// other side waits for its reply. Called only from the main loop, so lines do not mix.
void write_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        // Errors go to standard error, as standard output carries only replies once the bridge
        // runs.
        std::fputs(fmt::format("tolvane-bridge: {}\n{}", options.error(), usage).c_str(), stderr);
        return 2;
    }

    auto services = tolvane::make_host_services(
        {options->data_dir, options->store, tolvane::network_config_from_environment().service_origin});
    tolvane::ipc::LoopExecutor main_loop;
    tolvane::ipc::ThreadPool workers(10);
    tolvane::ipc::RequestParts parts;
    // Declared after the loop, the pool and the services, so it is destroyed before the lanes it
    // sends work to.
    tolvane::ipc::Router router(services->registry, main_loop, workers, *services->serial_lane);

    // Main-thread state: requests in flight and whether input has ended.
    std::size_t in_flight = 0;
    bool input_ended = false;
    // Stops the loop only when both conditions hold, so requests still running at the end of input
    // get their replies. It is called wherever either condition may have become true.
    auto maybe_finish = [&] {
        if (input_ended && in_flight == 0) {
            main_loop.stop();
        }
    };

    // Reading blocks, so it has its own thread, which only splits the input into lines. Parsing,
    // joining and replying happen in tasks on the main loop, so their state needs no locks.
    std::jthread reader([&] {
        LineReader input(tolvane::ipc::max_message_bytes);
        std::string line;
        for (;;) {
            const auto kind = input.next(line);
            if (kind == LineReader::Kind::end) {
                break;
            }
            if (kind == LineReader::Kind::too_long) {
                // The id is unknown because the line was dropped unparsed, so the reply carries
                // null.
                main_loop.post([] {
                    write_line(tolvane::ipc::reply_line(
                        nullptr, tolvane::Result<tolvane::Json>(std::unexpected(fmt::format(
                                     "message too large: more than {} bytes (limit {})",
                                     tolvane::ipc::max_message_bytes, tolvane::ipc::max_message_bytes)))));
                });
                continue;
            }
            if (line.empty() || line == "\r") {
                continue;
            }
            main_loop.post([&, line = std::move(line)] {
                // Stays null unless the parser finds an id, so a reply can be written even for
                // text that is not JSON.
                std::string id = "null";
                auto request = tolvane::ipc::parse_request(line, nullptr, &id);
                if (request && tolvane::ipc::RequestParts::is_part(request->op)) {
                    // A long request in parts, as the page sends it to the app (bridge/parts.hpp).
                    auto joined = parts.join(*request);
                    // A stored part is acknowledged with a null result and does not count as a
                    // request in flight.
                    if (joined && !joined->has_value()) {
                        write_line(tolvane::ipc::reply_line_with_id(id, tolvane::Json()));
                        return;
                    }
                    // From here on, a joined request and a failed join are handled just like a
                    // message that came in one piece.
                    request = joined ? tolvane::Result<tolvane::ipc::Request>(std::move(**joined))
                                     : std::unexpected(joined.error());
                }
                if (!request) {
                    write_line(tolvane::ipc::reply_line_with_id(
                        id, tolvane::Result<tolvane::Json>(std::unexpected(request.error()))));
                    return;
                }
                // Counted before dispatching, because the reply may come inside the call and lower
                // the count at once.
                ++in_flight;
                router.dispatch(std::move(request->op), std::move(request->args),
                                [&, id = std::move(request->id_text)](tolvane::Result<tolvane::Json> result) {
                                    write_line(tolvane::ipc::reply_line_with_id(id, result));
                                    --in_flight;
                                    maybe_finish();
                                });
            });
            line = {};
        }
        // Posted after the last line, so the lines queued before it are counted before the end is
        // noted. With nothing in flight it stops the loop itself.
        main_loop.post([&] {
            input_ended = true;
            maybe_finish();
        });
    });

    main_loop.run();
    return 0;
}
