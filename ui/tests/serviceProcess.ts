// Test support: runs the local service (tolvane-service) on a free loopback port with a fresh
// store, two accounts and the fault switches on, and offers requests as the desktop makes them.
import { type ChildProcess, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { bridgeBinary } from './bridge';

export const TEST_EMAIL = 'writer@tolvane.test';
export const TEST_PASSWORD = 'correct horse battery staple 42';

/** The seeded accounts: the writer first, then an account of someone else. */
export const ACCOUNTS = [
  { email: TEST_EMAIL, password: TEST_PASSWORD },
  { email: 'other@tolvane.test', password: 'other password 2' },
];

export interface LocalService {
  origin: string;
  anonKey: string;
  logFile: string;
  /** Sets a fault on one endpoint (see the service's README section). */
  fault(fault: Record<string, unknown>): Promise<void>;
  clearFaults(): Promise<void>;
  /** The request log so far. */
  log(): string;
  /** Signs one of `ACCOUNTS` in with its password and returns the access token. */
  signIn(account?: number): Promise<string>;
  /** A request as the account module makes it: the bearer token, a time-out. */
  request(token: string, pathName: string, init: RequestInit, timeoutMs?: number): Promise<Response>;
  /** A sync request of another device of an account, straight to the endpoint. */
  sync(token: string, body: unknown): Promise<Record<string, unknown>>;
  stop(): Promise<void>;
}

export function serviceBinary(): string {
  return (
    process.env.TOLVANE_SERVICE ?? path.resolve(path.dirname(bridgeBinary()), '../../service/tolvane-service')
  );
}

export async function startService(
  options: { tokenLifetime?: number; syncPageBytes?: number; loginThrottleBaseMs?: number } = {},
): Promise<LocalService> {
  const dir = mkdtempSync(path.join(tmpdir(), 'tolvane-service-'));
  const seed = path.join(dir, 'seed.json');
  writeFileSync(seed, JSON.stringify({ users: ACCOUNTS }));
  const logFile = path.join(dir, 'requests.log');
  const args = [
    '--port',
    '0',
    '--store',
    path.join(dir, 'service.db'),
    '--seed',
    seed,
    '--log',
    logFile,
    '--admin',
  ];
  if (options.tokenLifetime) {
    args.push('--token-lifetime', String(options.tokenLifetime));
  }
  if (options.syncPageBytes) {
    args.push('--sync-page-bytes', String(options.syncPageBytes));
  }
  if (options.loginThrottleBaseMs) {
    args.push('--login-throttle-base-ms', String(options.loginThrottleBaseMs));
  }
  const child: ChildProcess = spawn(serviceBinary(), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const origin = await new Promise<string>((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`tolvane-service exited with ${code}`)));
    createInterface({ input: child.stdout! }).on('line', (line) => {
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (match) {
        resolve(match[1]!);
      }
    });
  });
  const config = (await (await fetch(`${origin}/api/desktop/config`)).json()) as {
    supabase_anon_key: string;
  };
  const anonKey = config.supabase_anon_key;
  const admin = async (method: string, body?: unknown) => {
    const response = await fetch(`${origin}/__admin/faults`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) {
      throw new Error(`fault switch answered ${response.status}`);
    }
  };
  const service: LocalService = {
    origin,
    anonKey,
    logFile,
    fault: (fault) => admin('PUT', fault),
    clearFaults: () => admin('DELETE'),
    log: () => readFileSync(logFile, 'utf8'),
    async signIn(account = 0) {
      const response = await fetch(`${origin}/auth/v1/token?grant_type=password`, {
        method: 'POST',
        headers: { apikey: anonKey, 'Content-Type': 'application/json' },
        body: JSON.stringify(ACCOUNTS[account]),
      });
      const body = (await response.json()) as { access_token: string };
      return body.access_token;
    },
    request(token, pathName, init, timeoutMs = 30000) {
      const headers = new Headers(init.headers);
      headers.set('Authorization', `Bearer ${token}`);
      return fetch(`${origin}${pathName}`, { ...init, headers, signal: AbortSignal.timeout(timeoutMs) });
    },
    async sync(token, body) {
      const response = await service.request(token, '/api/desktop/sync', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return (await response.json()) as Record<string, unknown>;
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return service;
}
