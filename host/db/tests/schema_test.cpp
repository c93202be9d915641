// The schema after all thirteen migrations: column order, constraints, indexes and cascades.

#include "db/tests/db_fixture.hpp"

namespace tolvane::db {
namespace {

using Strings = std::vector<std::string>;

// Gives the tests a freshly opened database and one shared set of rows. The structural tests read
// only the schema, while the constraint and cascade tests call populate() first and then break a
// rule or delete a parent row, judging the result by error text or by remaining row counts.
struct Schema : testing::DbFixture {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs statements against
    // a database that did not open.
    void SetUp() override { ASSERT_TRUE(open()); }

    // One project with a folder tree, a document with every dependent record, and a card.
    void populate() {
        // Each statement binds this one value as $1, and repeating $1 in a statement reuses the
        // same binding, so created_at and updated_at come out equal.
        const std::string t = "2026-01-31T09:15:00.000Z";
        // Parents go in before the rows that reference them, because foreign keys are enforced.
        // Project 'p' owns the whole tree; 'q' is there to show that deleting 'p' leaves its
        // neighbour alone.
        exec("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p', 'Novel', $1, $1)", {t});
        exec("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('q', 'Other', $1, $1)", {t});
        // 'g' sits inside 'f', so deleting 'f' has to work through two levels before it reaches
        // document 'd'.
        exec("INSERT INTO folders (id, project_id, parent_id, name, created_at, updated_at) "
             "VALUES ('f', 'p', NULL, 'Part', $1, $1), ('g', 'p', 'f', 'Chapter', $1, $1)",
             {t});
        // 'd' carries the dependent records. 'e' names only its keys, title and times, so its
        // other columns show the schema's defaults.
        exec("INSERT INTO documents (id, project_id, folder_id, title, created_at, updated_at) "
             "VALUES ('d', 'p', 'g', 'One', $1, $1), ('e', 'q', NULL, 'Elsewhere', $1, $1)",
             {t});
        exec("INSERT INTO cards (id, project_id, card_type, title, created_at, updated_at) "
             "VALUES ('c', 'p', 'character', 'Ada', $1, $1)",
             {t});
        // The uniqueness test relies on this exact triple: document 'd', version 2, sequence 1.
        exec("INSERT INTO checkpoints (id, document_id, sequence_no, previous_hash, hash, content_hash, "
             "stats_json, "
             "created_at, checkpoint_version) VALUES ('k1', 'd', 1, 'genesis', 'h1', 'c1', '{}', $1, 2)",
             {t});
        exec("INSERT INTO local_sessions (id, document_id, started_at) VALUES ('s', 'd', $1)", {t});
        // A disclosure references both the session and the document, so deleting either one must
        // remove it. The content operation below is tied to both in the same way.
        exec("INSERT INTO paste_disclosures (id, session_id, document_id, character_count, payload_hash, "
             "created_at) "
             "VALUES ('pd', 's', 'd', 5, 'ph', $1)",
             {t});
        exec("INSERT INTO certificate_receipts (id, document_id, idempotency_key, certificate_id, "
             "public_slug, "
             "verify_url, receipt_json, created_at) VALUES ('r', 'd', 'ik', 'cid', 'slug', 'https://v', "
             "'{}', $1)",
             {t});
        exec(
            "INSERT INTO snapshots (id, document_id, content, created_at) VALUES ('sn', 'd', '<p>x</p>', $1)",
            {t});
        // metadata_json is left out on purpose, since the defaults test reads it back. The same
        // goes for reasons_json and local_operation in the later inserts.
        exec("INSERT INTO content_operations (id, document_id, session_id, sequence_no, operation_type, "
             "source, "
             "previous_hash, hash, before_content_hash, after_content_hash, before_character_count, "
             "after_character_count, inserted_characters, deleted_characters, created_at) "
             "VALUES ('op', 'd', 's', 1, 'replace_all', 'find_replace', 'genesis', 'oh', 'b', 'a', 1, 2, 1, "
             "0, $1)",
             {t});
        exec("INSERT INTO document_canonical_mirrors (document_id, schema_version, canonical_json, "
             "content_hash, "
             "document_hash, metadata_hash, legacy_content_hash, content_hash_compatible, source_updated_at, "
             "generated_at) VALUES ('d', 1, '{}', 'ch', 'dh', 'mh', 'lh', 1, $1, $1)",
             {t});
        exec("INSERT INTO document_shadow_validation (document_id, updated_at) VALUES ('d', $1)", {t});
        // The 'd' in entity_id is plain text and not a foreign key, so this row outlives the
        // document it names.
        exec("INSERT INTO sync_queue (id, entity_type, entity_id, payload_json, created_at) "
             "VALUES ('sq', 'document', 'd', '{}', $1)",
             {t});
        exec("INSERT INTO sync_state (entity_type, entity_id) VALUES ('document', 'd')");
        exec("INSERT INTO sync_conflicts (id, entity_type, entity_id, local_payload_json, "
             "remote_payload_json, "
             "remote_revision, created_at) VALUES ('sc', 'document', 'd', '{}', '{}', 3, $1)",
             {t});
        exec("INSERT INTO sync_meta (key, value) VALUES ('cursor', '1')");
        // 'cs' is not the id of a row in local_sessions; the insert succeeds because session_id
        // here references no table.
        exec("INSERT INTO companion_imports (id, session_id, source_site, document_key_hash, receipt_sha256, "
             "receipt_json, imported_at) VALUES ('ci', 'cs', 'site', 'dk', 'rs', '{}', $1)",
             {t});
    }
    // A table name cannot be a bound parameter in SQL, hence the concatenation. Pass only names
    // written in the test itself.
    long long count(const std::string& table) {
        return scalar("SELECT count(*) FROM " + table).get<long long>();
    }
};

TEST_F(Schema, ColumnOrderOfTheExtendedTables) {
    // The comparison is sensitive to order, so a column that is added, dropped or moved fails
    // here. SQLite's ADD COLUMN appends to the end, which means a new migration normally extends
    // these lists at their tail.
    EXPECT_EQ(columns("documents"),
              (Strings{"id", "project_id", "folder_id", "title", "content", "document_type", "created_at",
                       "updated_at", "position", "synopsis", "writing_status", "label", "target_words",
                       "lang", "notes", "keywords"}));
    EXPECT_EQ(columns("checkpoints"),
              (Strings{"id", "document_id", "sequence_no", "previous_hash", "hash", "content_hash",
                       "stats_json", "created_at", "character_count", "checkpoint_version", "device_key_id",
                       "device_signature", "active_seconds", "operation_head", "declarations_digest",
                       "sessions_digest", "title_digest", "exported_at"}));
    EXPECT_EQ(columns("local_sessions"),
              (Strings{"id", "document_id", "started_at", "ended_at", "active_seconds", "typed", "deleted",
                       "pasted", "paste_events", "pause_events", "last_active_at"}));
    EXPECT_EQ(columns("sync_conflicts"),
              (Strings{"id", "entity_type", "entity_id", "local_payload_json", "remote_payload_json",
                       "remote_revision", "created_at", "resolved_at", "local_operation", "resolution",
                       "resolved_payload_json"}));
    EXPECT_EQ(columns("_schema_migrations"),
              (Strings{"version", "description", "installed_on", "success", "checksum", "execution_time"}));
}

TEST_F(Schema, TablesAndIndexes) {
    Strings tables;
    // The filter drops SQLite's own tables. Sorting is by byte value, and '_' comes before the
    // lowercase letters, so _schema_migrations leads and document_shadow_validation precedes
    // documents.
    for (const auto& row :
         rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
              "ORDER BY name")) {
        tables.push_back(row["name"].get<std::string>());
    }
    EXPECT_EQ(tables, (Strings{"_schema_migrations", "cards", "certificate_receipts", "checkpoints",
                               "companion_imports", "content_operations", "device_keys",
                               "document_canonical_mirrors", "document_shadow_validation", "documents",
                               "folders", "local_sessions", "paste_disclosures", "projects", "snapshots",
                               "sync_conflicts", "sync_meta", "sync_queue", "sync_state"}));
    Strings indexes;
    // Indexes that SQLite creates by itself for PRIMARY KEY and UNIQUE constraints have a NULL sql
    // column. The condition leaves them out, so the list holds only indexes made by a CREATE INDEX
    // statement.
    for (const auto& row : rows("SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
                                "ORDER BY name")) {
        indexes.push_back(row["name"].get<std::string>());
    }
    EXPECT_EQ(
        indexes,
        (Strings{"cards_project_type_idx", "certificate_receipts_document_created_idx",
                 "checkpoints_document_sequence_idx", "companion_imports_imported_idx",
                 "content_operations_document_sequence_idx", "document_canonical_mirrors_hash_idx",
                 "documents_folder_position_idx", "documents_planning_idx", "documents_project_updated_idx",
                 "local_sessions_document_started_idx", "paste_disclosures_document_created_idx",
                 "paste_disclosures_session_idx", "snapshots_document_created_idx",
                 "sync_conflicts_unresolved_idx", "sync_queue_created_idx"}));
    auto index_columns = [&](const std::string& index) {
        Strings names;
        for (const auto& row : rows("SELECT name FROM pragma_index_info($1) ORDER BY seqno", {index})) {
            names.push_back(row["name"].get<std::string>());
        }
        return names;
    };
    // The version stands between document and sequence, so each format version of a document has
    // its own run of sequence numbers.
    EXPECT_EQ(index_columns("checkpoints_document_sequence_idx"),
              (Strings{"document_id", "checkpoint_version", "sequence_no"}));
    EXPECT_EQ(index_columns("documents_planning_idx"),
              (Strings{"project_id", "folder_id", "writing_status", "position"}));
}

TEST_F(Schema, DefaultsOfANewDocument) {
    populate();
    EXPECT_EQ(
        rows("SELECT content, document_type, position, synopsis, writing_status, label, target_words, lang, "
             "notes, keywords FROM documents WHERE id = 'e'"),
        Json::parse(R"([{"content":"","document_type":"document","position":0,"synopsis":"",
                  "writing_status":"draft","label":"none","target_words":0,"lang":"","notes":"","keywords":""}])"));
    // These scalars can do without a WHERE clause where populate() leaves exactly one row in the
    // table; projects has two, so it needs one.
    EXPECT_EQ(scalar("SELECT kind FROM projects WHERE id = 'p'"), "writing");
    EXPECT_EQ(scalar("SELECT metadata_json FROM content_operations"), "{}");
    EXPECT_EQ(scalar("SELECT reasons_json FROM document_shadow_validation"), "{}");
    EXPECT_EQ(scalar("SELECT local_operation FROM sync_conflicts"), "upsert");
}

