// Sign-in and the desktop session: the desktop configuration (fetched from the service, cached
// in the credential store), the hosted authentication client (loaded on first use), e-mail and
// browser sign-in with PKCE answered by a deep link, renewal of the access token, the
// authenticated request the cloud features use, and the account dialog. Nothing else in the
// workspace depends on being signed in: every failure here ends in local mode.
import type { Session, SupabaseClient } from '@supabase/supabase-js';
import {
  builtDialog,
  closeModal,
  dialogElement,
  maybeById,
  openModal,
  setShown,
  setText,
  whenDialogBuilt,
} from '../shell/dom';
import { DEEP_LINK_EVENT, currentDeepLinks, invoke, listen, openUrl } from '../shell/host';
import { type InterfaceLanguage, type TextKey, studioDictionary } from '../shell/dictionary';
import { digestHex } from '../shell/util';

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

/** The part of the client's session the module reads. */
export interface DesktopSession {
  access_token?: string;
  expires_at?: number;
  user?: { id?: string; email?: string } | null;
}

export const AUTH_REDIRECT_URL = 'tolvane://auth/callback';
export const AUTH_STORAGE_KEY = 'tolvane_desktop_auth';
export const CONFIG_STORE_KEY = 'desktop_config';
const CONFIG_TIMEOUT_MS = 10000;
const CLIENT_TIMEOUT_MS = 20000;
const OAUTH_WAIT_MS = 60000;
const REFRESH_LEEWAY_MS = 60000;
const CLOSE_AFTER_MS = 900;
const MAX_CODE_LENGTH = 2048;
const MAX_DETAIL_LENGTH = 240;

type BusyKind = 'none' | 'email' | 'google' | 'callback';

/** An error of this module: its code is also its message, so callers compare either. */
export class AccountError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'AccountError';
    this.code = code;
  }
}

interface ModuleState {
  serviceOrigin: string | null;
  config: DesktopConfig | null;
  client: SupabaseClient | null;
  session: DesktopSession | null;
  localMode: boolean;
  busy: BusyKind;
  lastCode: string | null;
  oauthTimer: ReturnType<typeof setTimeout> | null;
  refreshing: Promise<DesktopSession> | null;
  language: InterfaceLanguage;
  message: { key: TextKey; success: boolean } | null;
  onAccountChange: () => void;
  teardown: (() => void)[];
}

function freshState(): ModuleState {
  return {
    serviceOrigin: null,
    config: null,
    client: null,
    session: null,
    localMode: true,
    busy: 'none',
    lastCode: null,
    oauthTimer: null,
    refreshing: null,
    language: 'it',
    message: null,
    onAccountChange: () => undefined,
    teardown: [],
  };
}

let mod: ModuleState = freshState();

// ---------------------------------------------------------------------------------------------
// Pure pieces

/** A session needs renewing without a token, or when it expires within the next minute. */
export function needsSessionRefresh(session: DesktopSession | null | undefined, now = Date.now()): boolean {
  if (!session?.access_token) {
    return true;
  }
  const expiresMs = Number(session.expires_at ?? 0) * 1000;
  return !Number.isFinite(expiresMs) || expiresMs <= now + REFRESH_LEEWAY_MS;
}

/** "label: message" for an error: its code, else its HTTP status, else its type name. */
export function describeAuthError(error: unknown): string {
  if (error === null || error === undefined) {
    return 'unknown_error';
  }
  let label = '';
  let message = '';
  if (typeof error === 'string') {
    label = 'error';
    message = error;
  } else if (typeof error === 'object') {
    const e = error as { code?: unknown; status?: unknown; name?: unknown; message?: unknown };
    // Only a text code names the failure: a DOMException's numeric code (20 for an abort) says
    // less than its name.
    if (typeof e.code === 'string' && e.code !== '') {
      label = e.code;
    } else if (typeof e.status === 'number' && e.status > 0) {
      label = String(e.status);
    } else {
      label = typeof e.name === 'string' ? e.name : (error.constructor?.name ?? '');
    }
    message = typeof e.message === 'string' ? e.message : '';
  } else {
    label = typeof error;
    message = String(error);
  }
  return `${label || 'error'}: ${message || 'unknown_error'}`;
}

