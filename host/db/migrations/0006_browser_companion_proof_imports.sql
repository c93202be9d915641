-- Migration 6: browser companion proof imports.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.

CREATE TABLE IF NOT EXISTS companion_imports (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL UNIQUE,
    source_site TEXT NOT NULL,
    document_key_hash TEXT NOT NULL,
    receipt_sha256 TEXT NOT NULL,
    receipt_json TEXT NOT NULL,
    typed_characters INTEGER NOT NULL DEFAULT 0,
    pasted_characters INTEGER NOT NULL DEFAULT 0,
    active_seconds INTEGER NOT NULL DEFAULT 0,
    checkpoint_count INTEGER NOT NULL DEFAULT 0,
    imported_at TEXT NOT NULL,
    remote_import_id TEXT,
    synced_at TEXT,
    sync_error TEXT
);

CREATE INDEX IF NOT EXISTS companion_imports_imported_idx ON companion_imports (imported_at DESC);
