/*
 * Checks how a connection url becomes a file in the data folder. A table of urls goes straight
 * through database_file_name, which either returns the bare file name or refuses with a fixed
 * text. The tests after it go through SqlBridge::load and look at the disk: what a good name
 * creates, that a refused one leaves no trace, and how symbolic links are treated. A link in place
 * of the database file is refused, while a link on the way to the data folder is accepted.
 */
#include "bridge/sql/connection_string.hpp"
#include "bridge/sql/tests/temp_dir.hpp"
#include "bridge/sql_bridge.hpp"

#include <gtest/gtest.h>

namespace tolvane::sql {
namespace {

struct Case {
    std::string url;
    std::string expected; // file name, or the full error text when `ok` is false
    bool ok;
};

constexpr const char* separators = "the database must be a plain file name inside the data folder (no path "
                                   "separators)";
constexpr const char* dots =
    "the database must be a plain file name inside the data folder (not '.' or '..')";
constexpr const char* uri = "in-memory and URI-style database names are not supported";
constexpr const char* journal = "the name of an SQLite journal file cannot be opened as a database";

// Builds the error for a url that has the sqlite scheme but an unacceptable name: the url is
// repeated in full and a reason follows. Without the scheme there is no reason part, so those rows
// spell out their text.
std::string refused(const std::string& url, const std::string& reason) {
    return "invalid connection url: " + url + ": " + reason;
}

TEST(ConnectionString, RuleTable) {
    // Only the exact names "." and ".." are refused, so "..db" and ".hidden.db" pass. The scheme
    // must match in lower case and without a leading space, whereas journal suffixes are caught in
    // either case, as "-SHM" shows. Backslashes count as separators on every platform. The length
    // limit lies between the rows with 255 and 256 bytes. The url with an embedded NUL is built
    // with its length, 7 for "sqlite:" plus 6 for the name, because a string made from the bare
    // literal would end at the NUL.
    const std::vector<Case> cases{
        {"sqlite:tolvane.db", "tolvane.db", true},
        {"sqlite:other.sqlite3", "other.sqlite3", true},
        {"sqlite:with space.db", "with space.db", true},
        {"sqlite:.hidden.db", ".hidden.db", true},
        {"sqlite:..db", "..db", true},
        {"sqlite:caffè.db", "caffè.db", true},
        {"sqlite:" + std::string(255, 'a'), std::string(255, 'a'), true},
        // Not the sqlite scheme: the exact text the UI expects.
        {"postgres://localhost/db", "invalid connection url: postgres://localhost/db", false},
        {"tolvane.db", "invalid connection url: tolvane.db", false},
        {"", "invalid connection url: ", false},
        {"SQLITE:tolvane.db", "invalid connection url: SQLITE:tolvane.db", false},
        {"sqlite3:tolvane.db", "invalid connection url: sqlite3:tolvane.db", false},
        {" sqlite:tolvane.db", "invalid connection url:  sqlite:tolvane.db", false},
        // The sqlite scheme with a name that could leave the data folder, or is not a plain file.
        {"sqlite:", refused("sqlite:", "the database file name is empty"), false},
        {"sqlite:/etc/passwd", refused("sqlite:/etc/passwd", separators), false},
        {"sqlite:///tmp/x.db", refused("sqlite:///tmp/x.db", separators), false},
        {"sqlite://tolvane.db", refused("sqlite://tolvane.db", separators), false},
        {"sqlite:../tolvane.db", refused("sqlite:../tolvane.db", separators), false},
        {"sqlite:sub/tolvane.db", refused("sqlite:sub/tolvane.db", separators), false},
        {"sqlite:..\\x.db", refused("sqlite:..\\x.db", separators), false},
        {"sqlite:C:\\x.db", refused("sqlite:C:\\x.db", separators), false},
        {"sqlite:..", refused("sqlite:..", dots), false},
        {"sqlite:.", refused("sqlite:.", dots), false},
        {"sqlite::memory:", refused("sqlite::memory:", uri), false},
        {"sqlite:file:x.db", refused("sqlite:file:x.db", uri), false},
        {"sqlite:x.db?mode=ro", refused("sqlite:x.db?mode=ro", uri), false},
        {"sqlite:x.db#frag", refused("sqlite:x.db#frag", uri), false},
        {"sqlite:tolvane.db-wal", refused("sqlite:tolvane.db-wal", journal), false},
        {"sqlite:tolvane.db-SHM", refused("sqlite:tolvane.db-SHM", journal), false},
        {"sqlite:tolvane.db-journal", refused("sqlite:tolvane.db-journal", journal), false},
        {std::string("sqlite:x\0y.db", 13),
         refused(std::string("sqlite:x\0y.db", 13), "the database file name contains a control character"),
         false},
        {"sqlite:x\ny.db", refused("sqlite:x\ny.db", "the database file name contains a control character"),
         false},
        {"sqlite:" + std::string(256, 'a'),
         refused("sqlite:" + std::string(256, 'a'), "the database file name is longer than 255 bytes"),
         false},
    };
    for (const auto& c : cases) {
        auto result = database_file_name(c.url);
        if (c.ok) {
            ASSERT_TRUE(result) << c.url << ": " << result.error();
            EXPECT_EQ(*result, c.expected) << c.url;
        } else {
            ASSERT_FALSE(result) << c.url;
            EXPECT_EQ(result.error(), c.expected) << c.url;
        }
    }
}

TEST(ConnectionString, LoadPlacesTheFileInTheDataFolderAndCreatesIt) {
    testing::TempDir temp;
    // Neither level exists yet, so load has to create the whole path before SQLite can create the
    // file.
    auto data = temp.path() / "nested" / "data";
    SqlBridge bridge(data);
    auto loaded = bridge.load("sqlite:tolvane.db");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, "sqlite:tolvane.db");
    EXPECT_TRUE(std::filesystem::is_regular_file(data / "tolvane.db"));
    auto perms = std::filesystem::status(data).permissions();
    // The mask keeps the permission bits of owner, group and others, and the result must be
    // exactly 0700: the folder is open to its owner and to nobody else.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST(ConnectionString, RefusedNamesCreateNothing) {
    testing::TempDir temp;
    auto data = temp.path() / "data";
    SqlBridge bridge(data);
    // Resolved against the data folder, the first name would land in the temporary folder right
    // beside it, which is where the check below looks for it.
    for (const char* url : {"sqlite:../escape.db", "sqlite:/tmp/escape.db", "sqlite::memory:", "sqlite:"}) {
        auto loaded = bridge.load(url);
        ASSERT_FALSE(loaded) << url;
        // The reason differs from url to url and is covered by the table above, so only the common
        // start is compared.
        EXPECT_TRUE(loaded.error().starts_with(std::string("invalid connection url: ") + url))
            << loaded.error();
    }
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "escape.db"));
    // Not even the data folder was made: the name is checked before anything on disk is touched.
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_TRUE(bridge.loaded().empty());
}