/** The message a failure shows: the timeout text when the descriptor names a timeout. */
export function authMessageFor(descriptor: string): TextKey {
  return descriptor.includes('timeout') ? 'authTimeout' : 'authError';
}

/** The credential-store key of a client storage key: "auth_" and 48 hex digits of its SHA-256. */
export async function secureStoreKeyFor(storageKey: string): Promise<string> {
  return `auth_${(await digestHex(storageKey)).slice(0, 48)}`;
}

function isLoopbackHost(hostname: string): boolean {
  return hostname === '127.0.0.1' || hostname === 'localhost' || hostname === '[::1]';
}

/** True for an https URL, or an http URL on this machine (the local service). */
export function isAllowedServiceUrl(value: unknown): boolean {
  if (typeof value !== 'string' || value === '') {
    return false;
  }
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.username || url.password) {
    return false;
  }
  return url.protocol === 'https:' || (url.protocol === 'http:' && isLoopbackHost(url.hostname));
}

/**
 * Checks a configuration answer: a JSON object whose string members are strings and whose
 * origins are https or loopback. Returns the object, or the reason it is refused.
 */
export function checkDesktopConfig(value: unknown): DesktopConfig | string {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return 'not a JSON object';
  }
  const config = value as Record<string, unknown>;
  for (const member of ['supabase_url', 'supabase_anon_key', 'auth_redirect_url', 'api_origin']) {
    if (config[member] !== undefined && config[member] !== null && typeof config[member] !== 'string') {
      return `${member} is not text`;
    }
  }
  for (const member of ['supabase_url', 'api_origin']) {
    const origin = config[member];
    if (typeof origin === 'string' && origin !== '' && !isAllowedServiceUrl(origin)) {
      return `${member} is neither https nor this machine`;
    }
  }
  return config as DesktopConfig;
}

/** `base` without one trailing "/", then the path with a leading "/". */
export function serviceUrl(base: string, path: string): string {
  const root = base.endsWith('/') ? base.slice(0, -1) : base;
  return `${root}${path.startsWith('/') ? '' : '/'}${path}`;
}

export type AuthCallback =
  | { kind: 'other' }
  | { kind: 'provider_error'; text: string }
  | { kind: 'rejected'; reason: string }
  | { kind: 'no_code' }
  | { kind: 'code'; code: string };

/** What a deep link says to the sign-in: not ours, a provider error, a code, or nothing usable. */
export function readAuthCallback(link: unknown): AuthCallback {
  if (typeof link !== 'string') {
    return { kind: 'other' };
  }
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return { kind: 'other' };
  }
  if (url.protocol !== 'tolvane:' || url.host !== 'auth' || url.pathname !== '/callback') {
    return { kind: 'other' };
  }
  const query = url.searchParams;
  const problem = query.get('error_description') || query.get('error');
  if (problem) {
    return { kind: 'provider_error', text: problem };
  }
  const codes = query.getAll('code');
  if (codes.length > 1 && codes.some((c) => c !== codes[0])) {
    return { kind: 'rejected', reason: 'repeated code parameter' };
  }
  const code = codes[0];
  if (!code || code.length > MAX_CODE_LENGTH) {
    return { kind: 'no_code' };
  }
  return { kind: 'code', code };
}

/** Settles with `work`, or fails with `code` after `ms`; the work itself is not cancelled. */
export function withTimeout<T>(work: Promise<T>, ms: number, code: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new AccountError(code)), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

/**
 * The request with its renewals: renews first when the session is about to expire, and once
 * more on a 401 answer, resending once. Never a third attempt. Returns the last answer and the
 * session it was sent with.
 */
