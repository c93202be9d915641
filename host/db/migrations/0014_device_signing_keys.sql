-- Migration 14: device signing keys.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.
--
-- Every public key this device has signed checkpoints with (a reset keyring makes a new one), so
-- that an exported proof can carry the key of each link and each link verifies with its own key.
-- A public key is not secret; the seed stays in the credential store. Keys used before this
-- table existed were never kept: links they signed stay unverifiable.
CREATE TABLE IF NOT EXISTS device_keys (
    key_id TEXT PRIMARY KEY,
    public_key TEXT NOT NULL,
    first_used_at TEXT NOT NULL
);

-- An export's checkpoint also signs the digest of the exported title and the export time.
ALTER TABLE checkpoints ADD COLUMN title_digest TEXT;
ALTER TABLE checkpoints ADD COLUMN exported_at TEXT;
