/*
 * Drives requests through a router and checks three things: which handler runs, on which thread,
 * and what answer comes back. Handlers sit in a registry under a name and a lane, and the router
 * sends each request to that lane's executor. Replies are delivered on the main loop, which has no
 * thread of its own here, so a test has to pump it until its reply arrives. Most tests share one
 * harness whose host commands only log their calls. The others build a bare registry or router to
 * control registration or lifetime.
 */
#include "bridge/executor.hpp"
#include "bridge/host_commands.hpp"
#include "bridge/router.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

namespace tolvane::ipc {
namespace {

// Records which command ran with which arguments.
class RecordingCommands final : public HostCommands {
public:
    // Has no lock: the host commands run on the single serial thread, and the tests read this only
    // once the replies are in.
    std::vector<std::string> calls;
    // The reply is the same text as the log entry, so a test can check the arguments a command
    // received from its answer alone.
    Result<Json> record(std::string text) {
        calls.push_back(text);
        return Json(std::move(text));
    }
    Result<Json> secure_store_get(const std::string& k) override { return record("get " + k); }
    Result<Json> secure_store_set(const std::string& k, const std::string& v) override {
        return record("set " + k + "=" + v);
    }
    Result<Json> secure_store_delete(const std::string& k) override { return record("delete " + k); }
    Result<Json> auth_diagnostic(const std::string& e, const std::string& d) override {
        return record("diag " + e + " " + d);
    }
    Result<Json> device_identity() override { return record("identity"); }
    Result<Json> device_sign(const std::string& h) override { return record("sign " + h); }
};

// Members are destroyed in reverse order: the router goes first, then the pools, and the registry
// and commands last, so a handler still running never outlives what it uses.
struct Harness {
    RecordingCommands commands;
    Registry registry;
    LoopExecutor main;
    ThreadPool workers{2};
    ThreadPool serial{1};
    Router router{registry, main, workers, serial};
    Harness() { register_host_commands(registry, commands); }