export async function runAuthenticatedRequest(
  session: DesktopSession | null,
  refresh: (() => Promise<DesktopSession>) | undefined,
  send: ((accessToken: string) => Promise<Response>) | undefined,
): Promise<{ response: Response; session: DesktopSession }> {
  if (!refresh || !send) {
    throw new AccountError('invalid_authenticated_request');
  }
  if (!session?.access_token) {
    throw new AccountError('desktop_auth_required');
  }
  const renew = async (): Promise<DesktopSession & { access_token: string }> => {
    const renewed = await refresh();
    if (!renewed?.access_token) {
      throw new AccountError('desktop_session_refresh_failed');
    }
    return renewed as DesktopSession & { access_token: string };
  };
  let current = session as DesktopSession & { access_token: string };
  let renewedOnce = false;
  if (needsSessionRefresh(current)) {
    current = await renew();
    renewedOnce = true;
  }
  let response = await send(current.access_token);
  if (response.status === 401 && !renewedOnce) {
    current = await renew();
    response = await send(current.access_token);
  }
  return { response, session: current };
}

// ---------------------------------------------------------------------------------------------
// Host facilities

/** Writes one line to the sign-in diagnostics log; a failure never disturbs the caller. */
export async function sendAuthDiagnostic(event: string, detail = ''): Promise<void> {
  try {
    await invoke('auth_diagnostic', { event, detail: String(detail).slice(0, MAX_DETAIL_LENGTH) });
  } catch {
    // The log is best effort.
  }
}

/** The client's persistent storage: the credential store under hashed keys. */
export const secureStorage = {
  async getItem(key: string): Promise<string | null> {
    const value = await invoke<string | null>('secure_store_get', { key: await secureStoreKeyFor(key) });
    return typeof value === 'string' ? value : null;
  },
  async setItem(key: string, value: string): Promise<void> {
    await invoke('secure_store_set', { key: await secureStoreKeyFor(key), value });
  },
  async removeItem(key: string): Promise<void> {
    await invoke('secure_store_delete', { key: await secureStoreKeyFor(key) });
  },
};

/** The service origin the host was started with, or null in local mode. */
export async function serviceOrigin(): Promise<string | null> {
  if (mod.serviceOrigin === null) {
    try {
      const origin = await invoke<string>('service_origin');
      mod.serviceOrigin = typeof origin === 'string' && origin !== '' ? origin : null;
    } catch {
      mod.serviceOrigin = null;
    }
  }
  return mod.serviceOrigin;
}

async function readCachedConfig(): Promise<DesktopConfig | null> {
  let text: string | null = null;
  try {
    text = await invoke<string | null>('secure_store_get', { key: CONFIG_STORE_KEY });
  } catch {
    return null;
  }
  if (typeof text !== 'string') {
    return null;
  }
  let checked: DesktopConfig | string = 'not JSON';
  try {
    checked = checkDesktopConfig(JSON.parse(text));
  } catch {
    // falls through to the deletion below
  }
  if (typeof checked === 'string') {
    await sendAuthDiagnostic('config_cache_error', `cached configuration dropped: ${checked}`);
    await invoke('secure_store_delete', { key: CONFIG_STORE_KEY }).catch(() => undefined);
    return null;
  }
  return checked;
}

/**
 * The desktop configuration from the service (stored as the last good one), or the stored one
 * when the service cannot give a usable answer, or null.
 */
export async function loadDesktopConfig(): Promise<DesktopConfig | null> {
  try {
    const origin = await serviceOrigin();
    if (!origin) {
      throw new AccountError('config_unavailable');
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), CONFIG_TIMEOUT_MS);
    let text: string;
    try {
      const response = await fetch(serviceUrl(origin, '/api/desktop/config'), {
        headers: { Accept: 'application/json' },
        signal: controller.signal,
      });
      if (!response.ok) {
        throw new AccountError('config_unavailable');
      }
      text = await response.text();
    } finally {
      clearTimeout(timer);
    }
    const checked = checkDesktopConfig(JSON.parse(text));
    if (typeof checked === 'string') {
      throw new AccountError(`config_invalid: ${checked}`);
    }
    await invoke('secure_store_set', { key: CONFIG_STORE_KEY, value: text }).catch(() => undefined);
    return checked;
  } catch (error) {
    await sendAuthDiagnostic('config_unavailable', describeAuthError(error));
    return readCachedConfig();
  }
}

// ---------------------------------------------------------------------------------------------
// The session

