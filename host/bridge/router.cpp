/*
 * Takes a named request from the main thread to its handler and brings the result back to the main
 * executor. dispatch looks up the op, tries the quick handler, and otherwise posts the work to the
 * main, worker or serial executor; dispatch_text accepts unparsed text and leaves the parsing to
 * the worker or serial lane. Results from those lanes return through the shared Delivery, whose
 * mutex guards the main pointer.
 */
#include "bridge/router.hpp"

#include "bridge/message.hpp"

#include <fmt/format.h>

namespace tolvane::ipc {

Result<Json> invoke_guarded(const Handler& handler, const Json& args) {
    try {
        return handler(args);
    } catch (const std::exception& e) {
        return fail(fmt::format("internal error: {}", e.what()));
    } catch (...) {
        return fail("internal error");
    }
}

void Router::Delivery::post(Task task) {
    // The lock is held across the post, so the destructor cannot clear `main` between the check
    // and the use.
    std::lock_guard lock(mutex);
    if (main != nullptr) {
        main->post(std::move(task));
    }
}

Router::Router(const Registry& registry, Executor& main, Executor& workers, Executor& serial)
    : registry_(registry), main_(main), workers_(workers), serial_(serial),
      delivery_(std::make_shared<Delivery>()) {
    delivery_->main = &main_;
}

Router::~Router() noexcept {
    // Waits for a post in progress; a result that arrives later finds null and is dropped.
    std::lock_guard lock(delivery_->mutex);
    delivery_->main = nullptr;
}

void Router::dispatch(std::string op, Json args, Reply reply) {
    const Entry* entry = registry_.find(op);
    // With one worker request still pending the count is 1, so even a command with a quick handler
    // goes through its lane.
    if (entry != nullptr && entry->quick && delivery_->unanswered == 0) {
        std::optional<Result<Json>> answer;
        try {
            answer = entry->quick(args);
        } catch (...) {
            answer.reset(); // the lane's handler runs it and reports what goes wrong
        }
        if (answer) {
            reply(std::move(*answer));
            return;
        }
    }
    reply = counted(std::move(reply));
    if (entry == nullptr) {
        main_.post(
            [reply = std::move(reply), op = std::move(op)] { reply(fail(unknown_command_error(op))); });
        return;
    }
    if (entry->lane == Lane::main) {
        // Posted rather than run inline so a burst of requests cannot reorder these commands
        // against replies already queued.
        main_.post([entry, args = std::move(args), reply = std::move(reply)] {
            reply(invoke_guarded(entry->handler, args));
        });
        return;
    }
    run_on_lane(
        *entry, [entry, args = std::move(args)] { return invoke_guarded(entry->handler, args); },
        std::move(reply));
}

Reply Router::counted(Reply reply) {
    ++delivery_->unanswered;
    return [delivery = delivery_, reply = std::move(reply)](Result<Json> result) {
        // Lowered before the reply runs, so a reply that dispatches again no longer counts its own
        // request as pending.
        --delivery->unanswered;
        reply(std::move(result));
    };
}

void Router::run_on_lane(const Entry& entry, std::function<Result<Json>()> run, Reply reply) {
    Executor& lane = entry.lane == Lane::serial ? serial_ : workers_;
    // Captures the shared delivery and not `this`, because the task may finish after the router is
    // destroyed.
    lane.post([delivery = delivery_, run = std::move(run), reply = std::move(reply)]() mutable {
        // Called without a guard here, so both callers wrap the handler in invoke_guarded.
        auto result = run();
        delivery->post(
            [reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
    });
}

namespace {

// The request in `text`, if its op is the one announced.
Result<Request> parse_announced(std::string_view text, std::string_view op) {
    auto request = parse_request(text);
    // A text that fails to parse skips this test and keeps the parser's own error.
    if (request && request->op != op) {
        return fail("malformed message: the request is not the one announced");
    }
    return request;
}

} // namespace

void Router::dispatch_text(std::string op, std::string text, Reply reply) {
    const Entry* entry = registry_.find(op);
    if (entry == nullptr || entry->lane == Lane::main) {
        // Parsed here: an unknown op is answered as `dispatch` answers it, a main-thread command
        // runs here anyway.
        auto request = parse_announced(text, op);
        if (!request) {
            main_.post([reply = std::move(reply), error = request.error()] { reply(fail(error)); });
            return;
        }
        // Not counted here, since dispatch looks the op up again and does the counting.
        dispatch(std::move(request->op), std::move(request->args), std::move(reply));
        return;
    }
    run_on_lane(
        *entry,
        [entry, op = std::move(op), text = std::move(text)] {
            // Parsing a long text can fail as a handler can (out of memory): guarded the same way.
            return invoke_guarded(
                [&](const Json&) -> Result<Json> {
                    auto request = parse_announced(text, op);
                    if (!request) {
                        return fail(request.error());
                    }
                    return entry->handler(request->args);
                },
                Json());
        },
        counted(std::move(reply)));
}

} // namespace tolvane::ipc
