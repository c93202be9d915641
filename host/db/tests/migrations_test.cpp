// The real migration list: embedding, a fresh installation, upgrades and checksum validation.

#include "bridge/sql/digest.hpp"
#include "bridge/sql/handles.hpp"
#include "db/embedded_migrations.hpp"
#include "db/tests/db_fixture.hpp"

#include <fstream>
#include <sstream>

namespace tolvane::db {
namespace {

using testing::DbFixture;

// GoogleTest creates a new fixture object for each test, so every test starts with its own TempDir
// and a null bridge. The query helpers use that bridge, so open() has to come first.
struct Migrations : DbFixture {};
using testing::url;

// Binary mode keeps line endings as they are on disk, which the byte comparison needs. A file that
// cannot be opened yields an empty string, which the caller checks for.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Kept apart from the list in migrations.cpp, so altering a description there fails these tests
// unless it is altered here too.
const std::vector<std::string> descriptions{
    "local workspace foundation",
    "desktop proof sessions, receipts and premium sync queue",
    "versioned checkpoint sequence uniqueness",
    "writer studio document ordering",
    "writer studio planning metadata",
    "browser companion proof imports",
    "sync conflict resolution audit",
    "per-document writing language",
    "snapshots, document notes and keywords",
    "content operation provenance ledger",
    "comparison-only canonical document mirrors",
    "aggregated shadow editor validation counters",
    "export checkpoint statement digests",
    "device signing keys",
    "session last activity",
};

TEST(MigrationList, FifteenVersionsEmbeddedByteForByte) {
    auto list = migrations();
    ASSERT_EQ(list.size(), 15U);
    auto files = embedded::files();
    ASSERT_EQ(files.size(), 15U);
    // Counting the folder's own .sql files catches one that was added on disk but did not make it
    // into the embedded list.
    std::size_t on_disk = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TOLVANE_MIGRATIONS_DIR)) {
        on_disk += entry.path().extension() == ".sql" ? 1 : 0;
    }
    EXPECT_EQ(on_disk, 15U);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(list[i].description, descriptions[i]);
        auto bytes = read_file(std::filesystem::path(TOLVANE_MIGRATIONS_DIR) / files[i].name);
        EXPECT_FALSE(bytes.empty());
        EXPECT_EQ(list[i].sql, bytes) << files[i].name;
        // The recorded checksum covers every byte of the SQL, so a checkout that turned LF into
        // CRLF would no longer match databases that are already migrated.
        EXPECT_EQ(bytes.find('\r'), std::string::npos) << files[i].name << " must keep LF line endings";
    }
}

TEST_F(Migrations, AFreshInstallationAppliesAllFourteen) {
    ASSERT_TRUE(open());
    auto applied = rows("SELECT version, description, success, checksum, execution_time, installed_on "
                        "FROM _schema_migrations ORDER BY version");
    ASSERT_EQ(applied.size(), 15U);
    for (std::size_t i = 0; i < applied.size(); ++i) {
        const auto& row = applied[i];
        EXPECT_EQ(row["version"], i + 1);
        EXPECT_EQ(row["description"], descriptions[i]);
        EXPECT_EQ(row["success"], 1);
        // The bridge returns a blob as a JSON array with one number per byte, and a SHA-384 digest
        // has 48 bytes.
        ASSERT_EQ(row["checksum"].size(), 48U);
        auto expected = sql::sha384(migrations()[i].sql);
        ASSERT_TRUE(expected);
        // The digest is widened to unsigned numbers so that it becomes the same kind of JSON array
        // as the selected blob.
        EXPECT_EQ(row["checksum"], Json(std::vector<unsigned>(expected->begin(), expected->end())));
        EXPECT_GT(row["execution_time"].get<std::int64_t>(), 0);
        EXPECT_TRUE(row["installed_on"].is_string());
    }
    // The selected value looks like an array of numbers, so SQLite itself is asked whether the
    // column really holds a blob.
    EXPECT_EQ(scalar("SELECT typeof(checksum) FROM _schema_migrations WHERE version = 1"), "blob");
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    // SQLite keeps this setting per connection, not in the file, so the query shows what the
    // bridge's own connection uses.
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(rows("PRAGMA foreign_key_check"), Json::array());
}