/** The configuration in use, or null in local mode. */
export function currentDesktopConfig(): DesktopConfig | null {
  return mod.localMode ? null : mod.config;
}

/** The account as the rest of the UI layer reads it, built on each call. */
export function accountState(): AccountState {
  const user = mod.session?.user ?? null;
  const authenticated = typeof user?.id === 'string' && user.id !== '';
  return {
    authenticated,
    userId: authenticated ? (user?.id ?? null) : null,
    email: authenticated && typeof user?.email === 'string' ? user.email : null,
  };
}

/** Renews the access token; every caller while one renewal runs shares it. */
export function refreshDesktopSession(): Promise<DesktopSession> {
  const client = mod.client;
  if (!client) {
    return Promise.reject(new AccountError('desktop_session_refresh_unavailable'));
  }
  if (mod.refreshing) {
    return mod.refreshing;
  }
  const flight = (async () => {
    const { data, error } = await withTimeout(
      client.auth.refreshSession(),
      CLIENT_TIMEOUT_MS,
      'desktop_session_refresh_timeout',
    );
    if (error || !data.session) {
      throw error ?? new AccountError('desktop_session_refresh_failed');
    }
    mod.session = data.session;
    mod.localMode = false;
    void sendAuthDiagnostic('session_refreshed', 'access token renewed');
    render();
    return data.session as DesktopSession;
  })();
  mod.refreshing = flight;
  const clear = () => {
    if (mod.refreshing === flight) {
      mod.refreshing = null;
    }
  };
  flight.then(clear, clear);
  return flight;
}

async function sendWithToken(url: string, init: RequestInit, timeoutMs: number, token: string) {
  const headers = new Headers(init.headers);
  headers.set('Authorization', `Bearer ${token}`);
  if (!headers.has('Accept')) {
    headers.set('Accept', 'application/json');
  }
  const controller = new AbortController();
  const callerSignal = init.signal;
  const abort = () => controller.abort();
  if (callerSignal?.aborted) {
    controller.abort();
  }
  callerSignal?.addEventListener('abort', abort);
  const timer = setTimeout(abort, timeoutMs);
  try {
    return await fetch(url, { ...init, headers, signal: controller.signal });
  } finally {
    clearTimeout(timer);
    callerSignal?.removeEventListener('abort', abort);
  }
}

/** A call to an authenticated endpoint of the service; refused while signed out. */
export async function authenticatedRequest(
  path: string,
  init: RequestInit = {},
  timeoutMs = 30000,
): Promise<Response> {
  const session = mod.session;
  if (!session?.access_token) {
    throw new AccountError('desktop_auth_required');
  }
  const base = mod.config?.api_origin || (await serviceOrigin());
  if (!base) {
    throw new AccountError('desktop_auth_required');
  }
  const url = serviceUrl(base, path);
  const { response, session: used } = await runAuthenticatedRequest(session, refreshDesktopSession, (token) =>
    sendWithToken(url, init, timeoutMs, token),
  );
  mod.session = used;
  return response;
}

// ---------------------------------------------------------------------------------------------
// Sign-in flows

function setMessage(key: TextKey | null, success = false): void {
  mod.message = key ? { key, success } : null;
}

function notifyAccountChange(): void {
  try {
    mod.onAccountChange();
  } catch (error) {
    console.error('account change listener failed', error);
  }
}

function closeDialogSoon(): void {
  setTimeout(() => {
    const dialog = builtDialog('accountDialog');
    if (dialog?.open && accountState().authenticated) {
      closeModal('accountDialog');
    }
  }, CLOSE_AFTER_MS);
}

function cancelOAuthWait(): void {
  if (mod.oauthTimer !== null) {
    clearTimeout(mod.oauthTimer);
    mod.oauthTimer = null;
  }
}

function httpStatus(error: unknown): number | null {
  const status = (error as { status?: unknown } | null)?.status;
  return typeof status === 'number' ? status : null;
}

