// Proofs recorded by the browser companion and handed over by link. (Interface in place;
// filled in with the companion import module.)
import type { Database } from '../shell/database';
import type { InterfaceLanguage } from '../shell/i18n';
import type { AccountState } from './account';

export interface CompanionCollaborators {
  db: Database;
  language: InterfaceLanguage;
  authenticatedRequest: (path: string, init?: RequestInit, timeoutMs?: number) => Promise<Response>;
  accountState: () => AccountState;
  openAccount: () => void;
  notify: (text: string) => void;
  downloadJson: (value: unknown, fileName: string) => void;
}

/** Starts the companion imports once at boot; a second call does nothing. */
export async function startCompanionImports(_collaborators: CompanionCollaborators): Promise<void> {}