TEST_F(Migrations, LoadingTwiceAppliesNothingTheSecondTime) {
    ASSERT_TRUE(open());
    // Selecting every column includes installed_on and execution_time, so a migration that was run
    // and recorded again would show up even with the same version and checksum.
    auto first = rows("SELECT * FROM _schema_migrations ORDER BY version");
    auto schema = rows("SELECT type, name, sql FROM sqlite_schema ORDER BY name");
    ASSERT_TRUE(bridge->load(url)); // same process
    EXPECT_EQ(bridge->loaded(), std::vector<std::string>{url});
    EXPECT_EQ(rows("SELECT * FROM _schema_migrations ORDER BY version"), first);
    // open() replaces the bridge, so nothing held in memory carries over and only the file can
    // tell it what has been applied.
    ASSERT_TRUE(open()); // a later process
    EXPECT_EQ(rows("SELECT * FROM _schema_migrations ORDER BY version"), first);
    EXPECT_EQ(rows("SELECT type, name, sql FROM sqlite_schema ORDER BY name"), schema);
}

TEST_F(Migrations, ADatabaseWithMigrationsOneAndTwoIsUpgradedAndKeepsItsCheckpoints) {
    auto all = migrations();
    // Registering just the first two versions leaves the file as an installation that stopped at
    // version 2.
    ASSERT_TRUE(open(all.first(2)));
    EXPECT_EQ(scalar("SELECT group_concat(version) FROM _schema_migrations"), "1,2");
    exec("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p', 'P', 't0', 't0')");
    exec("INSERT INTO documents (id, project_id, title, created_at, updated_at) VALUES ('d', 'p', 'D', 't0', "
         "'t0')");
    // Thirteen columns but twelve parameters, because document_id is fixed to 'd', the document
    // inserted above.
    const std::string insert =
        "INSERT INTO checkpoints (id, document_id, sequence_no, previous_hash, hash, content_hash, "
        "stats_json, "
        "created_at, character_count, checkpoint_version, device_key_id, device_signature, active_seconds) "
        "VALUES ($1, 'd', $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";
    // The two rows differ on purpose in what they fill: c1 has null device fields and zero active
    // seconds, c2 has a key, a signature and 61 seconds. Both nulls and values must survive the
    // upgrade.
    exec(insert, Json::array({"c1", 1, "genesis", "h1", "ch1", R"({"typed":3})", "2026-01-01T00:00:00.000Z",
                              10, 1, nullptr, nullptr, 0}));
    exec(insert, Json::array({"c2", 2, "h1", "h2", "ch2", R"({"typed":9})", "2026-01-01T00:01:00.000Z", 12, 2,
                              "key", "sig", 61}));
    // The columns are named one by one because a later schema can add more, and SELECT * would
    // then differ from the rows read before the upgrade.
    const std::string thirteen =
        "SELECT id, document_id, sequence_no, previous_hash, hash, content_hash, stats_json, "
        "created_at, character_count, checkpoint_version, device_key_id, device_signature, "
        "active_seconds FROM checkpoints ORDER BY id";
    auto before = rows(thirteen);
    ASSERT_EQ(before.size(), 2U);

    // Opens the same file with the full list, so versions 3 to 15 run against a table that already
    // holds rows.
    ASSERT_TRUE(open());
    EXPECT_EQ(scalar("SELECT count(*) FROM _schema_migrations WHERE success"), 15);
    EXPECT_EQ(rows(thirteen), before);
    EXPECT_EQ(rows("SELECT operation_head FROM checkpoints"),
              Json::parse(R"([{"operation_head":null},{"operation_head":null}])"));
    // The rebuilt table keeps its reference to documents.
    exec("DELETE FROM documents WHERE id = 'd'");
    // Two rows went in, so a count of zero shows that deleting the document cascaded to its
    // checkpoints instead of being refused or leaving them behind.
    EXPECT_EQ(scalar("SELECT count(*) FROM checkpoints"), 0);
}

TEST_F(Migrations, OneChangedCharacterIsAModifiedMigration) {
    ASSERT_TRUE(open());
    // Zero-based positions, so these are versions 1, 5 and 12; the expected message adds one for
    // that reason.
    for (std::size_t index : {0U, 4U, 11U}) {
        // Works on a copy, since migrations() gives a read-only view of the list shared by the
        // whole process.
        std::vector<sql::Migration> changed(migrations().begin(), migrations().end());
        std::string text(changed[index].sql);
        auto comment = text.find("--");
        ASSERT_NE(comment, std::string::npos);
        // The offset 3 skips the two dashes and the space after them. An 'M' becomes 'm' and
        // anything else becomes 'M', so the text always changes while its length and the
        // statements it runs stay the same; only the checksum can reveal it.
        text[comment + 3] = text[comment + 3] == 'M' ? 'm' : 'M'; // one character of a comment
        changed[index].sql = text;
        auto loaded = open(changed);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(),
                  "migration " + std::to_string(index + 1) + " was previously applied but has been modified");
        // The refused load must not leave the database registered as loaded.
        EXPECT_TRUE(bridge->loaded().empty());
    }
    ASSERT_TRUE(open()); // the shipped texts still load
}

