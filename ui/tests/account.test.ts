// The account module: its pure pieces as tables, then sign-in, renewal, callbacks and sign-out
// against the real local service and the real headless bridge.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { maybeById } from '../shell/dom';
import { loadMarkup } from './dom';
import {
  AccountError,
  accountState,
  authenticatedRequest,
  checkDesktopConfig,
  currentDesktopConfig,
  describeAuthError,
  handleAuthCallback,
  needsSessionRefresh,
  readAuthCallback,
  runAuthenticatedRequest,
  secureStoreKeyFor,
  signInWithEmail,
  signInWithGoogle,
  signOut,
  startAccount,
  stopAccount,
} from '../cloud/account';
import { installHostEvents } from '../shell/host';
import { type HeadlessBridge, installHostChannel, startBridge } from './bridge';
import { type LocalService, TEST_EMAIL, TEST_PASSWORD, startService } from './serviceProcess';

// ---------------------------------------------------------------------------------------------
// Pure pieces

test('needsSessionRefresh: a missing token or an expiry within a minute needs renewal', () => {
  const now = 1_700_000_000_000;
  const cases: [string, Parameters<typeof needsSessionRefresh>[0], boolean][] = [
    ['no session', null, true],
    ['no token', { expires_at: now / 1000 + 3600 }, true],
    ['no expiry', { access_token: 'a' }, true],
    ['expiry not a number', { access_token: 'a', expires_at: Number.NaN }, true],
    ['expires in 60 s exactly', { access_token: 'a', expires_at: now / 1000 + 60 }, true],
    ['expires in 61 s', { access_token: 'a', expires_at: now / 1000 + 61 }, false],
    ['expired', { access_token: 'a', expires_at: now / 1000 - 1 }, true],
  ];
  for (const [name, session, expected] of cases) {
    assert.equal(needsSessionRefresh(session, now), expected, name);
  }
});

test('describeAuthError: code, else status, else type name; then the message', () => {
  class AuthApiError extends Error {
    constructor(
      message: string,
      readonly status: number,
      readonly code?: string,
    ) {
      super(message);
      this.name = 'AuthApiError';
    }
  }
  const cases: [unknown, string][] = [
    [null, 'unknown_error'],
    [undefined, 'unknown_error'],
    ['offline', 'error: offline'],
    ['', 'error: unknown_error'],
    [
      new AuthApiError('Invalid login credentials', 400, 'invalid_credentials'),
      'invalid_credentials: Invalid login credentials',
    ],
    [new AuthApiError('Bad Gateway', 502), '502: Bad Gateway'],
    [new TypeError('Load failed'), 'TypeError: Load failed'],
    [new AccountError('email_sign_in_timeout'), 'email_sign_in_timeout: email_sign_in_timeout'],
    [{}, 'Object: unknown_error'],
    [new DOMException('This operation was aborted', 'AbortError'), 'AbortError: This operation was aborted'],
  ];
  for (const [error, expected] of cases) {
    assert.equal(describeAuthError(error), expected);
  }
});

test('secure-store keys: "auth_" and the first 48 hex digits of the SHA-256 of the storage key', async () => {
  for (const key of ['tolvane_desktop_auth', 'tolvane_desktop_auth-code-verifier', 'è']) {
    const expected = `auth_${createHash('sha256').update(key, 'utf8').digest('hex').slice(0, 48)}`;
    const mapped = await secureStoreKeyFor(key);
    assert.equal(mapped, expected);
    assert.equal(mapped.length, 53);
  }
});

test('readAuthCallback: only tolvane://auth/callback, one code of at most 2048 characters', () => {
  const long = 'c'.repeat(2048);
  const cases: [unknown, ReturnType<typeof readAuthCallback>][] = [
    ['tolvane://auth/callback?code=abc', { kind: 'code', code: 'abc' }],
    ['tolvane://auth/callback?code=abc&state=x&extra=1', { kind: 'code', code: 'abc' }],
    ['tolvane://auth/callback?code=abc&code=abc', { kind: 'code', code: 'abc' }],
    ['tolvane://auth/callback?code=abc&code=xyz', { kind: 'rejected', reason: 'repeated code parameter' }],
    [`tolvane://auth/callback?code=${long}`, { kind: 'code', code: long }],
    [`tolvane://auth/callback?code=${long}c`, { kind: 'no_code' }],
    ['tolvane://auth/callback', { kind: 'no_code' }],
    ['tolvane://auth/callback?code=', { kind: 'no_code' }],
    ['tolvane://auth/callback?error=access_denied', { kind: 'provider_error', text: 'access_denied' }],
    [
      'tolvane://auth/callback?error=access_denied&error_description=User+said+no&code=abc',
      { kind: 'provider_error', text: 'User said no' },
    ],
    ['tolvane://proof/import?code=abc', { kind: 'other' }],
    ['tolvane://auth/other?code=abc', { kind: 'other' }],
    ['https://auth/callback?code=abc', { kind: 'other' }],
    ['not a url', { kind: 'other' }],
    [42, { kind: 'other' }],
  ];
  for (const [link, expected] of cases) {
    assert.deepEqual(readAuthCallback(link), expected, String(link).slice(0, 80));
  }
});

