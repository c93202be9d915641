// Test support: runs the local service (tolvane-service) on a free loopback port with a fresh
// store and one account, the fault switches on.
import { type ChildProcess, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { bridgeBinary } from './bridge';

export interface LocalService {
  origin: string;
  logFile: string;
  /** Sets a fault on one endpoint (see the service's README section). */
  fault(fault: Record<string, unknown>): Promise<void>;
  clearFaults(): Promise<void>;
  /** The request log so far. */
  log(): string;
  stop(): Promise<void>;
}

export function serviceBinary(): string {
  return (
    process.env.TOLVANE_SERVICE ?? path.resolve(path.dirname(bridgeBinary()), '../../service/tolvane-service')
  );
}

export const TEST_EMAIL = 'writer@tolvane.test';
export const TEST_PASSWORD = 'correct horse battery staple 42';

export async function startService(options: { tokenLifetime?: number } = {}): Promise<LocalService> {
  const dir = mkdtempSync(path.join(tmpdir(), 'tolvane-service-'));
  const seed = path.join(dir, 'seed.json');
  writeFileSync(seed, JSON.stringify({ users: [{ email: TEST_EMAIL, password: TEST_PASSWORD }] }));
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
  const child: ChildProcess = spawn(serviceBinary(), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const origin = await new Promise<string>((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`tolvane-service exited with ${code}`)));
    createInterface({ input: child.stdout! }).on('line', (line) => {
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (match) {
        resolve(match[1]);
      }
    });
  });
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
  return {
    origin,
    logFile,
    fault: (fault) => admin('PUT', fault),
    clearFaults: () => admin('DELETE'),
    log: () => readFileSync(logFile, 'utf8'),
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
