-- Migration 15: session last activity.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.
--
-- A writing session keeps the time of its last activity (the latest input, paste, tracked
-- transformation or active-time tick), written with every write of its row. A session that no
-- close ended (the process was killed) is ended at that time when the application next starts.
-- The paste counters of a session are counted from its disclosures, which the index serves.

ALTER TABLE local_sessions ADD COLUMN last_active_at TEXT;
CREATE INDEX IF NOT EXISTS paste_disclosures_session_idx ON paste_disclosures (session_id);