test('checkDesktopConfig: an object whose origins are https or this machine', () => {
  const good = {
    supabase_url: 'https://auth.example',
    supabase_anon_key: 'k',
    api_origin: 'http://127.0.0.1:9',
  };
  assert.deepEqual(checkDesktopConfig(good), good);
  assert.deepEqual(checkDesktopConfig({ supabase_url: 'http://localhost:8080' }), {
    supabase_url: 'http://localhost:8080',
  });
  const refused: [unknown, string][] = [
    [null, 'not a JSON object'],
    [[good], 'not a JSON object'],
    ['text', 'not a JSON object'],
    [{ supabase_url: 'http://auth.example' }, 'supabase_url is neither https nor this machine'],
    [{ supabase_url: 'javascript:alert(1)' }, 'supabase_url is neither https nor this machine'],
    [{ supabase_url: 'https://user:pw@auth.example' }, 'supabase_url is neither https nor this machine'],
    [{ api_origin: 'file:///etc/passwd' }, 'api_origin is neither https nor this machine'],
    [{ supabase_anon_key: { toString: 1 } }, 'supabase_anon_key is not text'],
  ];
  for (const [value, reason] of refused) {
    assert.equal(checkDesktopConfig(value), reason);
  }
});

test('the authenticated request core: renews first when due, once on 401, never a third send', async () => {
  const fresh = { access_token: 'old', expires_at: Date.now() / 1000 + 3600 };
  const due = { access_token: 'old', expires_at: Date.now() / 1000 + 30 };
  const run = async (session: typeof fresh, statuses: number[]) => {
    const sent: string[] = [];
    let refreshes = 0;
    const result = await runAuthenticatedRequest(
      session,
      async () => ({ access_token: `new${++refreshes}`, expires_at: Date.now() / 1000 + 3600 }),
      async (token) => {
        sent.push(token);
        return new Response(null, { status: statuses[sent.length - 1] });
      },
    );
    return { sent, refreshes, status: result.response.status, used: result.session.access_token };
  };
  assert.deepEqual(await run(fresh, [200]), { sent: ['old'], refreshes: 0, status: 200, used: 'old' });
  assert.deepEqual(await run(due, [200]), { sent: ['new1'], refreshes: 1, status: 200, used: 'new1' });
  assert.deepEqual(await run(fresh, [401, 200]), {
    sent: ['old', 'new1'],
    refreshes: 1,
    status: 200,
    used: 'new1',
  });
  assert.deepEqual(await run(fresh, [401, 401]), {
    sent: ['old', 'new1'],
    refreshes: 1,
    status: 401,
    used: 'new1',
  });
  // Renewed because due, then a 401: returned as it is.
  assert.deepEqual(await run(due, [401]), { sent: ['new1'], refreshes: 1, status: 401, used: 'new1' });
  await assert.rejects(
    runAuthenticatedRequest(fresh, undefined, async () => new Response()),
    {
      message: 'invalid_authenticated_request',
    },
  );
  await assert.rejects(
    runAuthenticatedRequest(
      null,
      async () => fresh,
      async () => new Response(),
    ),
    { message: 'desktop_auth_required' },
  );
  await assert.rejects(
    runAuthenticatedRequest(
      due,
      async () => ({}),
      async () => new Response(),
    ),
    { message: 'desktop_session_refresh_failed' },
  );
});

// ---------------------------------------------------------------------------------------------
// Against the local service

// Node 20 has no WebSocket, which the client's realtime part (unused here) wants at creation;
// the web view has one.
(globalThis as { WebSocket?: unknown }).WebSocket ??= class {};
// With the test DOM the client takes Node for a browser and opens a BroadcastChannel per client
// to follow other tabs, which would keep Node running; the app has one client and no tabs.
delete (globalThis as { BroadcastChannel?: unknown }).BroadcastChannel;