/** Signs in by e-mail and password; a second call while one runs does nothing. */
export async function signInWithEmail(email: string, password: string): Promise<void> {
  if (mod.busy !== 'none') {
    return;
  }
  const client = mod.client;
  if (!client) {
    mod.localMode = true;
    render();
    return;
  }
  mod.busy = 'email';
  setMessage('signingIn');
  render();
  try {
    const { data, error } = await withTimeout(
      client.auth.signInWithPassword({ email: email.trim(), password }),
      CLIENT_TIMEOUT_MS,
      'email_sign_in_timeout',
    );
    if (error || !data.session) {
      throw error ?? new AccountError('email_session_missing');
    }
    mod.session = data.session;
    setMessage('signedIn', true);
    render();
    closeDialogSoon();
    notifyAccountChange();
  } catch (error) {
    const descriptor = describeAuthError(error);
    void sendAuthDiagnostic('email_sign_in_error', descriptor);
    const status = httpStatus(error);
    setMessage(
      status === 400 ? 'invalidCredentials' : status === 429 ? 'tooManyAttempts' : authMessageFor(descriptor),
    );
  } finally {
    mod.busy = 'none';
    render();
  }
}

/** Starts the browser sign-in: the provider page opens in the system browser. */
export async function signInWithGoogle(): Promise<void> {
  if (mod.busy !== 'none') {
    return;
  }
  const client = mod.client;
  if (!client) {
    mod.localMode = true;
    render();
    return;
  }
  if (mod.config?.auth_redirect_url !== AUTH_REDIRECT_URL) {
    void sendAuthDiagnostic('oauth_config_error', 'unexpected redirect URL');
    setMessage('authError');
    render();
    return;
  }
  mod.busy = 'google';
  setMessage('openingBrowser');
  render();
  try {
    const { data, error } = await withTimeout(
      client.auth.signInWithOAuth({
        provider: 'google',
        options: { redirectTo: AUTH_REDIRECT_URL, skipBrowserRedirect: true },
      }),
      CLIENT_TIMEOUT_MS,
      'oauth_start_timeout',
    );
    if (error || !data?.url) {
      throw error ?? new AccountError('oauth_url_missing');
    }
    const verifier = await secureStorage.getItem(`${AUTH_STORAGE_KEY}-code-verifier`);
    if (!verifier) {
      throw new AccountError('oauth_verifier_not_persisted');
    }
    void sendAuthDiagnostic('oauth_started', 'provider=google verifier=present');
    setMessage('browserLogin');
    render();
    await openUrl(data.url);
    cancelOAuthWait();
    mod.oauthTimer = setTimeout(() => {
      mod.oauthTimer = null;
      mod.busy = 'none';
      setMessage('oauthRetry');
      render();
    }, OAUTH_WAIT_MS);
  } catch (error) {
    const descriptor = describeAuthError(error);
    void sendAuthDiagnostic('oauth_start_error', descriptor);
    setMessage(authMessageFor(descriptor));
    mod.busy = 'none';
  }
  render();
}

/** Handles one deep link: a sign-in callback is exchanged for a session once. */
export async function handleAuthCallback(link: unknown): Promise<void> {
  const client = mod.client;
  if (!client) {
    return;
  }
  const callback = readAuthCallback(link);
  if (callback.kind === 'other') {
    return;
  }
  cancelOAuthWait();
  mod.busy = 'callback';
  try {
    if (callback.kind === 'provider_error') {
      void sendAuthDiagnostic('callback_provider_error', callback.text);
      setMessage('authError');
      return;
    }
    if (callback.kind === 'rejected') {
      void sendAuthDiagnostic('callback_rejected', callback.reason);
      setMessage('authError');
      return;
    }
    if (callback.kind === 'no_code' || callback.code === mod.lastCode) {
      return;
    }
    const code = callback.code;
    mod.lastCode = code;
    void sendAuthDiagnostic('callback_received', 'authorization code received');
    setMessage('signingIn');
    render();
    try {
      const { data, error } = await withTimeout(
        client.auth.exchangeCodeForSession(code),
        CLIENT_TIMEOUT_MS,
        'oauth_exchange_timeout',
      );
      if (error || !data.session) {
        throw error ?? new AccountError('oauth_session_missing');
      }
      mod.session = data.session;
      void sendAuthDiagnostic('session_created', `user=${data.session.user?.id ? 'present' : 'missing'}`);
      setMessage('signedIn', true);
      render();
      closeDialogSoon();
      notifyAccountChange();
    } catch (error) {
      const descriptor = describeAuthError(error);
      void sendAuthDiagnostic('callback_exchange_error', descriptor);
      setMessage(authMessageFor(descriptor));
      if (mod.lastCode === code) {
        mod.lastCode = null;
      }
    }
  } finally {
    mod.busy = 'none';
    render();
  }
}

