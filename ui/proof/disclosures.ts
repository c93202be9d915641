// Paste disclosures: one row per paste, later declared with its origin.
// (Interface in place; filled in with the proof core.)

/** Records a paste of `text` (hash and length only); returns the row id, or null. */
export async function recordPasteDisclosure(_text: string): Promise<string | null> {
  return null;
}

/** Pending (undeclared) disclosures of the open document, oldest first. */
export async function pendingDisclosures(): Promise<{ id: string; character_count: number }[]> {
  return [];
}

/** Asks the origin of each pending disclosure; false when the author cancels. */
export async function resolvePendingDisclosures(): Promise<boolean> {
  return true;
}
