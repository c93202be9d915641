-- Migration 5: writer studio planning metadata.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.

ALTER TABLE documents ADD COLUMN synopsis TEXT NOT NULL DEFAULT '';
ALTER TABLE documents ADD COLUMN writing_status TEXT NOT NULL DEFAULT 'draft';
ALTER TABLE documents ADD COLUMN label TEXT NOT NULL DEFAULT 'none';
ALTER TABLE documents ADD COLUMN target_words INTEGER NOT NULL DEFAULT 0;

CREATE INDEX IF NOT EXISTS documents_planning_idx ON documents (project_id, folder_id, writing_status, position);
