-- Migration 7: sync conflict resolution audit.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.

ALTER TABLE sync_conflicts ADD COLUMN local_operation TEXT NOT NULL DEFAULT 'upsert';
ALTER TABLE sync_conflicts ADD COLUMN resolution TEXT;
ALTER TABLE sync_conflicts ADD COLUMN resolved_payload_json TEXT;

CREATE INDEX IF NOT EXISTS sync_conflicts_unresolved_idx ON sync_conflicts (resolved_at, created_at DESC);
