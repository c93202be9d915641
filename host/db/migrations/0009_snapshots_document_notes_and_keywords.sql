-- Migration 9: snapshots, document notes and keywords.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.
--
-- Notes, keywords and snapshots are local-only; a snapshot keeps the text so that it can be
-- previewed and restored.

ALTER TABLE documents ADD COLUMN notes TEXT NOT NULL DEFAULT '';
ALTER TABLE documents ADD COLUMN keywords TEXT NOT NULL DEFAULT '';

CREATE TABLE IF NOT EXISTS snapshots (
    id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    title TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL,
    word_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS snapshots_document_created_idx ON snapshots (document_id, created_at DESC);
