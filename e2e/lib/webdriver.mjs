// A small WebDriver client for WebKitWebDriver, enough to drive the real application.
import { spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class WebDriverError extends Error {
  constructor(error, message) {
    super(`${error}: ${message}`);
    this.error = error;
  }
}

export class Driver {
  static async start({ env = process.env, binary = 'WebKitWebDriver' } = {}) {
    const port = await freePort();
    // The driver's output goes to a file: a pipe would be inherited by the application it
    // launches and keep this process alive for as long as the application runs.
    const log = path.join(tmpdir(), `tolvane-webdriver-${port}.log`);
    const out = openSync(log, 'w');
    const child = spawn(binary, [`--port=${port}`], { env, stdio: ['ignore', out, out] });
    closeSync(out);
    const stderr = () => {
      try {
        return readFileSync(log, 'utf8');
      } catch {
        return '';
      }
    };
    const driver = new Driver(`http://127.0.0.1:${port}`, child, stderr);
    for (let i = 0; i < 100; i++) {
      if (child.exitCode !== null) {
        throw new Error(`WebKitWebDriver exited: ${stderr()}`);
      }
      try {
        const status = await driver.request('GET', '/status');
        if (status?.ready !== false) {
          return driver;
        }
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    child.kill();
    throw new Error('WebKitWebDriver did not start');
  }

  constructor(base, child, stderr) {
    this.base = base;
    this.child = child;
    this.stderr = stderr;
  }

  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await response.json();
    const value = json.value;
    if (!response.ok || (value && typeof value === 'object' && 'error' in value && value.error)) {
      throw new WebDriverError(value?.error ?? response.status, value?.message ?? '');
    }
    return value;
  }

  async newSession(capabilities) {
    const value = await this.request('POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    return new Session(this, value.sessionId);
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await new Promise((r) => {
        const t = setTimeout(() => {
          this.child.kill('SIGKILL');
          r();
        }, 3000);
        this.child.once('exit', () => {
          clearTimeout(t);
          r();
        });
      });
    }
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  cmd(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  /** Runs `script` (a function body) in the page and returns its value. */
  exec(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  /** Runs an async function body; its resolved value (or thrown text) comes back. */
  async execAsync(script, ...args) {
    const wrapped = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${script} })(...Array.from(arguments).slice(0, -1))
        .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: error instanceof Error ? error.message : error }));`;
    const result = await this.cmd('POST', '/execute/async', { script: wrapped, args });
    if (!result.ok) {
      const error = new Error(String(result.error));
      error.value = result.error;
      throw error;
    }
    return result.value;
  }

  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  windowHandles() {
    return this.cmd('GET', '/window/handles');
  }

  url() {
    return this.cmd('GET', '/url');
  }

  async delete() {
    try {
      await this.cmd('DELETE', '');
    } catch {
      // the application may already be gone
    }
  }
}
