-- Migration 4: writer studio document ordering.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.

ALTER TABLE documents ADD COLUMN position INTEGER NOT NULL DEFAULT 0;

CREATE INDEX IF NOT EXISTS documents_folder_position_idx ON documents (project_id, folder_id, position, title);