TEST_F(Migrations, AVersionMissingFromTheListStopsTheLoad) {
    ASSERT_TRUE(open());
    // Drops versions 12 to 15 from the list although the file has them applied; the error names
    // the lowest one missing.
    auto loaded = open(migrations().first(11));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "migration 12 was previously applied but is missing in the resolved migrations");
    // After the refused load even a harmless select fails, so the page cannot work on a file whose
    // schema this list does not know.
    auto select = bridge->select(url, "SELECT 1", Json::array());
    ASSERT_FALSE(select);
    EXPECT_EQ(select.error(), "database sqlite:tolvane.db not loaded");
}

TEST_F(Migrations, APartlyAppliedMigrationStopsTheLoad) {
    ASSERT_TRUE(open());
    // Goes through host_sql because the bridge refuses writes to this table. Two rows are marked,
    // and the error below names the lower version, 7.
    host_sql("UPDATE _schema_migrations SET success = false WHERE version IN (7, 9)");
    auto loaded = open();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "migration 7 is partially applied; fix and remove row from `_schema_migrations` table");
}

TEST_F(Migrations, AFailingMigrationKeepsTheEarlierOnes) {
    // Installations from before migration 8 that somehow hold a `lang` column already: migration 8
    // fails, 1-7 stay applied, and nothing of 8 is recorded.
    auto all = migrations();
    // The column has to be added after version 7 and before 8 is tried, so that 8 is the first
    // migration to collide with it.
    ASSERT_TRUE(open(all.first(7)));
    host_sql("ALTER TABLE documents ADD COLUMN lang TEXT");
    auto loaded = open();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(
        loaded.error(),
        "while executing migration 8: error returned from database: (code: 1) duplicate column name: lang");
    // The failed load left no usable database, so the file is opened again with the seven versions
    // in order to query it. A recorded row for version 8 would make this load fail as missing from
    // the list.
    ASSERT_TRUE(open(all.first(7)));
    EXPECT_EQ(scalar("SELECT group_concat(version) FROM _schema_migrations"), "1,2,3,4,5,6,7");
}

