// What confines the page in the real application: only the top frame of the app's page reaches
// the host, every response of the app's scheme carries the policy, the top frame shows nothing
// of the scheme but the app's page, and no speculative connection leaves the policy.
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchApp, sleep } from './lib/app.mjs';

const APP_PAGE = 'tolvane-app://main/index.html';
const FRAMES_PAGE = 'tolvane-app://main/__test__/frames.html';

// Runs in a frame: tries to have the host sign, then reports to the parent.
const probe = (kind) => `(async () => {
  const report = { kind: ${JSON.stringify(kind)}, ran: true, handler: false, answer: null, error: null };
  try {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvane;
    report.handler = !!handler;
    if (handler) {
      report.answer = await handler.postMessage(JSON.stringify({ op: 'device_sign', args: { hash: '${'a'.repeat(64)}' } }));
    }
  } catch (error) {
    report.error = String((error && error.message) || error);
  }
  parent.postMessage(report, '*');
})();`;

const FRAMES = `<!doctype html><meta charset="utf-8"><title>frames</title><body><script>
window.__reports = [];
addEventListener('message', (event) => window.__reports.push(event.data));
</script></body>`;

describe('confinement', () => {
  let app;
  let pages;
  before(async () => {
    pages = await mkdtemp(path.join(tmpdir(), 'tolvane-test-pages-'));
    await writeFile(path.join(pages, 'frames.html'), FRAMES);
    await writeFile(path.join(pages, 'frame.html'), `<!doctype html><script>${probe('sandboxed')}</script>`);
    app = await launchApp({ env: { TOLVANE_TEST_PAGES: pages } });
    await app.waitFor(`return !!document.documentElement.dataset.bootStage`);
  });
  after(async () => {
    await app?.cleanup();
    if (pages) await rm(pages, { recursive: true, force: true });
  });

  test('the top frame shows no document of the scheme but the app page', async () => {
    await app.exec(`window.__marker = 'still here'`);
    for (const url of ['tolvane-app://main/assets/style.css', 'tolvane-app://main/missing']) {
      await app.session.cmd('POST', '/url', { url }).catch(() => {});
      await sleep(300);
      assert.equal(await app.session.url(), APP_PAGE, url);
      assert.equal(await app.exec('return window.__marker'), 'still here', url);
    }
  });

  test('a preconnect opens no connection outside the policy', async () => {
    let connections = 0;
    const server = createServer((socket) => {
      connections += 1;
      socket.destroy();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      const { port } = server.address();
      await app.exec(
        `for (const rel of ['preconnect', 'dns-prefetch', 'prefetch']) {
           const link = document.createElement('link');
           link.rel = rel;
           link.href = 'http://127.0.0.1:' + arguments[0] + '/' + rel;
           document.head.append(link);
         }`,
        port,
      );
      await sleep(1500);
      assert.equal(connections, 0);
    } finally {
      server.close();
    }
  });

  test('every response of the app scheme carries the policy', async () => {
    // Fetched from a test page: the app page's own policy allows no fetch of its origin.
    await app.session.cmd('POST', '/url', { url: FRAMES_PAGE });
    const policies = await app.execAsync(`
      const out = {};
      for (const p of ['/index.html', '/assets/style.css', '/assets/main.js', '/assets/logo.png', '/missing']) {
        const response = await fetch(p);
        out[p] = [response.status, response.headers.get('content-security-policy')];
      }
      return out;`);
    const [, policy] = policies['/index.html'];
    assert.match(policy, /script-src 'self'/);
    assert.deepEqual(policies, {
      '/index.html': [200, policy],
      '/assets/style.css': [200, policy],
      '/assets/main.js': [200, policy],
      '/assets/logo.png': [200, policy],
      '/missing': [404, policy],
    });
  });

  test('no frame of any kind reaches the host; the top frame does', async () => {
    await app.session.cmd('POST', '/url', { url: FRAMES_PAGE });
    await app.waitFor(`return Array.isArray(window.__reports)`);
    const sign = { hash: 'b'.repeat(64) };
    assert.match((await app.invoke('device_sign', sign)).signature, /^[A-Za-z0-9+/]+=*$/);

    const kinds = ['srcdoc', 'sandboxed srcdoc', 'sandboxed', 'blob', 'data'];
    await app.exec(
      `const [probes] = arguments;
       const frame = (setup) => { const f = document.createElement('iframe'); setup(f); document.body.append(f); };
       const page = (kind) => '<!doctype html><script>' + probes[kind] + '</' + 'script>';
       frame((f) => { f.srcdoc = page('srcdoc'); });
       frame((f) => { f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = page('sandboxed srcdoc'); });
       frame((f) => { f.setAttribute('sandbox', 'allow-scripts'); f.src = 'frame.html'; });
       frame((f) => { f.src = URL.createObjectURL(new Blob([page('blob')], { type: 'text/html' })); });
       frame((f) => { f.src = 'data:text/html,' + encodeURIComponent(page('data')); });`,
      Object.fromEntries(kinds.map((kind) => [kind, probe(kind)])),
    );
    await sleep(2000);
    const reports = await app.exec(`return window.__reports`);
    for (const report of reports) {
      assert.deepEqual(
        { handler: report.handler, answer: report.answer },
        { handler: false, answer: null },
        report.kind,
      );
    }
    // The sandboxed page of the app's own scheme loads and runs: it is the host that refuses it.
    assert.ok(
      reports.some((report) => report.kind === 'sandboxed' && report.ran),
      JSON.stringify(reports),
    );
    console.log(`frames that ran: ${reports.map((report) => report.kind).join(', ')}`);
  });
});
