#pragma once

#include "bridge/executor.hpp"
#include "bridge/registry.hpp"

#include <memory>
#include <mutex>

namespace tolvane::ipc {

using Reply = std::function<void(Result<Json>)>;

// Runs a named request on its lane and delivers the reply on the main executor. Handlers never
// throw across this edge: an escaping exception becomes an error reply.
//
// Lanes: `main` handlers run on the main executor; `worker` handlers on the worker pool, several
// at once; `serial` handlers on the serial executor, which must run one task at a time in the
// order posted (one thread), so they are answered one at a time and in order without the main
// thread ever waiting for them.
class Router {
public:
    Router(const Registry& registry, Executor& main, Executor& workers, Executor& serial);
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;
    // Replies of handlers still running on other threads are dropped from here on: the main
    // executor may be gone before they finish.
    ~Router() noexcept;

    // Call from the main thread. `reply` is invoked at most once, on the main executor (exactly
    // once while the router lives), or at once inside this call when the entry's quick handler
    // answers: that is tried only while every earlier request has been answered, so whatever
    // an earlier request wrote is done and no earlier reply is still to come.
    void dispatch(std::string op, Json args, Reply reply);
    // The same for a request still in its JSON text whose op was read from its start
    // (leading_op): the text is parsed in the handler's lane, so a long request does not hold
    // this thread, and what runs is what the whole text says only if its op is `op`. Requests
    // keep their order: it is placed in its lane now, like any other.
    void dispatch_text(std::string op, std::string text, Reply reply);

private:
    // The reply, counting the request as unanswered until it is delivered.
    Reply counted(Reply reply);
    // Runs `run` on the entry's lane (serial or workers) and delivers its result to `reply` on
    // the main executor.
    void run_on_lane(const Entry& entry, std::function<Result<Json>()> run, Reply reply);

    // Shared with the tasks on other threads, so that a task finishing after the router was
    // destroyed finds out instead of posting to an executor that no longer exists.
    struct Delivery {
        std::mutex mutex;
        Executor* main = nullptr; // null once the router is gone
        void post(Task task);
        std::size_t unanswered = 0; // requests dispatched and not yet answered (main thread only)
    };

    const Registry& registry_;
    Executor& main_;
    Executor& workers_;
    Executor& serial_;
    std::shared_ptr<Delivery> delivery_;
};

// Calls a handler, turning an escaping exception into an error result.
Result<Json> invoke_guarded(const Handler& handler, const Json& args);

} // namespace tolvane::ipc
