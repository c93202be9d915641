-- Migration 10: content operation provenance ledger.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.
--
-- The ledger stores hashes and aggregate character counts, never the replaced or restored text.

CREATE TABLE IF NOT EXISTS content_operations (
    id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL REFERENCES local_sessions(id) ON DELETE CASCADE,
    sequence_no INTEGER NOT NULL,
    operation_type TEXT NOT NULL,
    source TEXT NOT NULL,
    previous_hash TEXT NOT NULL,
    hash TEXT NOT NULL,
    before_content_hash TEXT NOT NULL,
    after_content_hash TEXT NOT NULL,
    before_character_count INTEGER NOT NULL,
    after_character_count INTEGER NOT NULL,
    inserted_characters INTEGER NOT NULL,
    deleted_characters INTEGER NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    UNIQUE (document_id, sequence_no)
);

CREATE INDEX IF NOT EXISTS content_operations_document_sequence_idx ON content_operations (document_id, sequence_no);

-- The ledger head signed into new checkpoints; older version-2 checkpoints have none.
ALTER TABLE checkpoints ADD COLUMN operation_head TEXT;