interface Seen {
  url: string;
  authorization: string | null;
  body: string;
}
const seen: Seen[] = [];
const realFetch = globalThis.fetch;
globalThis.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = input instanceof Request ? input.url : String(input);
  const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));
  seen.push({
    url,
    authorization: headers.get('Authorization'),
    body: typeof init?.body === 'string' ? init.body : '',
  });
  return realFetch(input, init);
};
const calls = (fragment: string) => seen.filter((s) => s.url.includes(fragment)).length;

interface Harness {
  bridge: HeadlessBridge;
  stateDir: string;
  opened: string[];
  changes: number;
}

/** A bridge pointed at `origin`, its diagnostics log in a folder of its own, the opener recorded. */
function startHarness(origin: string, dataDir?: string): Harness {
  const stateDir = mkdtempSync(path.join(tmpdir(), 'tolvane-state-'));
  process.env.TOLVANE_SERVICE_ORIGIN = origin;
  process.env.XDG_STATE_HOME = stateDir;
  delete process.env.LOCALAPPDATA;
  const bridge = startBridge({ dataDir });
  const harness: Harness = { bridge, stateDir, opened: [], changes: 0 };
  installHostChannel({
    ...bridge,
    request: async (op, args = {}) => {
      if (op === 'opener:open_url') {
        harness.opened.push(String(args.url));
        return null;
      }
      return bridge.request(op, args);
    },
  });
  return harness;
}

