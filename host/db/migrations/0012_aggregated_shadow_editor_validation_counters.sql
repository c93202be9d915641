-- Migration 12: aggregated shadow editor validation counters.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.
--
-- Counters only: never document text, HTML, canonical JSON or hashes.

CREATE TABLE IF NOT EXISTS document_shadow_validation (
    document_id TEXT PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
    comparison_count INTEGER NOT NULL DEFAULT 0,
    mismatch_count INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    reasons_json TEXT NOT NULL DEFAULT '{}',
    last_reason TEXT,
    last_checked_at TEXT,
    updated_at TEXT NOT NULL
);
