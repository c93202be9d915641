/*
 * Checks that launches sharing one socket path and data folder settle into one running instance,
 * and that later launches hand it their arguments. Every launch runs inside the test process:
 * start() returns a Startup whose role tells how the launch ended, along with the listener and
 * data lock it holds. Keeping these two alive plays a running instance, and resetting them plays
 * its exit. Work meant for the main thread arrives only while a test iterates the default main
 * context itself. The last tests cover the main loop executor, the handover encoding and the
 * socket's folder.
 */
#include "app/main_thread.hpp"
#include "app/single_instance.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tolvane::instance {
namespace {

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart; a folder left by an
        // earlier process with the same id is removed first.
        dir = std::filesystem::temp_directory_path() / fmt_dir();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = dir / "si.sock";
        // The "data" folder is not created here, so a test that expects a lock also needs start()
        // to cope with its absence.
        lock_file = dir / "data" / "instance.lock";
        app::mark_main_thread();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    static std::string fmt_dir() { return "tolvane-si-" + std::to_string(::getpid()); }

    // The defaults describe an ordinary launch by the current user; the refusal test overrides the
    // user id for one launch and shortens the patience for the other.
    [[nodiscard]] Rendezvous at(uid_t uid = ::getuid(),
                                std::chrono::milliseconds patience = std::chrono::seconds(5)) const {
        return {path, lock_file, uid, patience};
    }

    std::filesystem::path dir;
    std::filesystem::path path;
    std::filesystem::path lock_file;
};

// Runs the default main context (the main loop's) until `done` or five seconds have passed.
template <typename Done>
bool iterate_until(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) {
        // Non-blocking, because a blocking iteration with no event due could sleep past the
        // deadline.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked once more, so a condition met by the last iteration still counts when time has run
    // out.
    return done();
}

// Collects handovers under a mutex, since the callback may run on another thread than the test.
// The callback keeps a pointer to this object, so tests declare the inbox before the Startup that
// holds the listener, which is then destroyed first.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Handover> handovers;
    Listener::Callback callback() {
        return [this](Handover h) {
            std::lock_guard lock(mutex);
            handovers.push_back(std::move(h));
            arrived.notify_all();
            return true;
        };
    }
};

TEST_F(SingleInstance, SecondLaunchHandsOverArgumentsAndWorkingDirectory) {
    Inbox inbox;
    auto first = start(at(), {{}, "/"}, inbox.callback());
    ASSERT_EQ(first.role, Role::first_instance) << first.diagnostic;
    EXPECT_TRUE(first.data_lock);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masks the group and other permission bits: 0700 gives 0, while 0755 would give 055 and fail.
    EXPECT_EQ(st.st_mode & 077, 0U) << "socket must not be reachable by others";

    // No callback is passed, because this launch is expected to end as a client and never listen.
    auto second = start(at(), {{"tolvane://auth/callback?code=x", "--x"}, "/home/someone"}, {});
    EXPECT_EQ(second.role, Role::handed_over) << second.diagnostic;
    EXPECT_EQ(second.listener, nullptr);
    std::unique_lock lock(inbox.mutex);
    ASSERT_TRUE(
        inbox.arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !inbox.handovers.empty(); }));
    EXPECT_EQ(inbox.handovers[0].args, (std::vector<std::string>{"tolvane://auth/callback?code=x", "--x"}));
    EXPECT_EQ(inbox.handovers[0].cwd, "/home/someone");
    // Released before the listener goes, so a callback still running is not left waiting for this
    // mutex during teardown.
    lock.unlock();

    first.listener.reset();
    EXPECT_FALSE(std::filesystem::exists(path)) << "the first instance removes its socket on exit";
}

