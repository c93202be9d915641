// Sign-in through the account module (the real authentication client, the headless bridge's
// credential store) and an authenticated request, each as a ratio to the same request made by
// curl to the same local service in the same run:
// 1. e-mail sign-in: signInWithEmail → the session stored, against curl's password grant;
// 2. authenticatedRequest('/api/desktop/sync') (answered 501 by the stand-in), against curl with
//    the same bearer token.
// The service hashes passwords with scrypt, so both sides of (1) are dominated by it; curl's
// figures include starting the process, so (2) is also set against a bare fetch in this process.
import { spawn } from 'node:child_process';
import {
  accountState,
  authenticatedRequest,
  currentDesktopConfig,
  secureStorage,
  signInWithEmail,
  startAccount,
  stopAccount,
} from '../ui/cloud/account';
import { installHostChannel, startBridge } from '../ui/tests/bridge';
import { TEST_EMAIL, TEST_PASSWORD, startService } from '../ui/tests/serviceProcess';

// Node 20 has no WebSocket, which the client's realtime part (unused here) wants at creation.
(globalThis as { WebSocket?: unknown }).WebSocket ??= class {};

const ROUNDS = Number(process.env.TOLVANE_BENCH_ROUNDS ?? 40);
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

async function time(run: () => Promise<unknown>): Promise<number> {
  const start = performance.now();
  await run();
  return performance.now() - start;
}

/** curl with its options on standard input, so no token appears in a command line. */
function curl(config: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = spawn('curl', ['-sS', '-K', '-', '-o', '/dev/null', '-w', '%{http_code}'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('exit', () => resolve(out));
    child.stdin.end(config);
  });
}

const quote = (text: string) => `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;

const service = await startService();
process.env.TOLVANE_SERVICE_ORIGIN = service.origin;
const bridge = startBridge();
installHostChannel(bridge);
try {
  await startAccount('en', () => undefined);
  const config = currentDesktopConfig();
  if (!config) throw new Error('the account module did not reach the service');
  const anonKey = String(config.supabase_anon_key ?? '');
  const signInConfig = [
    `url = ${quote(`${service.origin}/auth/v1/token?grant_type=password`)}`,
    `header = ${quote(`apikey: ${anonKey}`)}`,
    `header = ${quote('Content-Type: application/json')}`,
    `data = ${quote(JSON.stringify({ email: TEST_EMAIL, password: TEST_PASSWORD }))}`,
  ].join('\n');

  const app: number[] = [];
  const base: number[] = [];
  // Alternate the two sides so load on the machine falls on both alike.
  for (let i = 0; i <= ROUNDS; i++) {
    const a = await time(() => signInWithEmail(TEST_EMAIL, TEST_PASSWORD));
    const b = await time(async () => {
      const status = await curl(signInConfig);
      if (status !== '200') throw new Error(`curl sign-in answered ${status}`);
    });
    if (i > 0) {
      app.push(a);
      base.push(b);
    }
  }
  if (!accountState().authenticated) throw new Error('not signed in');
  const signIn = { app: median(app), curl: median(base) };

  const stored = JSON.parse((await secureStorage.getItem('tolvane_desktop_auth')) ?? '{}') as {
    access_token?: string;
  };
  const requestConfig = [
    `url = ${quote(`${service.origin}/api/desktop/sync`)}`,
    `header = ${quote(`Authorization: Bearer ${stored.access_token ?? ''}`)}`,
    `header = ${quote('Accept: application/json')}`,
    `header = ${quote('Content-Type: application/json')}`,
    `data = ${quote('{}')}`,
  ].join('\n');
  app.length = 0;
  base.length = 0;
  const direct: number[] = [];
  for (let i = 0; i <= ROUNDS * 5; i++) {
    const c = await time(async () => {
      const response = await fetch(`${service.origin}/api/desktop/sync`, {
        method: 'POST',
        body: '{}',
        headers: { Authorization: `Bearer ${stored.access_token ?? ''}`, Accept: 'application/json' },
      });
      await response.text();
    });
    if (i > 0) direct.push(c);
    const a = await time(async () => {
      const response = await authenticatedRequest('/api/desktop/sync', { method: 'POST', body: '{}' });
      await response.text();
      if (response.status !== 501) throw new Error(`request answered ${response.status}`);
    });
    const b = await time(async () => {
      const status = await curl(requestConfig);
      if (status !== '501') throw new Error(`curl request answered ${status}`);
    });
    if (i > 0) {
      app.push(a);
      base.push(b);
    }
  }
  const request = { app: median(app), curl: median(base) };

  const line = (name: string, m: { app: number; curl: number }) =>
    `${name}: app ${m.app.toFixed(2)} ms, curl ${m.curl.toFixed(2)} ms, ratio ${(m.app / m.curl).toFixed(2)}×`;
  console.log(line('e-mail sign-in round trip', signIn));
  console.log(line('authenticated request', request));
  console.log(
    `authenticated request against a bare fetch of the same request in this process: ${median(direct).toFixed(2)} ms, ratio ${(request.app / median(direct)).toFixed(2)}×`,
  );
} finally {
  stopAccount();
  await bridge.stop();
  await service.stop();
}