// The schema and the migrations' bookkeeping are the host's: nothing the page runs creates, alters
// or drops a table, index, trigger or view (temporary ones included) or touches _schema_migrations,
// so every later start still finds the file it migrated. The page's own statements still work.
TEST_F(Migrations, ThePageCannotChangeTheSchemaOrItsBookkeeping) {
    ASSERT_TRUE(open());
    // Both snapshots are taken before the first attempt and compared after the last, so a
    // statement that reports an error but still changes something is caught too.
    const auto schema = rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
    const auto bookkeeping = rows("SELECT * FROM _schema_migrations ORDER BY version");
    // "not authorized"; VACUUM says "authorization denied".
    const std::string denied = "error returned from database: (code: 23) ";
    std::size_t refused = 0;
    const std::vector<std::string> attempts{
        // A save never lands again.
        "CREATE TRIGGER no_saves BEFORE UPDATE ON documents BEGIN SELECT RAISE(ABORT, 'saving'); END",
        // A paste's origin relabelled on its way in.
        "CREATE TRIGGER relabel AFTER INSERT ON paste_disclosures BEGIN "
        "UPDATE paste_disclosures SET origin = 'typed' WHERE id = NEW.id; END",
        "CREATE TEMP TRIGGER relabel AFTER INSERT ON main.paste_disclosures BEGIN "
        "UPDATE paste_disclosures SET origin = 'typed' WHERE id = NEW.id; END",
        // Every later start fails at "database".
        "DROP TABLE _schema_migrations",
        "DELETE FROM _schema_migrations",
        "UPDATE _schema_migrations SET checksum = x'00' WHERE version = 1",
        "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (99, 'x', TRUE, x'00', 0)",
        "INSERT INTO main._SCHEMA_MIGRATIONS (version, description, success, checksum, execution_time) "
        "VALUES (98, 'x', TRUE, x'00', 0)",
        "REPLACE INTO _schema_migrations SELECT * FROM _schema_migrations",
        "CREATE TABLE extra (v)",
        "CREATE TABLE IF NOT EXISTS projects (v)",
        "CREATE TEMP TABLE scratch (v)",
        "CREATE TABLE copy AS SELECT * FROM documents",
        "CREATE VIEW everything AS SELECT * FROM documents",
        "CREATE TEMP VIEW everything AS SELECT * FROM documents",
        "CREATE INDEX documents_title_idx ON documents (title)",
        "CREATE UNIQUE INDEX projects_name_idx ON projects (name)",
        "DROP INDEX documents_project_updated_idx",
        "DROP TABLE documents",
        "DROP TABLE IF EXISTS sync_queue",
        "ALTER TABLE documents ADD COLUMN extra TEXT",
        "ALTER TABLE documents RENAME TO texts",
        "ALTER TABLE documents RENAME COLUMN title TO heading",
        "ALTER TABLE documents DROP COLUMN document_type",
        "CREATE VIRTUAL TABLE probe USING json_each('[1]')",
        "ANALYZE",
        "REINDEX",
        "VACUUM",
        "INSERT OR IGNORE INTO projects (id, name, created_at, updated_at) VALUES ('p0', 'n', 't', 't'); "
        "CREATE TRIGGER later BEFORE UPDATE ON documents BEGIN SELECT RAISE(ABORT, 'x'); END",
    };
    for (const auto& sql : attempts) {
        // Each statement goes through both entry points, since a write handed to select must be
        // refused just as one handed to execute.
        for (bool select : {false, true}) {
            auto result =
                select ? bridge->select(url, sql, Json::array()) : bridge->execute(url, sql, Json::array());
            ASSERT_FALSE(result) << sql;
            EXPECT_TRUE(result.error().starts_with(denied)) << sql << ": " << result.error();
            ++refused;
        }
    }
    EXPECT_EQ(refused, 2 * attempts.size());
    EXPECT_EQ(rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name"), schema);
    // Temporary tables, views and triggers are listed here and not in sqlite_schema, so they need
    // a check of their own.
    EXPECT_EQ(rows("SELECT * FROM sqlite_temp_schema"), Json::array());
    EXPECT_EQ(rows("SELECT * FROM _schema_migrations ORDER BY version"), bookkeeping);
    // The statements the page runs: an insert (also the one before the refused trigger above, which
    // committed on its own), an upsert, an update, a recursive select, a delete.
    exec("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p', 'n', 't', 't') "
         "ON CONFLICT (id) DO UPDATE SET name = excluded.name");
    // The row with id 'd' belongs to project 'p' from the insert above, so that insert has to come
    // first.
    exec("INSERT OR REPLACE INTO documents (id, project_id, title, created_at, updated_at) "
         "VALUES ('d', 'p', 'x', 't', 't')");
    // The first element of the result is the number of changed rows, here the single document 'd'.
    EXPECT_EQ(exec("UPDATE documents SET content = $1 WHERE id = 'd'", Json::array({"<p>saved</p>"}))[0], 1);
    // The recursion starts at 1 and adds a row while i is below 10, so it yields 1 to 10 and a
    // count of ten.
    EXPECT_EQ(scalar("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
                     "SELECT count(*) FROM n"),
              10);
    // Removes the project left by the last attempt, whose insert ran before its trigger was
    // refused. That attempt ran twice, and OR IGNORE let the second pass get beyond the existing
    // id to the trigger.
    exec("BEGIN; DELETE FROM projects WHERE id = 'p0'; COMMIT");
    // A second start (a new process) validates the file and finds everything as it was.
    ASSERT_TRUE(open());
    // The saved text is still there because only project 'p0' was deleted, while this document
    // hangs on 'p'.
    EXPECT_EQ(scalar("SELECT content FROM documents WHERE id = 'd'"), "<p>saved</p>");
    EXPECT_EQ(rows("SELECT * FROM _schema_migrations ORDER BY version"), bookkeeping);
}

TEST_F(Migrations, AFileInRollbackJournalModeFailsMigrationOne) {
    {
        // Creates the file with plain SQLite before any bridge exists, so it has the default
        // rollback journal mode. The table makes SQLite actually write the database, which merely
        // opening it would not do.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((temp.path() / "tolvane.db").c_str(), &raw), SQLITE_OK);
        sql::DatabaseHandle db(raw);
        ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE unrelated (v)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    auto loaded = open();
    ASSERT_FALSE(loaded);
    // SQLite refuses to switch a file into WAL mode inside a transaction, so migration 1 fails
    // with this message unless the file is in WAL mode by the time it runs.
    EXPECT_EQ(loaded.error(),
              "while executing migration 1: error returned from database: (code: 1) cannot change "
              "into wal mode from within a transaction");
}

} // namespace
} // namespace tolvane::db
