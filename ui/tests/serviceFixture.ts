// Test support: the local stand-in of the web service (tolvane-service) on a free loopback
// port with a throwaway store and two accounts, and a signed-in client of it.
import { type ChildProcess, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { bridgeBinary } from './bridge';

export const ACCOUNTS = [
  { email: 'writer@example.test', password: 'writer password 1' },
  { email: 'other@example.test', password: 'other password 2' },
];

export function serviceBinary(): string {
  return (
    process.env.TOLVANE_SERVICE ?? path.resolve(path.dirname(bridgeBinary()), '../../service/tolvane-service')
  );
}

export interface LocalService {
  origin: string;
  anonKey: string;
  /** Signs in with a password and returns the access token. */
  signIn(account?: number): Promise<string>;
  /** A request as the account module makes it: the bearer token, a time-out. */
  request(token: string, pathName: string, init: RequestInit, timeoutMs?: number): Promise<Response>;
  /** A sync request of another device of an account, straight to the endpoint. */
  sync(token: string, body: unknown): Promise<Record<string, unknown>>;
  stop(): Promise<void>;
}

export async function startService(options: { admin?: boolean } = {}): Promise<LocalService> {
  const dir = mkdtempSync(path.join(tmpdir(), 'tolvane-service-'));
  const seed = path.join(dir, 'seed.json');
  writeFileSync(seed, JSON.stringify({ users: ACCOUNTS }));
  const args = ['--port', '0', '--store', path.join(dir, 'service.db'), '--seed', seed];
  if (options.admin) {
    args.push('--admin');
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
  const service: LocalService = {
    origin,
    anonKey,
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