function diagnostics(harness: Harness): string {
  const file = path.join(harness.stateDir, 'com.tolvane.desktop', 'logs', 'auth.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

/** Diagnostics are sent without waiting for the log: wait until the line is there. */
async function logged(harness: Harness, line: RegExp): Promise<void> {
  for (let i = 0; i < 100 && !line.test(diagnostics(harness)); i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.match(diagnostics(harness), line);
}

async function stopHarness(harness: Harness): Promise<void> {
  stopAccount();
  await harness.bridge.stop();
  rmSync(harness.stateDir, { recursive: true, force: true });
}

// Reading the dialog builds it, as opening it does.
const text = (id: string) => maybeById(id)?.textContent?.trim() ?? '';
const shown = (id: string) => !(maybeById(id)?.hidden ?? true);

/** The tokens the client sent or received so far: none may appear in any log or store. */
function secretsSeen(): string[] {
  const secrets = new Set<string>([TEST_PASSWORD]);
  for (const s of seen) {
    if (s.authorization?.startsWith('Bearer ') && !s.url.includes('/auth/v1/')) {
      secrets.add(s.authorization.slice('Bearer '.length));
    }
    const refresh = /"refresh_token":"([^"]+)"/.exec(s.body);
    if (refresh) {
      secrets.add(refresh[1]);
    }
  }
  return [...secrets];
}

describe('sign-in against the local service', () => {
  let service: LocalService;
  let harness: Harness;

  before(async () => {
    loadMarkup();
    installHostEvents();
    // A long sign-in delay, so the throttled attempt below is held back however slow the machine.
    service = await startService({ loginThrottleBaseMs: 600_000 });
    harness = startHarness(service.origin);
    await startAccount('en', () => {
      harness.changes += 1;
    });
  });
  after(async () => {
    await stopHarness(harness);
    await service.stop();
  });

  test('start-up with the service: signed out, the form shown, the configuration in use', () => {
    assert.equal(currentDesktopConfig()?.auth_redirect_url, 'tolvane://auth/callback');
    assert.deepEqual(accountState(), { authenticated: false, userId: null, email: null });
    assert.equal(shown('loginForm'), true);
    assert.equal(shown('accountOffline'), false);
    assert.equal(text('accountTitle'), 'Sign in to sync');
    for (const id of ['emailLogin', 'googleLogin', 'createWebAccount', 'logoutButton']) {
      assert.notEqual(text(id), '', `${id} has a label`);
    }
  });

  test('a wrong password shows "Incorrect email or password." and leaves the form usable', async () => {
    await signInWithEmail(TEST_EMAIL, 'not the password at all');
    assert.equal(text('authMessage'), 'Incorrect email or password.');
    assert.equal(accountState().authenticated, false);
    assert.equal((maybeById('emailLogin') as HTMLButtonElement).disabled, false);
    await logged(harness, /email_sign_in_error\tinvalid_credentials: /);
  });

  test('repeated wrong passwords are held back (429) and say so', async () => {
    const guessed = 'nobody-here@tolvane.test';
    for (let i = 0; i < 5; i += 1) {
      await signInWithEmail(guessed, `wrong password ${i}`);
      assert.equal(text('authMessage'), 'Incorrect email or password.');
    }
    await signInWithEmail(guessed, 'wrong password 5');
    assert.equal(text('authMessage'), 'Too many sign-in attempts. Wait a moment and try again.');
    assert.equal((maybeById('emailLogin') as HTMLButtonElement).disabled, false);
    await logged(harness, /email_sign_in_error\tover_request_rate_limit: /);
  });

  test('e-mail sign-in, then a 401 renews once and resends once; a second 401 reaches the caller', async () => {
    await signInWithEmail(`  ${TEST_EMAIL} `, TEST_PASSWORD);
    assert.equal(accountState().email, TEST_EMAIL);
    assert.equal(text('authMessage'), 'Account securely connected.');
    assert.equal(text('accountLabel'), TEST_EMAIL);
    assert.equal(shown('accountProfile'), true);
    assert.equal(harness.changes, 1);

    const body = JSON.stringify({});
    const plain = await authenticatedRequest('api/desktop/sync', { method: 'POST', body });
    assert.equal(plain.status, 400, 'authenticated; the sync endpoint refuses a body without a device');

    const refreshesBefore = calls('grant_type=refresh_token');
    const sendsBefore = calls('/api/desktop/sync');
    await service.fault({ method: 'POST', path: '/api/desktop/sync', status: 401, times: 1 });
    const renewed = await authenticatedRequest('/api/desktop/sync', { method: 'POST', body });
    assert.equal(renewed.status, 400);
    assert.equal(calls('grant_type=refresh_token') - refreshesBefore, 1);
    assert.equal(calls('/api/desktop/sync') - sendsBefore, 2);

    await service.fault({ method: 'POST', path: '/api/desktop/sync', status: 401, times: 2 });
    const refused = await authenticatedRequest('/api/desktop/sync', { method: 'POST', body });
    assert.equal(refused.status, 401);
    assert.equal(calls('grant_type=refresh_token') - refreshesBefore, 2);
    assert.equal(calls('/api/desktop/sync') - sendsBefore, 4);
    await logged(harness, /session_refreshed\taccess token renewed/);
  });

  test('sign-out removes the session from this device', async () => {
    await signOut();
    assert.equal(accountState().authenticated, false);
    assert.equal(harness.changes, 2);
    const stored = await harness.bridge.request('secure_store_get', {
      key: await secureStoreKeyFor('tolvane_desktop_auth'),
    });
    assert.equal(stored, null);
    await assert.rejects(authenticatedRequest('/api/desktop/sync'), { message: 'desktop_auth_required' });
  });

  test('browser sign-in: the callback delivered twice is exchanged once; long codes are dropped', async () => {
    await signInWithGoogle();
    assert.equal(
      text('authMessage'),
      'Complete sign-in in your browser. This window will update automatically.',
    );
    assert.equal(harness.opened.length, 1);
    const provider = new URL(harness.opened[0]);
    assert.equal(provider.origin + provider.pathname, `${service.origin}/auth/v1/authorize`);

    // What the browser does with the sign-in page's form.
    const form = new URLSearchParams(provider.searchParams);
    form.set('email', TEST_EMAIL);
    form.set('password', TEST_PASSWORD);
    const answer = await realFetch(`${service.origin}/auth/v1/authorize`, {
      method: 'POST',
      body: form,
      redirect: 'manual',
    });
    assert.equal(answer.status, 303);
    const link = answer.headers.get('Location') ?? '';
    assert.match(link, /^tolvane:\/\/auth\/callback\?code=/);

    const exchangesBefore = calls('grant_type=pkce');
    await handleAuthCallback(`tolvane://auth/callback?code=${'x'.repeat(2049)}`);
    assert.equal(calls('grant_type=pkce'), exchangesBefore, 'a 2049-character code is not sent');

    // At launch and again as an event.
    const emit = (globalThis as { __tolvaneEmit?: (e: string, p: unknown) => void }).__tolvaneEmit;
    const launched = handleAuthCallback(link);
    emit?.('deep-link://new-url', [link]);
    await launched;
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(calls('grant_type=pkce') - exchangesBefore, 1);
    assert.equal(accountState().email, TEST_EMAIL);
    assert.equal(harness.changes, 3);
    await logged(harness, /session_created\tuser=present/);
  });

  test('nothing secret reaches the diagnostics log, the request log, the database or the store keys', async () => {
    const secrets = secretsSeen();
    assert.ok(secrets.length >= 3, 'the password and at least two tokens were seen');
    await harness.bridge.request('sql:load', { db: 'sqlite:tolvane.db' });
    const databaseFiles = readdirSync(harness.bridge.dataDir)
      .filter((name) => name.startsWith('tolvane.db'))
      .map((name) => readFileSync(path.join(harness.bridge.dataDir, name), 'latin1'));
    assert.ok(databaseFiles.length > 0);
    for (const place of [diagnostics(harness), service.log(), ...databaseFiles]) {
      for (const secret of secrets) {
        assert.equal(place.includes(secret), false);
      }
    }
  });
});

describe('renewal before expiry, against a service whose tokens last 30 s', () => {
  let service: LocalService;
  let harness: Harness;

  before(async () => {
    loadMarkup();
    service = await startService({ tokenLifetime: 30 });
    harness = startHarness(service.origin);
    await startAccount('en', () => undefined);
    await signInWithEmail(TEST_EMAIL, TEST_PASSWORD);
  });
  after(async () => {
    await stopHarness(harness);
    await service.stop();
  });

  test('a session expiring within 60 s is renewed first; two requests share one renewal', async () => {
    assert.equal(accountState().authenticated, true);
    const init = { method: 'POST', body: '{}' };
    const renewals = () => diagnostics(harness).match(/session_refreshed/g)?.length ?? 0;
    // The client renews a session that is this close to its end while loading it too, so one
    // renewal of the module costs it more than one call: the pair must cost what one costs.
    let refreshes = calls('grant_type=refresh_token');
    let renewed = renewals();
    let sends = calls('/api/desktop/sync');
    assert.equal((await authenticatedRequest('/api/desktop/sync', init)).status, 400);
    const single = calls('grant_type=refresh_token') - refreshes;
    assert.ok(single >= 1, 'renewed before sending');
    await logged(harness, /session_refreshed/);
    assert.equal(renewals() - renewed, 1);
    assert.equal(calls('/api/desktop/sync') - sends, 1, 'sent once, with the renewed token');

    refreshes = calls('grant_type=refresh_token');
    renewed = renewals();
    sends = calls('/api/desktop/sync');
    const [a, b] = await Promise.all([
      authenticatedRequest('/api/desktop/sync', init),
      authenticatedRequest('/api/desktop/sync', init),
    ]);
    assert.deepEqual([a.status, b.status], [400, 400]);
    assert.equal(calls('grant_type=refresh_token') - refreshes, single);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(renewals() - renewed, 1);
    assert.equal(calls('/api/desktop/sync') - sends, 2);
  });
});

describe('when the service cannot be used', () => {
  test('a malformed configuration with nothing cached: local mode, a diagnostic line', async () => {
    loadMarkup();
    const service = await startService();
    const harness = startHarness(service.origin);
    try {
      await service.fault({ path: '/api/desktop/config', malformed: true, times: 1 });
      await startAccount('it', () => undefined);
      assert.equal(currentDesktopConfig(), null);
      assert.equal(shown('accountOffline'), true);
      assert.equal(shown('loginForm'), false);
      assert.equal(text('offlineTitle'), 'Modalità locale disponibile');
      await logged(harness, /config_unavailable\tSyntaxError: /);
      await signInWithEmail(TEST_EMAIL, TEST_PASSWORD);
      assert.equal(accountState().authenticated, false);
    } finally {
      await stopHarness(harness);
      await service.stop();
    }
  });

  test('a configuration answer that never comes is given up after 10 s: local mode', async () => {
    loadMarkup();
    const service = await startService();
    const harness = startHarness(service.origin);
    try {
      await service.fault({ path: '/api/desktop/config', delayMs: 11000, times: 1 });
      await startAccount('en', () => undefined);
      assert.equal(currentDesktopConfig(), null);
      assert.equal(shown('accountOffline'), true);
      assert.equal(text('offlineTitle'), 'Local mode is available');
      await logged(harness, /config_unavailable\tAbortError: /);
    } finally {
      await stopHarness(harness);
      await service.stop();
    }
  });

  test('unreachable after one good start: the cached configuration and the stored session are used', async () => {
    loadMarkup();
    const service = await startService();
    const dataDir = mkdtempSync(path.join(tmpdir(), 'tolvane-ui-'));
    // The memory store lives as long as one bridge, so both starts share one bridge.
    const harness = startHarness(service.origin, dataDir);
    try {
      await startAccount('en', () => undefined);
      await signInWithEmail(TEST_EMAIL, TEST_PASSWORD);
      const config = currentDesktopConfig();
      stopAccount();
      await service.stop();

      let changes = 0;
      await startAccount('en', () => {
        changes += 1;
      });
      assert.deepEqual(currentDesktopConfig(), config);
      assert.equal(accountState().email, TEST_EMAIL);
      assert.equal(changes, 1);
      await logged(harness, /config_unavailable\t/);
    } finally {
      await stopHarness(harness);
      rmSync(dataDir, { recursive: true, force: true });
    }
  });
});
