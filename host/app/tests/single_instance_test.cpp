#include "app/single_instance.hpp"

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvane::instance {
namespace {

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / fmt_dir();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = dir / "si.sock";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    static std::string fmt_dir() { return "tolvane-si-" + std::to_string(::getpid()); }

    std::filesystem::path dir;
    std::filesystem::path path;
};

struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Handover> handovers;
    Listener::Callback callback() {
        return [this](Handover h) {
            std::lock_guard lock(mutex);
            handovers.push_back(std::move(h));
            arrived.notify_all();
        };
    }
};

TEST_F(SingleInstance, SecondLaunchHandsOverArgumentsAndWorkingDirectory) {
    Inbox inbox;
    auto first = start(path, {{}, "/"}, inbox.callback(), ::getuid());
    ASSERT_EQ(first.role, Role::first_instance) << first.diagnostic;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0U) << "socket must not be reachable by others";

    auto second = start(path, {{"tolvane://auth/callback?code=x", "--x"}, "/home/someone"}, {}, ::getuid());
    EXPECT_EQ(second.role, Role::handed_over) << second.diagnostic;
    EXPECT_EQ(second.listener, nullptr);
    std::unique_lock lock(inbox.mutex);
    ASSERT_TRUE(
        inbox.arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !inbox.handovers.empty(); }));
    EXPECT_EQ(inbox.handovers[0].args, (std::vector<std::string>{"tolvane://auth/callback?code=x", "--x"}));
    EXPECT_EQ(inbox.handovers[0].cwd, "/home/someone");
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
    ASSERT_TRUE(std::filesystem::exists(path));
    Inbox inbox;
    auto startup = start(path, {{}, "/"}, inbox.callback(), ::getuid());
    EXPECT_EQ(startup.role, Role::first_instance) << startup.diagnostic;
}

TEST_F(SingleInstance, AFileThatIsNotOurSocketIsLeftAloneAndWeRunStandalone) {
    std::ofstream(path) << "precious";
    auto startup = start(
        path, {{}, "/"}, [](Handover) {}, ::getuid());
    EXPECT_EQ(startup.role, Role::standalone);
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious");
}

TEST_F(SingleInstance, PeersOfAnotherUserAreRefusedUnread) {
    Inbox inbox;
    // The listener trusts a user id that is not ours, so our own connection counts as foreign.
    auto first = start(path, {{}, "/"}, inbox.callback(), ::getuid() + 1);
    ASSERT_EQ(first.role, Role::first_instance);
    auto second = start(path, {{"tolvane://x"}, "/"}, {}, ::getuid());
    EXPECT_EQ(second.role, Role::standalone);
    EXPECT_EQ(first.listener->refused_peers(), 1U);
    EXPECT_TRUE(inbox.handovers.empty());
}

TEST(HandoverWire, RoundTripsAndRefusesOtherShapes) {
    const Handover h{{"a", "tolvane://b?c=d", "ü"}, "/tmp"};
    auto back = decode(encode(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, h.args);
    EXPECT_EQ(back->cwd, h.cwd);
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
    ASSERT_EQ(::lstat(path->parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 077, 0U);
}

} // namespace
} // namespace tolvane::instance