TEST_F(SingleInstance, StaleSocketFromACrashIsReplaced) {
    {
        // Bind and close without unlinking, as a crashed instance leaves it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // Confirms the setup: closing a bound Unix socket leaves its file behind, and that leftover is
    // what start() must cope with.
    ASSERT_TRUE(std::filesystem::exists(path));
    Inbox inbox;
    auto startup = start(at(), {{}, "/"}, inbox.callback());
    EXPECT_EQ(startup.role, Role::first_instance) << startup.diagnostic;
}

TEST_F(SingleInstance, AFileThatIsNotOurSocketIsLeftAloneAndWeRunStandalone) {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before start() looks at the path.
    std::ofstream(path) << "precious";
    auto startup = start(at(), {{}, "/"}, [](Handover) { return true; });
    EXPECT_EQ(startup.role, Role::standalone);
    EXPECT_TRUE(startup.data_lock) << "standalone still owns the data folder";
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious");
}

TEST_F(SingleInstance, PeersOfAnotherUserAreRefusedUnread) {
    Inbox inbox;
    // The listener trusts a user id that is not ours, so our own connection counts as foreign.
    auto first = start(at(::getuid() + 1), {{}, "/"}, inbox.callback());
    ASSERT_EQ(first.role, Role::first_instance);
    // Our launch gets no answer and the data folder stays taken: it must not run at all.
    auto second = start(at(::getuid(), std::chrono::milliseconds(300)), {{"tolvane://x"}, "/"}, {});
    // Both launches share one process, so this result needs a lock that conflicts between separate
    // opens of the file, as flock does; fcntl record locks would not conflict here.
    EXPECT_EQ(second.role, Role::busy);
    EXPECT_FALSE(second.data_lock);
    // A lower bound, as a launch may connect more than once within its 300 ms.
    EXPECT_GE(first.listener->refused_peers(), 1U);
    EXPECT_TRUE(inbox.handovers.empty());
}

TEST_F(SingleInstance, SimultaneousLaunchesOnOneDataFolderMakeOneInstance) {
    // Launches racing past a stale socket used to remove each other's fresh socket, leaving two
    // instances on one database.
    constexpr int launches = 6;
    for (int round = 0; round < 50; ++round) {
        // bind() fails on a path that already exists, so whatever the previous round left is
        // cleared before the stale socket is made.
        std::filesystem::remove(path);
        {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, path.c_str());
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(fd);
        }
        Inbox inbox;
        // Sized up front so each thread writes its own element without a lock. Being local to the
        // round, it also releases the winner's listener and data lock before the next round
        // starts.
        std::vector<Startup> results(launches);
        {
            std::atomic<bool> go{false};
            std::vector<std::jthread> threads;
            for (int i = 0; i < launches; ++i) {
                // The index is captured by value; by reference, the threads would read the loop
                // variable while it changes.
                threads.emplace_back([&, i] {
                    // Spinning on the flag makes the launches start as close together as possible,
                    // instead of staggered by thread creation.
                    while (!go.load()) {
                    }
                    results[i] =
                        start(at(), {{"tolvane://launch/" + std::to_string(i)}, "/"}, inbox.callback());
                });
            }
            // The scope ends right after this, and the jthread destructors join, so all results
            // are complete before they are counted.
            go = true;
        }
        int first = 0;
        int handed = 0;
        for (const auto& r : results) {
            first += r.role == Role::first_instance ? 1 : 0;
            handed += r.role == Role::handed_over ? 1 : 0;
        }
        // With six launches, one must be the first instance and the other five must have handed
        // over; a standalone or busy result breaks the second count.
        EXPECT_EQ(first, 1) << "round " << round;
        EXPECT_EQ(handed, launches - 1) << "round " << round;
        std::lock_guard guard(inbox.mutex);
        // Checked without waiting, so it relies on a launch reporting its handover only after the
        // callback has stored it.
        EXPECT_EQ(inbox.handovers.size(), static_cast<std::size_t>(launches - 1));
    }
}