TEST_F(Schema, CheckConstraints) {
    populate();
    // The code is SQLite's extended result: 19 for a constraint failure plus 256 times the kind,
    // here 19 + 256 = 275. The message quotes the CHECK expression as written in the schema, so
    // rewording that expression changes the expected text.
    EXPECT_EQ(error_of("INSERT INTO cards (id, project_id, card_type, title, created_at, updated_at) "
                       "VALUES ('x', 'p', 'villain', 'X', 't', 't')"),
              "error returned from database: (code: 275) CHECK constraint failed: card_type IN ('character', "
              "'source')");
    // The same row with an allowed type goes in, which shows that card_type alone caused the
    // refusal. The id 'x' is still free because the failed insert stored nothing.
    exec("INSERT INTO cards (id, project_id, card_type, title, created_at, updated_at) "
         "VALUES ('x', 'p', 'source', 'X', 't', 't')");
    // Clears the populated mirror of 'd' so that the unfiltered scalar at the end can only read
    // the row inserted by this test.
    exec("DELETE FROM document_canonical_mirrors");
    const std::string mirror =
        "INSERT INTO document_canonical_mirrors (document_id, schema_version, canonical_json, content_hash, "
        "document_hash, metadata_hash, legacy_content_hash, content_hash_compatible, source_updated_at, "
        "generated_at) "
        "VALUES ('d', 1, '{}', 'c', 'd', 'm', 'l', $1, 't', 't')";
    // The values lie just above and just below the allowed pair, plus a text that is no number.
    // The accepted 1 is already covered by populate(), and 0 follows after the loop.
    for (Json bad : {Json(2), Json(-1), Json("yes")}) {
        EXPECT_EQ(error_of(mirror, {bad}), "error returned from database: (code: 275) CHECK constraint "
                                           "failed: content_hash_compatible IN (0, "
                                           "1)");
    }
    exec(mirror, {0});
    EXPECT_EQ(scalar("SELECT content_hash_compatible FROM document_canonical_mirrors"), 0);
}

