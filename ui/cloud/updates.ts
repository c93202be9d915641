// The update check. (Interface in place; filled in with the update check module.)

/** Asks the service for releases; `silent` reports nothing unless an update is available. */
export async function checkForUpdates(_options: { silent: boolean } = { silent: false }): Promise<void> {}
