// Sign-in and the desktop session. (Interface in place; sign-in arrives with the account
// module. Until then nobody is signed in and the workspace runs in local mode.)
import { openModal } from '../shell/dom';
import type { InterfaceLanguage } from '../shell/i18n';

export interface AccountState {
  authenticated: boolean;
  userId: string | null;
  email: string | null;
}

/**
 * The desktop configuration served by the web service, kept whole. `receipt_verification_key`
 * carries the Ed25519 key (SPKI, PEM) that certificate receipts are checked against.
 */
export interface DesktopConfig {
  supabase_url?: string;
  supabase_anon_key?: string;
  auth_redirect_url?: string;
  api_origin?: string;
  receipt_verification_key?: { algorithm?: string; public_key_pem?: string };
  [member: string]: unknown;
}

/** The configuration in use, or null in local mode. */
export function currentDesktopConfig(): DesktopConfig | null {
  return null;
}

/** The account as the rest of the UI layer reads it. */
export const accountState: AccountState = { authenticated: false, userId: null, email: null };

/** A call to an authenticated endpoint of the service; refused while signed out. */
export async function authenticatedRequest(
  _path: string,
  _init: RequestInit = {},
  _timeoutMs = 30000,
): Promise<Response> {
  throw new Error('desktop_auth_required');
}

/** Shows the account dialog modally. */
export function openAccountDialog(): void {
  openModal('accountDialog');
}

/** Starts the account module at boot; `onAccountChange` runs whenever the account changes. */
export async function startAccount(
  _language: InterfaceLanguage,
  _onAccountChange: () => void,
): Promise<void> {}

/** Writes one line to the authentication diagnostics log; failures are ignored. */
export async function sendAuthDiagnostic(_event: string, _detail = ''): Promise<void> {}