    // Turns the asynchronous dispatch into a plain call by pumping the main loop until the
    // callback has filled the result. The callback writes to a local by reference, so this must
    // not return before the reply has come.
    Result<Json> call(std::string op, Json args) {
        // Empty means no reply yet, which keeps that state apart from a reply that holds an error.
        std::optional<Result<Json>> out;
        router.dispatch(std::move(op), std::move(args), [&](Result<Json> r) { out = std::move(r); });
        while (!out) {
            main.run_until_idle();
            std::this_thread::yield();
        }
        return *out;
    }
};

TEST(Registry, ASecondHandlerUnderATakenNameIsRefused) {
    Registry registry;
    registry.add("probe", Lane::worker, [](const Json&) -> Result<Json> { return Json("first"); });
    EXPECT_THROW(
        registry.add("probe", Lane::main, [](const Json&) -> Result<Json> { return Json("second"); }),
        std::logic_error);
    // The refused add must leave the first entry as it was, with both its lane and its handler.
    const Entry* entry = registry.find("probe");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->lane, Lane::worker);
    EXPECT_EQ(*entry->handler(Json::object()), "first");
    RecordingCommands commands;
    register_host_commands(registry, commands);
    // Registering the host commands twice hits names already taken. The count stays at the probe
    // plus one entry per table row, 1 + 6 = 7.
    EXPECT_THROW(register_host_commands(registry, commands), std::logic_error);
    EXPECT_EQ(registry.size(), 1U + host_command_table.size());
}

TEST(HostCommandTable, NamesAndArgumentsAreComplete) {
    // Keyed by name, so the order of the table's rows does not matter, while the order of each
    // command's arguments does.
    std::map<std::string, std::vector<std::string>> table;
    for (const auto& spec : host_command_table) {
        table[std::string(spec.name)] = {spec.arguments.begin(), spec.arguments.end()};
    }
    const std::map<std::string, std::vector<std::string>> expected{
        {"secure_store_get", {"key"}},    {"secure_store_set", {"key", "value"}},
        {"secure_store_delete", {"key"}}, {"auth_diagnostic", {"event", "detail"}},
        {"device_identity", {}},          {"device_sign", {"hash"}},
    };
    EXPECT_EQ(table, expected);
}

TEST(Dispatch, ValidArgumentsReachTheCommandAndExtraMembersAreIgnored) {
    Harness h;
    EXPECT_EQ(*h.call("secure_store_set", {{"key", "k"}, {"value", "v"}, {"extra", 1}}), "set k=v");
    EXPECT_EQ(*h.call("device_identity", Json::object()), "identity");
    // Null arguments count as an empty object for a command that requires none.
    EXPECT_EQ(*h.call("device_identity", nullptr), "identity");
    // An empty string is a present value, not a missing one, hence the trailing space in the log
    // entry.
    EXPECT_EQ(*h.call("auth_diagnostic", {{"event", "e"}, {"detail", ""}}), "diag e ");
    EXPECT_EQ(h.commands.calls.size(), 4U);
}

TEST(Dispatch, BadArgumentsFailBeforeAnyCommandRuns) {
    struct Case {
        const char* op;
        Json args;
        const char* error;
    };
    // A null value is reported like an absent key, while a value of another type gets its own
    // message. An empty op is looked up like any other name, which leaves two spaces in its error.
    const std::vector<Case> cases{
        {"secure_store_get", Json::object(), "command secure_store_get missing required key key"},
        {"secure_store_get", {{"key", nullptr}}, "command secure_store_get missing required key key"},
        {"secure_store_set", {{"key", "k"}}, "command secure_store_set missing required key value"},
        {"secure_store_set",
         {{"key", "k"}, {"value", 5}},
         "invalid args `value` for command `secure_store_set`: expected a string"},
        {"device_sign",
         {{"hash", Json::array()}},
         "invalid args `hash` for command `device_sign`: expected a string"},
        {"device_sign", Json::array(), "invalid args for command device_sign: expected an object"},
        {"secure_store_list", Json::object(), "command secure_store_list not found"},
        {"", Json::object(), "command  not found"},
    };
    Harness h;
    for (const auto& c : cases) {
        auto result = h.call(c.op, c.args);
        ASSERT_FALSE(result) << c.op;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(h.commands.calls.empty());
}

TEST(Dispatch, HostCommandsRunOneAtATimeInOrderWithoutHoldingTheMainThread) {
    // A host command waiting on the keyring (an unlock prompt) must not stall the main thread;
    // the commands behind it wait their turn and are answered in order.
    Harness h;
    // Guards the flag, the counters and the thread set, which the handler shares with the test's
    // thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int running = 0;
    int most_running = 0;
    std::vector<std::string> order;
    const auto main_thread = std::this_thread::get_id();
    std::set<std::thread::id> threads;
    // Added after the router was built, which works because the router refers to the registry and
    // does not need its handlers up front.
    h.registry.add("wait", Lane::serial, [&](const Json& args) -> Result<Json> {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        most_running = std::max(most_running, ++running);
        // Waiting releases the mutex, so on a lane with more threads a second handler could get in
        // here and raise the peak to 2.
        changed.wait(lock, [&] { return released || args.value("quick", false); });
        --running;
        return Json(args.value("n", 0));
    });
    h.registry.add("window", Lane::main, [](const Json&) -> Result<Json> { return Json("drawn"); });
    std::vector<int> replies;
    for (int n = 1; n <= 3; ++n) {
        // Only n = 1 has to wait; 2 and 3 are quick. If the lane ran them side by side, they would
        // be answered before 1.
        h.router.dispatch("wait", {{"n", n}, {"quick", n > 1}},
                          [&](Result<Json> r) { replies.push_back(r ? r->get<int>() : 0); });
    }
    // The first command waits; the main thread still answers its own commands meanwhile.
    EXPECT_EQ(*h.call("window", {}), "drawn");
    EXPECT_TRUE(replies.empty());
    {
        // The flag changes under the mutex so that the waiting handler cannot test it, miss the
        // notification and then sleep on.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    // The callbacks run inside the pumping below, on this same thread, so the vector needs no
    // lock. A failed reply would show up as 0.
    while (replies.size() < 3) {
        h.main.run_until_idle();
        std::this_thread::yield();
    }
    EXPECT_EQ(replies, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(most_running, 1);
    ASSERT_EQ(threads.size(), 1U);
    EXPECT_NE(*threads.begin(), main_thread);
    // The six host commands are registered on that lane.
    for (const auto& spec : host_command_table) {
        EXPECT_EQ(h.registry.find(spec.name)->lane, Lane::serial) << spec.name;
    }
}

TEST(Dispatch, RepliesOfHandlersThatOutliveTheRouterAreDropped) {
    Registry registry;
    LoopExecutor main;
    ThreadPool workers{1};
    // Held by pointer so that the test can destroy the pool, and thereby join its thread, at a
    // chosen moment.
    auto serial = std::make_unique<ThreadPool>(1);
    std::promise<void> release;
    // A shared future can be copied, so the handler keeps its own copy instead of a reference.
    auto released = release.get_future().share();
    registry.add("slow", Lane::serial, [released](const Json&) -> Result<Json> {
        released.wait();
        return Json(true);
    });
    bool replied = false;
    {
        // The router dies at the end of this block while the handler is still held back by the
        // promise, so the answer can only come afterwards.
        Router router(registry, main, workers, *serial);
        router.dispatch("slow", {}, [&](Result<Json>) { replied = true; });
    }
    release.set_value();
    serial.reset(); // waits for the handler to finish
    // Runs whatever the handler's end may have posted; a reply that was not dropped would set the
    // flag here.
    main.run_until_idle();
    EXPECT_FALSE(replied);
}

TEST(Dispatch, WorkerHandlersReplyOnTheMainExecutorAndExceptionsBecomeErrors) {
    Harness h;
    const auto main_thread = std::this_thread::get_id();
    // Written on the worker and read only after the reply has arrived, so it needs no lock.
    std::thread::id handler_thread;
    h.registry.add("probe", Lane::worker, [&](const Json&) -> Result<Json> {
        handler_thread = std::this_thread::get_id();
        return Json(true);
    });
    h.registry.add("throws", Lane::worker,
                   [](const Json&) -> Result<Json> { throw std::runtime_error("boom"); });
    std::thread::id reply_thread;
    std::optional<Result<Json>> out;
    h.router.dispatch("probe", {}, [&](Result<Json> r) {
        reply_thread = std::this_thread::get_id();
        out = std::move(r);
    });
    while (!out) {
        h.main.run_until_idle();
    }
    EXPECT_NE(handler_thread, main_thread);
    EXPECT_EQ(reply_thread, main_thread);
    auto thrown = h.call("throws", {});
    ASSERT_FALSE(thrown);
    // The exception's text reaches the caller behind a fixed prefix, and the worker pool carries
    // on.
    EXPECT_EQ(thrown.error(), "internal error: boom");
}

// A quick handler answers inside dispatch only while nothing is unanswered; one that declines or
// throws leaves the request to its lane's handler.
TEST(Dispatch, QuickHandlersAnswerAtOnceOnlyWhileNothingIsUnanswered) {
    Harness h;
    // Logs which handler ran and with what, in order. It is written from both the test's thread
    // and a worker, but each request is waited for before the next one is asked.
    std::vector<std::string> ran;
    h.registry.add(
        "quick", Lane::worker,
        [&](const Json& args) -> Result<Json> {
            ran.push_back("lane " + args.get<std::string>());
            return Json("lane");
        },
        [&](const Json& args) -> std::optional<Result<Json>> {
            const auto how = args.get<std::string>();
            ran.push_back("quick " + how);
            if (how == "throw") {
                throw std::runtime_error("boom");
            }
            // An empty optional declines the request, which then goes to the handler on the worker
            // lane.
            return how == "decline" ? std::nullopt : std::optional<Result<Json>>(Json("quick"));
        });
    h.registry.add("slow", Lane::worker, [](const Json&) -> Result<Json> { return Json(true); });
    // Whether the reply came inside dispatch, and the reply.
    auto ask = [&](const char* how) {
        std::optional<Result<Json>> out;
        h.router.dispatch("quick", Json(how), [&](Result<Json> r) { out = std::move(r); });
        // Read before the loop is pumped, so it is true only if the callback already ran inside
        // dispatch.
        const bool at_once = out.has_value();
        while (!out) {
            h.main.run_until_idle();
            std::this_thread::yield();
        }
        return std::pair{at_once, *out};
    };
    EXPECT_EQ(ask("answer"), std::pair(true, Result<Json>(Json("quick"))));
    EXPECT_EQ(ask("decline"), std::pair(false, Result<Json>(Json("lane"))));
    EXPECT_EQ(ask("throw"), std::pair(false, Result<Json>(Json("lane"))));
    std::optional<Result<Json>> slow;
    h.router.dispatch("slow", {}, [&](Result<Json> r) { slow = std::move(r); });
    // The slow request counts as unanswered even if its worker is done, because its reply can be
    // delivered only by pumping the main loop, and nothing has pumped it since.
    EXPECT_EQ(ask("answer"), std::pair(false, Result<Json>(Json("lane")))) << "a request was unanswered";
    while (!slow) {
        h.main.run_until_idle();
    }
    EXPECT_EQ(ask("answer"), std::pair(true, Result<Json>(Json("quick"))));
    // The sixth entry, "lane answer", has no "quick answer" before it: with a request outstanding
    // the quick handler is not even tried.
    const std::vector<std::string> expected{"quick answer", "quick decline", "lane decline", "quick throw",
                                            "lane throw",   "lane answer",   "quick answer"};
    EXPECT_EQ(ran, expected);
}

// A request still in its JSON text (a long one joined from parts) is parsed on its lane, runs
// there only if its op is the one read from its start, and keeps its place among the requests
// of its lane.
TEST(Dispatch, ARequestInItsTextIsParsedOnItsLaneAndKeepsItsOrder) {
    Harness h;
    const auto main_thread = std::this_thread::get_id();
    std::vector<std::string> ran;
    // Set inside the handler, so it holds the thread that ran the write command.
    std::thread::id parsed_on;
    h.registry.add("write", Lane::serial, [&](const Json& args) -> Result<Json> {
        parsed_on = std::this_thread::get_id();
        ran.push_back(args.at("text").get<std::string>());
        return Json(args.at("text").get<std::string>().size());
    });
    h.registry.add("echo", Lane::main, [](const Json& args) -> Result<Json> { return args; });
    // 1 << 20 is 1,048,576 characters, enough to make parsing slow compared with the small request
    // sent right behind it.
    const std::string big(1 << 20, 'x');
    std::vector<std::optional<Result<Json>>> out(6);
    // Makes a callback for one slot; the index is copied because the callback outlives this call,
    // while the vector outlives the callbacks.
    auto into = [&](std::size_t i) { return [&out, i](Result<Json> r) { out[i] = std::move(r); }; };
    h.router.dispatch_text("write", Json({{"op", "write"}, {"args", {{"text", big}}}}).dump(), into(0));
    // Already parsed and on the same lane, so it would overtake the big request if that one were
    // queued only after its parsing.
    h.router.dispatch("write", Json({{"text", "after"}}), into(1));
    // The whole text says another op, or is not JSON at all: nothing runs.
    h.router.dispatch_text("write", R"({"op":"echo","args":{"text":"x"}})", into(2));
    h.router.dispatch_text("write", R"({"op":"write","args":{"text":)", into(3));
    // An op that runs on the main thread, and an unknown one, are parsed here.
    h.router.dispatch_text("echo", R"({"op":"echo","args":{"a":1}})", into(4));
    h.router.dispatch_text("nope", R"({"op":"nope"})", into(5));
    while (std::any_of(out.begin(), out.end(), [](const auto& r) { return !r.has_value(); })) {
        h.main.run_until_idle();
        std::this_thread::yield();
    }
    ASSERT_TRUE(*out[0]);
    // The handler answers with the length it saw, which shows that the text arrived whole.
    EXPECT_EQ(**out[0], Json(big.size()));
    EXPECT_NE(parsed_on, main_thread);
    // Just the two valid writes ran; the mismatched and the truncated request left no trace.
    EXPECT_EQ(ran, (std::vector<std::string>{big, "after"}));
    ASSERT_FALSE(*out[2]);
    EXPECT_EQ(out[2]->error(), "malformed message: the request is not the one announced");
    ASSERT_FALSE(*out[3]);
    EXPECT_TRUE(out[3]->error().starts_with("malformed message"));
    ASSERT_TRUE(*out[4]);
    EXPECT_EQ(**out[4], Json({{"a", 1}}));
    ASSERT_FALSE(*out[5]);
}

} // namespace
} // namespace tolvane::ipc
