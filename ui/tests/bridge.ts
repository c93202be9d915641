// Test support: runs the real headless bridge (tolvane-bridge) and installs the web view's
// message channel in Node, so UI modules reach the real host commands and SQL bridge.
import { type ChildProcessWithoutNullStreams, execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

export interface HeadlessBridge {
  dataDir: string;
  /** Sends one request and resolves with its reply's result (rejects with the error string). */
  request(op: string, args?: Record<string, unknown>): Promise<unknown>;
  stop(): Promise<void>;
}

export function bridgeBinary(): string {
  return process.env.TOLVANE_BRIDGE ?? path.resolve('build/dev/host/cli/tolvane-bridge');
}

/**
 * Runs SQL on a data folder's database as the host's own schema work, outside the bridge (which
 * refuses schema changes from the page): test set-up such as a trigger that makes a write fail.
 */
export function hostSql(dataDir: string, sql: string): void {
  execFileSync('python3', [
    '-c',
    'import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\nc.executescript(sys.argv[2])\nc.close()',
    path.join(dataDir, 'tolvane.db'),
    sql,
  ]);
}

export function startBridge(
  options: { dataDir?: string; credentialStore?: 'memory' | 'secret-service' } = {},
) {
  const dataDir = options.dataDir ?? mkdtempSync(path.join(tmpdir(), 'tolvane-ui-'));
  const child: ChildProcessWithoutNullStreams = spawn(
    bridgeBinary(),
    ['--data-dir', dataDir, '--credential-store', options.credentialStore ?? 'memory'],
    { stdio: ['pipe', 'pipe', 'pipe'] },
  );
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  let next = 1;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const reply = JSON.parse(line) as { id: number | null; ok: boolean; result?: unknown; error?: string };
    if (reply.id === null) {
      // The bridge could not read a request (so it cannot say which): fail every waiting one
      // rather than leave a test hanging.
      for (const waiter of pending.values()) {
        waiter.reject(reply.error);
      }
      pending.clear();
      return;
    }
    const waiter = pending.get(reply.id);
    pending.delete(reply.id);
    if (reply.ok) {
      waiter?.resolve(reply.result);
    } else {
      waiter?.reject(reply.error);
    }
  });
  const bridge: HeadlessBridge = {
    dataDir,
    request(op, args = {}) {
      const id = next++;
      if (child.stdin.writableEnded) {
        // A late call of a module whose test is over: refused, never written to a closed pipe.
        return Promise.reject('bridge stopped');
      }
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        child.stdin.write(`${JSON.stringify({ id, op, args })}\n`);
      });
    },
    async stop() {
      child.stdin.end();
      await new Promise((r) => child.once('exit', r));
      if (!options.dataDir) {
        rmSync(dataDir, { recursive: true, force: true });
      }
    },
  };
  return bridge;
}

/** Sees every host call before it is sent; throwing makes the call fail with that error. */
export type HostInterceptor = (op: string, args: Record<string, unknown>) => void;

/**
 * Makes `window.webkit.messageHandlers.tolvane` forward to the bridge, as the web view does:
 * the message is the JSON text of {op, args}; the reply is the result's JSON text, an error
 * rejects with an Error whose message is the host's string.
 */
export function installHostChannel(bridge: HeadlessBridge, intercept?: HostInterceptor): void {
  (globalThis as { webkit?: unknown }).webkit = {
    messageHandlers: {
      tolvane: {
        async postMessage(message: string) {
          const { op, args } = JSON.parse(message) as { op: string; args: Record<string, unknown> };
          intercept?.(op, args);
          try {
            return JSON.stringify(await bridge.request(op, args));
          } catch (error) {
            throw new Error(String(error));
          }
        },
      },
    },
  };
}
