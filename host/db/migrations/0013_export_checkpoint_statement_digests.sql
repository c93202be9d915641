-- Migration 13: export checkpoint statement digests.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.
--
-- An "export" checkpoint signs a digest of the paste declarations and of the writing sessions
-- that the exported proof lists, so that neither can be changed or left out afterwards. The
-- digests are hashes of what the proof lists, never text. Earlier checkpoints have neither.

ALTER TABLE checkpoints ADD COLUMN declarations_digest TEXT;
ALTER TABLE checkpoints ADD COLUMN sessions_digest TEXT;
