// The executable as a developer or run.sh starts it: flags, seed file, --add-user, SIGTERM.
#include "secrets.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tolvane::service {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor and closes it at the end of the scope. A copy would close the same number
// twice, so `spawn` fills it through a reference.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Starts the service with `args`, feeding `input` on standard input; returns its pid and a pipe
// carrying its standard output.
pid_t spawn(const std::vector<std::string>& args, const std::string& input, Fd& out) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads one pipe as standard input and writes the other as standard output. It must
    // also close the parent's ends: holding the write end of its own input would keep it from ever
    // seeing end of file.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> argv_text{TOLVANE_SERVICE_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into `argv_text`, which must not change or go away before the spawn
    // call.
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (!input.empty()) {
        (void)!::write(to_child[1], input.data(), input.size());
    }
    ::close(to_child[1]);
    // Handed over before `rc` is looked at, so the descriptor is closed by its owner even when the
    // start failed.
    out.fd = from_child[0];
    return rc == 0 ? pid : -1;
}

// Reads byte by byte so nothing after the newline is taken from the pipe. At end of file it
// returns what it has, possibly an empty string.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// A process killed by a signal gives -1, so an expected 0 after SIGTERM shows that the service
// handled the signal and left normally.
int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServiceCli, SeedsAddsAccountsServesOnAPickedPortAndStopsOnSigterm) {
    const auto dir = fs::temp_directory_path() / ("tolvane-service-cli-" + random_token(8));
    fs::create_directories(dir);
    const auto store = (dir / "service.db").string();
    const auto seed = (dir / "seed.json").string();
    std::ofstream(seed) << R"({"users":[{"email":"seeded@example.test","password":"seeded password"}]})";

    {
        // This run and the server below share one store file, so the account added here has to
        // outlive its process.
        Fd out;
        const auto pid =
            spawn({"--store", store, "--add-user", "added@example.test"}, "added password\n", out);
        ASSERT_GT(pid, 0);
        EXPECT_NE(read_line(out.fd).find("created added@example.test"), std::string::npos);
        EXPECT_EQ(wait_exit(pid), 0);
    }
    {
        Fd out;
        const auto pid = spawn({"--store", store, "--add-user", "short@example.test"}, "short\n", out);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_exit(pid), 1);
    }
    {
        Fd out;
        const auto pid = spawn({"--port", "nope"}, "", out);
        ASSERT_GT(pid, 0);
        // Exit code 2 marks bad arguments, as opposed to 1 for the refused password above.
        EXPECT_EQ(wait_exit(pid), 2);
    }

    Fd out;
    const auto pid =
        spawn({"--port", "0", "--store", store, "--seed", seed, "--log", (dir / "log").string()}, "", out);
    ASSERT_GT(pid, 0);
    // Blocks until the service announces itself, which also serves as the wait for start-up. Port
    // 0 lets the system pick, so the real number is parsed from this line.
    const auto line = read_line(out.fd);
    const std::string prefix = "tolvane-service listening on http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    httplib::Client client("127.0.0.1", std::stoi(line.substr(prefix.size())));
    auto config = client.Get("/api/desktop/config");
    ASSERT_TRUE(config);
    const auto key = nlohmann::json::parse(config->body)["supabase_anon_key"].get<std::string>();
    // One account comes from the seed file, the other from the earlier --add-user process.
    for (const auto& [email, password] : {std::pair{"seeded@example.test", "seeded password"},
                                          std::pair{"added@example.test", "added password"}}) {
        auto r =
            client.Post("/auth/v1/token?grant_type=password", {{"apikey", key}},
                        nlohmann::json{{"email", email}, {"password", password}}.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << email;
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    fs::remove_all(dir);
}

} // namespace
} // namespace tolvane::service
