-- Migration 3: versioned checkpoint sequence uniqueness.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.
--
-- Version-1 checkpoints of installations upgraded from 0.2.x may already use sequence 1, and a
-- version-2 chain must also start at 1: uniqueness now includes the checkpoint format version.
-- SQLite cannot change a table constraint in place, so the table is rebuilt with its thirteen
-- columns in the same order, with the same types, defaults and reference. No table references
-- checkpoints, so dropping it breaks no reference.

CREATE TABLE checkpoints_v3 (
    id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    sequence_no INTEGER NOT NULL,
    previous_hash TEXT NOT NULL,
    hash TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    stats_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    character_count INTEGER NOT NULL DEFAULT 0,
    checkpoint_version INTEGER NOT NULL DEFAULT 1,
    device_key_id TEXT,
    device_signature TEXT,
    active_seconds INTEGER NOT NULL DEFAULT 0,
    UNIQUE (document_id, checkpoint_version, sequence_no)
);

INSERT INTO checkpoints_v3 (
    id, document_id, sequence_no, previous_hash, hash, content_hash, stats_json, created_at,
    character_count, checkpoint_version, device_key_id, device_signature, active_seconds
)
SELECT
    id, document_id, sequence_no, previous_hash, hash, content_hash, stats_json, created_at,
    character_count, checkpoint_version, device_key_id, device_signature, active_seconds
FROM checkpoints;

DROP TABLE checkpoints;

ALTER TABLE checkpoints_v3 RENAME TO checkpoints;

CREATE INDEX checkpoints_document_sequence_idx ON checkpoints (document_id, checkpoint_version, sequence_no);
