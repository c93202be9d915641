-- Migration 8: per-document writing language.
-- Shipped migrations never change: the SHA-384 of this file's exact bytes is compared on every load.
--
-- A local spell-check preference; empty follows the interface language. Never synchronised.

ALTER TABLE documents ADD COLUMN lang TEXT NOT NULL DEFAULT '';