/** Signs this device out; the stored session is removed even when the service cannot be reached. */
export async function signOut(): Promise<void> {
  cancelOAuthWait();
  mod.busy = 'none';
  const client = mod.client;
  if (client) {
    let failure: unknown = null;
    try {
      const { error } = await withTimeout(
        client.auth.signOut({ scope: 'local' }),
        CLIENT_TIMEOUT_MS,
        'sign_out_timeout',
      );
      failure = error;
    } catch (error) {
      failure = error;
    }
    if (failure) {
      // The client keeps the stored session when the service refuses or does not answer;
      // a sign-out on this device must not leave it behind.
      void sendAuthDiagnostic('sign_out_error', describeAuthError(failure));
      await secureStorage.removeItem(AUTH_STORAGE_KEY).catch(() => undefined);
    }
  }
  mod.session = null;
  setMessage(null);
  notifyAccountChange();
  render();
}

// ---------------------------------------------------------------------------------------------
// The dialog

function text(key: TextKey): string {
  return studioDictionary[mod.language][key];
}

function render(): void {
  const state = accountState();
  const busy = mod.busy !== 'none';
  setText('accountLabel', state.email ?? text('account'));
  if (builtDialog('accountDialog') === null) {
    return; // drawn when it is built
  }
  if (!state.authenticated) {
    setText('accountTitle', text('connect'));
  } else {
    setText('accountTitle', text('account'));
  }
  setShown('accountOffline', mod.localMode && !state.authenticated);
  setShown('loginForm', !mod.localMode && !state.authenticated);
  setShown('accountProfile', state.authenticated);
  const form = maybeById<HTMLFormElement>('loginForm');
  if (form) {
    if (busy) {
      form.setAttribute('aria-busy', 'true');
    } else {
      form.removeAttribute('aria-busy');
    }
  }
  for (const id of ['loginEmail', 'loginPassword']) {
    const field = maybeById<HTMLInputElement>(id);
    if (field) {
      field.readOnly = busy;
    }
  }
  const emailButton = maybeById<HTMLButtonElement>('emailLogin');
  if (emailButton) {
    emailButton.disabled = busy;
    emailButton.textContent =
      mod.busy === 'email' || mod.busy === 'callback' ? text('signingIn') : text('emailLogin');
  }
  const googleButton = maybeById<HTMLButtonElement>('googleLogin');
  if (googleButton) {
    googleButton.disabled = busy;
    googleButton.textContent = mod.busy === 'google' ? text('openingBrowser') : text('googleLogin');
  }
  const shown = state.email || 'Tolvane';
  setText('profileEmail', shown);
  setText('profileInitial', shown.charAt(0).toUpperCase());
  const message = maybeById('authMessage');
  if (message) {
    message.textContent = mod.message ? text(mod.message.key) : '';
    message.classList.toggle('success', mod.message?.success === true);
  }
}

// Dialogs whose listeners are on: markup put in again (tests) gets its own.
const setUpDialogs = new WeakSet<HTMLDialogElement>();

function wireDialog(): void {
  whenDialogBuilt('accountDialog', (dialog) => {
    if (!setUpDialogs.has(dialog)) {
      setUpDialogs.add(dialog);
      setUpDialog();
    }
    render();
  });
}

