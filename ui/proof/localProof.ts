// The local proof export. (Interface in place; filled in with the proof core.)

/** The exportProof button's action. */
export async function exportLocalProof(): Promise<void> {}
