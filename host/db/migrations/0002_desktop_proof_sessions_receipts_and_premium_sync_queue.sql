-- Migration 2: desktop proof sessions, receipts and premium sync queue.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.

ALTER TABLE checkpoints ADD COLUMN character_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checkpoints ADD COLUMN checkpoint_version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE checkpoints ADD COLUMN device_key_id TEXT;
ALTER TABLE checkpoints ADD COLUMN device_signature TEXT;
ALTER TABLE checkpoints ADD COLUMN active_seconds INTEGER NOT NULL DEFAULT 0;

-- Writing sessions.
CREATE TABLE IF NOT EXISTS local_sessions (
    id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    active_seconds INTEGER NOT NULL DEFAULT 0,
    typed INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    pasted INTEGER NOT NULL DEFAULT 0,
    paste_events INTEGER NOT NULL DEFAULT 0,
    pause_events INTEGER NOT NULL DEFAULT 0
);

-- Paste disclosures: the pasted text's hash and length, never the text.
CREATE TABLE IF NOT EXISTS paste_disclosures (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES local_sessions(id) ON DELETE CASCADE,
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    origin TEXT,
    character_count INTEGER NOT NULL,
    payload_hash TEXT NOT NULL,
    created_at TEXT NOT NULL
);

-- Proof certificates.
CREATE TABLE IF NOT EXISTS certificate_receipts (
    id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    idempotency_key TEXT NOT NULL UNIQUE,
    certificate_id TEXT NOT NULL,
    public_slug TEXT NOT NULL,
    verify_url TEXT NOT NULL,
    receipt_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);

-- Cloud sync (Parts 3.2 and 3.3).
CREATE TABLE IF NOT EXISTS sync_state (
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    remote_revision INTEGER NOT NULL DEFAULT 0,
    content_hash TEXT,
    synced_at TEXT,
    PRIMARY KEY (entity_type, entity_id)
);

CREATE TABLE IF NOT EXISTS sync_queue (
    id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    operation TEXT NOT NULL DEFAULT 'upsert',
    payload_json TEXT NOT NULL,
    base_revision INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT
);

CREATE TABLE IF NOT EXISTS sync_conflicts (
    id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    local_payload_json TEXT NOT NULL,
    remote_payload_json TEXT NOT NULL,
    remote_revision INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    resolved_at TEXT
);

CREATE TABLE IF NOT EXISTS sync_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS local_sessions_document_started_idx ON local_sessions (document_id, started_at);
CREATE INDEX IF NOT EXISTS paste_disclosures_document_created_idx ON paste_disclosures (document_id, created_at);
CREATE INDEX IF NOT EXISTS certificate_receipts_document_created_idx ON certificate_receipts (document_id, created_at DESC);
CREATE INDEX IF NOT EXISTS sync_queue_created_idx ON sync_queue (created_at);