function setUpDialog(): void {
  maybeById('closeAccount')?.addEventListener('click', () => closeModal('accountDialog'));
  setText('emailLogin', text('emailLogin'));
  setText('googleLogin', text('googleLogin'));
  setText('createWebAccount', text('createAccount'));
  setText('logoutButton', text('logout'));
  setText('offlineTitle', text('offlineTitle'));
  setText('offlineBody', text('offlineBody'));
  const form = maybeById<HTMLFormElement>('loginForm');
  form?.addEventListener('submit', (event) => {
    event.preventDefault();
    const email = maybeById<HTMLInputElement>('loginEmail')?.value ?? '';
    const password = maybeById<HTMLInputElement>('loginPassword')?.value ?? '';
    void signInWithEmail(email, password).then(() => {
      const field = maybeById<HTMLInputElement>('loginPassword');
      if (field && accountState().authenticated) {
        field.value = '';
      }
    });
  });
  maybeById('googleLogin')?.addEventListener('click', () => void signInWithGoogle());
  maybeById('logoutButton')?.addEventListener('click', () => void signOut());
  maybeById('createWebAccount')?.addEventListener('click', () => {
    void (async () => {
      const origin = await serviceOrigin();
      if (origin) {
        await openUrl(serviceUrl(origin, '/register?source=desktop'));
      }
    })().catch((error: unknown) => console.error('opening the web account page failed', error));
  });
}

/** Shows the account dialog modally. */
export function openAccountDialog(): void {
  dialogElement('accountDialog');
  render();
  openModal('accountDialog');
}

// ---------------------------------------------------------------------------------------------
// Start-up

async function createAuthClient(config: DesktopConfig): Promise<SupabaseClient> {
  const { createClient } = await import('@supabase/supabase-js');
  return createClient(config.supabase_url as string, config.supabase_anon_key as string, {
    auth: {
      flowType: 'pkce',
      storageKey: AUTH_STORAGE_KEY,
      storage: secureStorage,
      persistSession: true,
      detectSessionInUrl: false,
      autoRefreshToken: false,
      skipAutoInitialize: true,
    },
  });
}

function deepLinkList(payload: unknown): unknown[] {
  if (Array.isArray(payload)) {
    return payload;
  }
  return payload === null || payload === undefined ? [] : [payload];
}

/** Starts the account module at boot; `onAccountChange` runs whenever the account changes. */
export async function startAccount(language: InterfaceLanguage, onAccountChange: () => void): Promise<void> {
  try {
    mod.language = language === 'en' ? 'en' : 'it';
    mod.onAccountChange = onAccountChange;
    wireDialog();
    render();
    const config = await loadDesktopConfig();
    if (!config?.supabase_url || !config.supabase_anon_key) {
      mod.localMode = true;
      render();
      return;
    }
    mod.config = config;
    mod.localMode = false;
    const client = await createAuthClient(config);
    mod.client = client;
    void client.auth.startAutoRefresh().catch(() => undefined);
    mod.teardown.push(() => void client.auth.stopAutoRefresh().catch(() => undefined));
    const { data: subscription } = client.auth.onAuthStateChange((_event, session) => {
      mod.session = session;
      if (session) {
        mod.busy = 'none';
      }
      render();
    });
    mod.teardown.push(() => subscription.subscription.unsubscribe());
    mod.teardown.push(
      listen(DEEP_LINK_EVENT, (payload) => {
        for (const link of deepLinkList(payload)) {
          void handleAuthCallback(link);
        }
      }),
    );
    const launched = await currentDeepLinks().catch(() => null);
    for (const link of deepLinkList(launched)) {
      void handleAuthCallback(link);
    }
    const { data, error } = await withTimeout(
      client.auth.getSession(),
      CLIENT_TIMEOUT_MS,
      'session_restore_timeout',
    );
    if (error) {
      throw error;
    }
    mod.session = (data.session as Session | null) ?? mod.session;
    if (mod.session) {
      notifyAccountChange();
    }
    render();
  } catch (error) {
    console.error('account start-up failed', error);
    void sendAuthDiagnostic('account_start_error', describeAuthError(error));
    mod.localMode = true;
    render();
  }
}

/** Ends the module's subscriptions and timers and forgets its state; a later start wires the dialog again. */
export function stopAccount(): void {
  cancelOAuthWait();
  for (const end of mod.teardown.splice(0)) {
    try {
      end();
    } catch {
      // already ended
    }
  }
  mod = freshState();
}