TEST_F(SingleInstance, HandOversWaitForTheRunningAppAndCloseReleasesTheInstance) {
    HandoverInbox inbox(std::chrono::seconds(5));
    auto first = start(at(), {{}, "/"}, [&](Handover h) { return inbox.offer(std::move(h)); });
    ASSERT_EQ(first.role, Role::first_instance) << first.diagnostic;

    // A launch while the first instance is still starting: it is acknowledged only once the
    // application runs and has the link, on the main thread.
    std::optional<Startup> early;
    std::jthread launch([&] { early = start(at(), {{"tolvane://auth/callback?code=x"}, "/"}, {}); });
    // Gives the launch time to reach the inbox before it opens, so the early case is the one
    // exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 20; ++i) {
        g_main_context_iteration(nullptr, FALSE); // the loop may run before the app exists
    }
    std::vector<std::string> delivered;
    std::thread::id delivered_on;
    inbox.open([&](const Handover& h) {
        delivered = h.args;
        delivered_on = std::this_thread::get_id();
    });
    // Delivery happens inside these iterations on this thread, so the two captured variables need
    // no lock.
    ASSERT_TRUE(iterate_until([&] { return !delivered.empty(); }));
    launch.join();
    ASSERT_TRUE(early);
    EXPECT_EQ(early->role, Role::handed_over);
    EXPECT_EQ(delivered, std::vector<std::string>{"tolvane://auth/callback?code=x"});
    EXPECT_EQ(delivered_on, std::this_thread::get_id());

    // Closing: the inbox refuses and the socket goes at once, but the data folder stays taken
    // until the closing instance has finished; a launch meanwhile waits and then takes over.
    inbox.close();
    first.listener.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    std::optional<Startup> late;
    // Atomic because it is read while the relaunch thread is still running; the Startup itself is
    // read only after the join.
    std::atomic<bool> late_done{false};
    std::jthread relaunch([&] {
        late = start(at(), {{"tolvane://auth/callback?code=y"}, "/"}, [](Handover) { return true; });
        late_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(late_done.load()) << "took over while the closing instance still owned the data folder";
    // Replacing the descriptor with an empty one gives up the data folder. The relaunch has waited
    // about 300 ms of its default five seconds by now, so it can still take over.
    first.data_lock = UniqueFd();
    relaunch.join();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->role, Role::first_instance) << late->diagnostic;
    EXPECT_TRUE(late->data_lock);
}

TEST(MainLoopExecutor, RunsOnTheMainLoopOnlyAndDropsLeftoversThere) {
    app::mark_main_thread();
    // Records which thread destroys it. Copying is disabled so there is a single destruction to
    // record, and the task holds it through a shared_ptr because std::function requires copyable
    // callables.
    struct Witness {
        explicit Witness(std::thread::id* where) : released_on(where) {}
        Witness(const Witness&) = delete;
        Witness& operator=(const Witness&) = delete;
        ~Witness() { *released_on = std::this_thread::get_id(); }
        std::thread::id* released_on;
    };
    std::thread::id ran_on;
    std::thread::id released_on;
    {
        app::MainLoopExecutor executor;
        // Posted from a worker before any loop runs: nothing owns the main context, and the
        // task must still not run on the posting thread.
        std::thread([&] { executor.post([&] { ran_on = std::this_thread::get_id(); }); }).join();
        // A default-constructed id names no thread, so equality here means the task has not run.
        EXPECT_EQ(ran_on, std::thread::id());
        ASSERT_TRUE(iterate_until([&] { return ran_on != std::thread::id(); }));
        EXPECT_EQ(ran_on, std::this_thread::get_id());

        // The task body does nothing; only the release of its capture matters. The context is not
        // iterated again, so the task is still queued when the executor is destroyed.
        std::thread([&] { executor.post([w = std::make_shared<Witness>(&released_on)] {}); }).join();
        EXPECT_EQ(released_on, std::thread::id());
    } // destroyed on the main thread with the task still queued
    EXPECT_EQ(released_on, std::this_thread::get_id());
}

TEST(HandoverWire, RoundTripsAndRefusesOtherShapes) {
    const Handover h{{"a", "tolvane://b?c=d", "ü"}, "/tmp"};
    auto back = decode(encode(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, h.args);
    EXPECT_EQ(back->cwd, h.cwd);
    // Covers empty text, a wrong top-level type, a non-string argument, each member missing in
    // turn, and text that is not JSON.
    for (const char* bad :
         {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}", "nope"}) {
        EXPECT_FALSE(decode(bad)) << bad;
    }
}

TEST(SocketPath, LivesInAPrivateFolder) {
    auto path = socket_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "com_tolvane_desktop_si.sock");
    struct stat st {};
    // lstat() examines the entry itself, so a symbolic link in the folder's place fails the
    // directory check even if it points to a directory.
    ASSERT_EQ(::lstat(path->parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 077, 0U);
}

} // namespace
} // namespace tolvane::instance
