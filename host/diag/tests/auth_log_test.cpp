/*
 * Drives the log through real files in a per-test temporary folder and checks the written bytes,
 * permissions and rotation. The fixture supplies the place and the time through callbacks, so
 * neither the environment nor the system clock affects a result. Most tests prepare the folder,
 * call append and then read back auth.log and auth.previous.log. Refused calls are checked for
 * what they leave untouched as well as for their error code.
 */
#include "diag/auth_log.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::diag {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::int64_t fixed_seconds = 1767225600;

std::string error_of(const Result<void>& result) {
    return result ? "ok" : result.error();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The log's callbacks read base and now at the time of each append, not when the fixture is built.
// That is why SetUp can fill in base afterwards and a test can move the clock by assigning now.
struct AuthLogTest : ::testing::Test {
    fs::path base;
    // The extra 999 ms show that the time stamp is cut to whole seconds: rounding would write
    // 1767225601.
    system_clock::time_point now =
        system_clock::time_point{std::chrono::seconds(fixed_seconds)} + std::chrono::milliseconds(999);
    AuthLog log{[this] { return log_place(base.c_str(), nullptr, nullptr); }, [this] { return now; }};

    void SetUp() override {
        // The process id and test name keep parallel tests apart. Only the path is made here; the
        // folders are left for append to create.
        base = fs::temp_directory_path() /
               fmt::format("tolvane-diag-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
               "AppData" / "Local";
        // Two levels above base is the folder of this test, so the cleanup takes in files that
        // tests place beside base. Clearing it first removes what an aborted run may have left.
        fs::remove_all(base.parent_path().parent_path());
    }
    void TearDown() override { fs::remove_all(base.parent_path().parent_path()); }

    fs::path dir() const { return base / "Tolvane" / "logs"; }
    fs::path current() const { return dir() / "auth.log"; }
    fs::path previous() const { return dir() / "auth.previous.log"; }
};

TEST_F(AuthLogTest, WritesOneLinePerCallWithDetailLineBreaksAsSpaces) {
    ASSERT_EQ(error_of(log.append("oauth_config_error", "first line\nsecond line")), "ok");
    ASSERT_EQ(error_of(log.append("sync-run", "a\r\nb\tc")), "ok");
    ASSERT_EQ(error_of(log.append("empty_detail", "")), "ok");
    // CR and LF are replaced one by one, so "\r\n" becomes two spaces, while the tab in the detail
    // stays. An empty detail still keeps the tab in front of it.
    EXPECT_EQ(read_file(current()), fmt::format("{0}\toauth_config_error\tfirst line second line\n"
                                                "{0}\tsync-run\ta  b\tc\n"
                                                "{0}\tempty_detail\t\n",
                                                fixed_seconds));
}

TEST_F(AuthLogTest, CreatesTheDirectoriesAndFileWithUmaskedModes) {
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early. With 022, folders get 0777 less 022 = 0755 and the file 0666
    // less 022 = 0644.
    const mode_t old_mask = ::umask(022);
    const auto result = log.append("e", "d");
    ::umask(old_mask);
    ASSERT_EQ(error_of(result), "ok");
    EXPECT_EQ(fs::status(dir()).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(base / "Tolvane").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(current()).permissions(), fs::perms(0644));
}

TEST_F(AuthLogTest, ArgumentRules) {
    std::string euros;
    for (int i = 0; i < 100; ++i) {
        euros += "\xe2\x82\xac"; // 100 characters, 300 bytes
    }
    struct Case {
        std::string event;
        std::string detail;
        bool accepted;
    };
    // The limits are tested on both sides: 64 and 65 characters of event, 240 and 241 bytes of
    // detail. The euro text would pass a limit counted in characters, 100, but is refused for its
    // 300 bytes.
    const std::vector<Case> cases{
        {std::string(64, 'e'), "", true},
        {"A-z_0-9", std::string(240, 'd'), true},
        {"", "d", false},
        {std::string(65, 'e'), "d", false},
        {"has space", "d", false},
        {"has.dot", "d", false},
        {"caf\xc3\xa9", "d", false},
        {"e", std::string(241, 'd'), false},
        {"e", euros, false},
    };
    for (const auto& c : cases) {
        const std::string expected = c.accepted ? "ok" : "invalid_auth_diagnostic";
        EXPECT_EQ(error_of(log.append(c.event, c.detail)), expected)
            << "event of " << c.event.size() << " bytes, detail of " << c.detail.size();
    }
    std::string written = read_file(current());
    // One line for each of the two accepted cases; the refused ones must have added nothing.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2);
}

TEST_F(AuthLogTest, RefusedCallsTouchNothing) {
    EXPECT_EQ(error_of(log.append("bad event", "d")), "invalid_auth_diagnostic");
    AuthLog nowhere([] { return log_place(nullptr, nullptr, nullptr); }, [this] { return now; });
    EXPECT_EQ(error_of(nowhere.append("e", "d")), "local_app_data_unavailable");
    // None of the three values is usable: the empty LOCALAPPDATA is skipped, and the XDG and HOME
    // paths are relative.
    AuthLog relative([] { return log_place("", "state", "home"); }, [this] { return now; });
    EXPECT_EQ(error_of(relative.append("e", "d")), "local_app_data_unavailable");
    EXPECT_FALSE(fs::exists(base));
}

TEST(AuthLogPlace, LocalAppDataElseTheXdgStateFolder) {
    struct Case {
        const char* name;
        const char* localappdata;
        const char* xdg_state_home;
        const char* home;
        std::optional<std::string> dir;
        std::string state_home;
    };
    // Only LOCALAPPDATA may be relative; the other two must be absolute. state_home stays empty
    // when LOCALAPPDATA is used, which tells append that there is no XDG folder to create with
    // private permissions.
    const std::vector<Case> cases{
        {"LOCALAPPDATA", "/w/AppData/Local", "/s", "/h", "/w/AppData/Local/Tolvane/logs", ""},
        {"relative LOCALAPPDATA kept", "AppData", "/s", "/h", "AppData/Tolvane/logs", ""},
        {"empty LOCALAPPDATA", "", "/s", "/h", "/s/com.tolvane.desktop/logs", "/s"},
        {"XDG_STATE_HOME", nullptr, "/s", "/h", "/s/com.tolvane.desktop/logs", "/s"},
        {"relative XDG_STATE_HOME", nullptr, "state", "/h", "/h/.local/state/com.tolvane.desktop/logs",
         "/h/.local/state"},
        {"HOME", nullptr, nullptr, "/h", "/h/.local/state/com.tolvane.desktop/logs", "/h/.local/state"},
        {"relative HOME", nullptr, "", "h", std::nullopt, ""},
        {"nothing", nullptr, nullptr, nullptr, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto place = log_place(c.localappdata, c.xdg_state_home, c.home);
        // Stops on a mismatch, so c.dir can be dereferenced below whenever a place was returned.
        ASSERT_EQ(place.has_value(), c.dir.has_value()) << c.name;
        if (place) {
            EXPECT_EQ(place->dir, fs::path(*c.dir)) << c.name;
            EXPECT_EQ(place->state_home, fs::path(c.state_home)) << c.name;
        }
    }
}

TEST_F(AuthLogTest, AMissingXdgStateFolderIsCreatedForThisUserAlone) {
    // Lies inside this test's folder, so TearDown removes it too. Its parent does not exist yet
    // either, and append has to create that first.
    const fs::path state = base.parent_path() / "state";
    AuthLog xdg([&] { return log_place(nullptr, state.c_str(), nullptr); }, [this] { return now; });
    const mode_t old_mask = ::umask(022);
    const auto result = xdg.append("e", "d");
    ::umask(old_mask);
    ASSERT_EQ(error_of(result), "ok");
    // Only the state folder itself is private; the folders below it follow the umask and get 0755.
    EXPECT_EQ(fs::status(state).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(state / "com.tolvane.desktop" / "logs").permissions(), fs::perms(0755));
    EXPECT_EQ(read_file(state / "com.tolvane.desktop" / "logs" / "auth.log"),
              fmt::format("{}\te\td\n", fixed_seconds));
}

TEST_F(AuthLogTest, RotatesOnceTheLogReachesTheThreshold) {
    fs::create_directories(dir());
    // One byte short of the threshold. The size is checked before the write, so the 27-byte record
    // is still appended and the file ends at 262170 bytes, past the limit.
    std::ofstream(current(), std::ios::binary) << std::string(rotation_threshold - 1, 'x');
    std::ofstream(previous(), std::ios::binary) << "older generation";

    ASSERT_EQ(error_of(log.append("below", "threshold")), "ok"); // 262143 bytes: appended, no rotation
    EXPECT_EQ(read_file(previous()), "older generation");
    const auto full_size = fs::file_size(current());
    EXPECT_GT(full_size, rotation_threshold);

    ASSERT_EQ(error_of(log.append("after", "rotation")), "ok");
    // The whole oversized file has moved, replacing the "older generation" text, and the new
    // record starts a fresh auth.log.
    EXPECT_EQ(fs::file_size(previous()), full_size);
    EXPECT_EQ(read_file(current()), fmt::format("{}\tafter\trotation\n", fixed_seconds));
}

TEST_F(AuthLogTest, RotatesAtExactlyTheThreshold) {
    fs::create_directories(dir());
    // Pins the comparison as "at least": a file of exactly 262144 bytes is already moved before
    // the record is written.
    std::ofstream(current(), std::ios::binary) << std::string(rotation_threshold, 'x');
    ASSERT_EQ(error_of(log.append("e", "d")), "ok");
    EXPECT_EQ(fs::file_size(previous()), rotation_threshold);
    EXPECT_EQ(read_file(current()), fmt::format("{}\te\td\n", fixed_seconds));
}

TEST_F(AuthLogTest, FileSystemFailures) {
    // The base is a file, so the log directory cannot exist.
    fs::create_directories(base.parent_path());
    std::ofstream(base) << "not a directory";
    EXPECT_EQ(error_of(log.append("e", "d")), "auth_log_unavailable");
    fs::remove(base);

    // auth.previous.log is a non-empty directory: it cannot be deleted or replaced by the rename.
    fs::create_directories(previous() / "blocker");
    std::ofstream(current(), std::ios::binary) << std::string(rotation_threshold, 'x');
    // The rename fails, and append gives up before it opens the log, so the full file keeps its
    // size instead of growing without rotation.
    EXPECT_EQ(error_of(log.append("e", "d")), "auth_log_unavailable");
    EXPECT_EQ(fs::file_size(current()), rotation_threshold);
}

TEST_F(AuthLogTest, ClockBeforeTheEpochWritesNothing) {
    now = system_clock::time_point{} - std::chrono::seconds(1);
    EXPECT_EQ(error_of(log.append("e", "d")), "auth_log_unavailable");
    // Only the file is checked, because the folders are created before the clock is read and do
    // exist by now.
    EXPECT_FALSE(fs::exists(current()));
}

TEST_F(AuthLogTest, DoesNotFollowALinkPlantedAtTheLogPath) {
    fs::create_directories(dir());
    const fs::path elsewhere = base.parent_path() / "elsewhere.txt";
    std::ofstream(elsewhere) << "untouched";
    fs::create_symlink(elsewhere, current());
    // The size check looks at the link itself, which is far below the threshold, so no rotation
    // moves it away. The call fails when the log is opened, and the link's target keeps its text.
    EXPECT_EQ(error_of(log.append("e", "d")), "auth_log_unavailable");
    EXPECT_EQ(read_file(elsewhere), "untouched");
}

} // namespace
} // namespace tolvane::diag