TEST(ConnectionString, ASymbolicLinkInPlaceOfTheFileIsNotFollowed) {
    testing::TempDir temp;
    auto data = temp.path() / "data";
    std::filesystem::create_directories(data);
    {
        // Creates a genuine database as the link's target, so the load below cannot fail because
        // of a missing or damaged file, only because of the link.
        SqlBridge outside(temp.path());
        ASSERT_TRUE(outside.load("sqlite:outside.db"));
    }
    std::filesystem::create_symlink(temp.path() / "outside.db", data / "link.db");
    SqlBridge bridge(data);
    auto loaded = bridge.load("sqlite:link.db");
    ASSERT_FALSE(loaded);
    // The refusal comes from opening the database and not from the url check, since "link.db" is a
    // valid name. The code number is left open.
    EXPECT_TRUE(loaded.error().starts_with("error returned from database: (code: ")) << loaded.error();
}

TEST(ConnectionString, ADataFolderReachedThroughALinkStillWorks) {
    testing::TempDir temp;
    std::filesystem::create_directories(temp.path() / "real");
    // Here the link is the data folder itself and not the file inside it, so the rule of the
    // previous test must not apply.
    std::filesystem::create_directory_symlink(temp.path() / "real", temp.path() / "alias");
    SqlBridge bridge(temp.path() / "alias");
    auto loaded = bridge.load("sqlite:tolvane.db");
    ASSERT_TRUE(loaded) << loaded.error();
    // Looking through the real path shows that the file was created behind the link and that the
    // link was not replaced by a new folder.
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "real" / "tolvane.db"));
}

} // namespace
} // namespace tolvane::sql