TEST_F(Schema, CheckpointUniquenessIncludesTheFormatVersion) {
    populate(); // holds a version-2 checkpoint with sequence 1 for 'd'
    const std::string insert = "INSERT INTO checkpoints (id, document_id, sequence_no, previous_hash, hash, "
                               "content_hash, stats_json, created_at, checkpoint_version) "
                               "VALUES ($1, 'd', 1, 'genesis', 'h', 'c', '{}', 't', $2)";
    // Same document and same sequence 1 as the populated checkpoint, but version 1 instead of 2,
    // so it is accepted.
    exec(insert, {"v1", 1});
    // The id is new, so only the triple ('d', 2, 1) can collide. 2067 is 19 + 8 * 256, the
    // unique-constraint kind.
    EXPECT_EQ(error_of(insert, {"v2-again", 2}),
              "error returned from database: (code: 2067) UNIQUE constraint failed: checkpoints.document_id, "
              "checkpoints.checkpoint_version, checkpoints.sequence_no");
}

TEST_F(Schema, UniqueAndNotNullConstraints) {
    populate();
    // Apart from the empty receipt_json, only session_id repeats a populated value, which ties the
    // failure to that column.
    EXPECT_EQ(
        error_of("INSERT INTO companion_imports (id, session_id, source_site, document_key_hash, "
                 "receipt_sha256, receipt_json, imported_at) VALUES ('ci2', 'cs', 's', 'd', 'r', '{}', 't')"),
        "error returned from database: (code: 2067) UNIQUE constraint failed: companion_imports.session_id");
    EXPECT_EQ(error_of("INSERT INTO certificate_receipts (id, document_id, idempotency_key, certificate_id, "
                       "public_slug, verify_url, receipt_json, created_at) "
                       "VALUES ('r2', 'd', 'ik', 'c', 's', 'v', '{}', 't')"),
              "error returned from database: (code: 2067) UNIQUE constraint failed: "
              "certificate_receipts.idempotency_key");
    // deleted_characters is missing from the column list and has no default to fill it. Sequence 2
    // keeps clear of the populated operation, and 1299 is 19 + 5 * 256.
    EXPECT_EQ(
        error_of(
            "INSERT INTO content_operations (id, document_id, session_id, sequence_no, operation_type, "
            "source, previous_hash, hash, before_content_hash, after_content_hash, before_character_count, "
            "after_character_count, inserted_characters, created_at) "
            "VALUES ('op2', 'd', 's', 2, 't', 's', 'p', 'h', 'b', 'a', 1, 1, 0, 't')"),
        "error returned from database: (code: 1299) NOT NULL constraint failed: "
        "content_operations.deleted_characters");
    // The text says UNIQUE, but 1555 (19 + 6 * 256) is the primary-key kind: the pair of type and
    // id is the table's key.
    EXPECT_EQ(error_of("INSERT INTO sync_state (entity_type, entity_id) VALUES ('document', 'd')"),
              "error returned from database: (code: 1555) UNIQUE constraint failed: sync_state.entity_type, "
              "sync_state.entity_id");
    // SQLite enforces foreign keys only on connections that switch them on. This failure proves
    // that the fixture's connection does, and the cascade tests below depend on it.
    EXPECT_EQ(error_of("INSERT INTO documents (id, project_id, title, created_at, updated_at) "
                       "VALUES ('z', 'nope', 'Z', 't', 't')"),
              "error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

TEST_F(Schema, DeletingAProjectRemovesEverythingThatDependsOnIt) {
    populate();
    exec("DELETE FROM projects WHERE id = 'p'");
    // 'q' owns no rows in these tables, so each must end up completely empty. Records such as
    // checkpoints hold no project id in their inserts and go in a second step, through their
    // document.
    for (const char* table :
         {"folders", "cards", "checkpoints", "local_sessions", "paste_disclosures", "certificate_receipts",
          "snapshots", "content_operations", "document_canonical_mirrors", "document_shadow_validation"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
    EXPECT_EQ(rows("SELECT id FROM documents"), Json::parse(R"([{"id":"e"}])"));
    EXPECT_EQ(rows("SELECT id FROM projects"), Json::parse(R"([{"id":"q"}])"));
    // The sync tables and companion imports reference nothing and are never cascaded.
    for (const char* table :
         {"sync_queue", "sync_state", "sync_conflicts", "sync_meta", "companion_imports"}) {
        // A count of 1 matters for the sync rows that name 'd': they stay although that document
        // is gone.
        EXPECT_EQ(count(table), 1) << table;
    }
}

TEST_F(Schema, DeletingADocumentRemovesItsProofRecords) {
    populate();
    exec("DELETE FROM documents WHERE id = 'd'");
    for (const char* table :
         {"checkpoints", "local_sessions", "paste_disclosures", "certificate_receipts", "snapshots",
          "content_operations", "document_canonical_mirrors", "document_shadow_validation"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
    // Both 'f' and 'g' remain, since a cascade runs from parent to child and never back up to the
    // folder holding the document.
    EXPECT_EQ(count("folders"), 2);
}

TEST_F(Schema, DeletingASessionRemovesItsDisclosuresAndLedgerEntries) {
    populate();
    // The document stays, so the rows that vanish can only have gone through their session
    // reference.
    exec("DELETE FROM local_sessions WHERE id = 's'");
    EXPECT_EQ(count("paste_disclosures"), 0);
    EXPECT_EQ(count("content_operations"), 0);
    // Checkpoints and snapshots hang on the document alone and must survive the loss of a session.
    EXPECT_EQ(count("checkpoints"), 1);
    EXPECT_EQ(count("snapshots"), 1);
}

TEST_F(Schema, DeletingAFolderDeletesSubFoldersAndMovesDocumentsToTheRoot) {
    populate();
    // 'd' is in 'g', not directly in 'f'. Deleting 'f' removes 'g' through parent_id, and the
    // removal of 'g' in turn sets the document's folder_id to NULL.
    exec("DELETE FROM folders WHERE id = 'f'");
    EXPECT_EQ(count("folders"), 0);
    EXPECT_EQ(rows("SELECT id, folder_id FROM documents WHERE id = 'd'"),
              Json::parse(R"([{"id":"d","folder_id":null}])"));
    // The checkpoint would have disappeared with its document, so its presence confirms that 'd'
    // was updated in place.
    EXPECT_EQ(count("checkpoints"), 1);
}

} // namespace
} // namespace tolvane::db
