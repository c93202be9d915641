// The local service and a stand-in system browser, for journeys that reach the cloud.
import { spawn } from 'node:child_process';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { appBinary, sleep } from './app.mjs';

export const serviceBinary =
  process.env.TOLVANE_SERVICE ?? path.resolve(path.dirname(appBinary), '../../service/tolvane-service');

/**
 * Starts `tolvane-service` on a free loopback port with one seeded account; `args` are added to
 * its command line. Resolves once it listens.
 */
export async function startService(dir, { email, password, args = [] }) {
  const seed = path.join(dir, 'seed.json');
  await writeFile(seed, JSON.stringify({ users: [{ email, password }] }));
  const store = path.join(dir, 'service.db');
  const child = spawn(serviceBinary, ['--port', '0', '--store', store, '--seed', seed, ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const origin = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`tolvane-service exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (match) resolve(match[1]);
    });
  });
  return { origin, store, stop: () => child.kill('SIGTERM') };
}

/** A desktop entry that records each URL it is asked to open, the default for http links. */
export async function installRecorder(base) {
  const config = path.join(base, 'config');
  const apps = path.join(base, 'share', 'applications');
  const opened = path.join(base, 'opened.txt');
  await mkdir(config, { recursive: true });
  await mkdir(apps, { recursive: true });
  const script = path.join(base, 'record-url.sh');
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(script, 0o755);
  await writeFile(
    path.join(apps, 'tolvane-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  await writeFile(
    path.join(config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=tolvane-test-browser.desktop\nx-scheme-handler/https=tolvane-test-browser.desktop\n',
  );
  const read = async () => (await readFile(opened, 'utf8').catch(() => '')).split('\n').filter(Boolean);
  return {
    env: { XDG_CONFIG_HOME: config, XDG_DATA_HOME: path.join(base, 'share') },
    opened: read,
    /** The URLs opened so far, once there are at least `count` of them (or after 15 s). */
    async waitOpened(count) {
      const end = Date.now() + 15000;
      let urls = await read();
      while (urls.length < count && Date.now() < end) {
        await sleep(100);
        urls = await read();
      }
      return urls;
    },
  };
}
