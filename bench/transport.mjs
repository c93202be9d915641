// Round-trip cost of a trivial host request, through the web view transport and through the
// headless bridge, each as a ratio to a floor measured in the same run:
// - web view: the same message to an echo handler that answers at once (WebKit's IPC alone);
// - headless bridge: the same line through `cat` (the pipe alone).
// Usage: dbus-run-session -- xvfb-run -a node bench/transport.mjs [build dir]
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build', 'dev'));
process.env.TOLVANE_APP ??= path.join(build, 'host', 'app', 'tolvane');
const { launchApp } = await import('../e2e/lib/app.mjs');

const ROUNDS = 2000;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function linePipe(command, args, line) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', () => waiting.shift()?.());
  const once = () =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(line);
    });
  for (let i = 0; i < 200; i++) await once(); // warm up
  const samples = [];
  for (let i = 0; i < ROUNDS; i++) {
    const t = process.hrtime.bigint();
    await once();
    samples.push(Number(process.hrtime.bigint() - t) / 1e3);
  }
  child.stdin.end();
  return median(samples);
}

const request = `${JSON.stringify({ id: 1, op: 'secure_store_get', args: {} })}\n`;
const bridgeUs = await linePipe(
  path.join(build, 'host', 'cli', 'tolvane-bridge'),
  ['--credential-store', 'memory'],
  request,
);
const catUs = await linePipe('cat', [], request);

const app = await launchApp();
let webview;
try {
  await app.waitFor(`return document.readyState === 'complete'`);
  webview = await app.execAsync(
    `
    const rounds = args[0];
    const message = JSON.stringify({ op: 'deep-link:get_current', args: {} });
    const time = async (name) => {
      const handler = window.webkit.messageHandlers[name];
      for (let i = 0; i < 200; i++) await handler.postMessage(message);
      // The page's clock is coarsened, so time the whole run and take the mean.
      const t = performance.now();
      for (let i = 0; i < rounds; i++) await handler.postMessage(message);
      return ((performance.now() - t) * 1000) / rounds;
    };
    return { host: await time('tolvane'), echo: await time('tolvaneEcho') };`,
    ROUNDS,
  );
} finally {
  await app.cleanup();
}

const row = (name, us, floor) =>
  `${name.padEnd(34)} ${us.toFixed(1).padStart(8)} µs   floor ${floor.toFixed(1).padStart(7)} µs   ratio ${(us / floor).toFixed(2)}`;
console.log(`${ROUNDS} sequential round trips (web view: mean; headless: median)`);
console.log(row('web view: deep-link:get_current', webview.host, webview.echo));
console.log(row('headless bridge: secure_store_get', bridgeUs, catUs));
