-- Migration 11: comparison-only canonical document mirrors.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.
--
-- Comparison only: documents.content stays the primary source until the migration gates pass.

CREATE TABLE IF NOT EXISTS document_canonical_mirrors (
    document_id TEXT PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
    schema_version INTEGER NOT NULL,
    canonical_json TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    document_hash TEXT NOT NULL,
    metadata_hash TEXT NOT NULL,
    legacy_content_hash TEXT NOT NULL,
    content_hash_compatible INTEGER NOT NULL CHECK (content_hash_compatible IN (0, 1)),
    source_updated_at TEXT NOT NULL,
    generated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS document_canonical_mirrors_hash_idx ON document_canonical_mirrors (document_hash);
