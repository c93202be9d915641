// The host's foundation in the real application: page load through the app scheme, host
// round trips, the policy, navigation refusals, single instance and deep links.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import path from 'node:path';
import { launchApp, screenshotDir, secondLaunch, sleep } from './lib/app.mjs';

describe('foundation', () => {
  let app;
  before(async () => {
    app = await launchApp();
    // The page's script has run once the boot has entered its first stage.
    await app.waitFor(`return !!document.documentElement.dataset.bootStage`);
  });
  after(async () => {
    await app?.cleanup();
  });

  test('the window shows the bundled page from the app scheme', async () => {
    assert.equal(await app.session.url(), 'tolvane-app://main/index.html');
    assert.equal(await app.exec('return document.title'), 'Tolvane Desktop');
    const logo = await app.exec(
      `const img = document.querySelector('img'); return img.complete && img.naturalWidth`,
    );
    assert.equal(logo, 512);
    await app.screenshot(path.join(screenshotDir, 'e2e-foundation.png'));
  });

  test('the window opens centred at 1380 x 880 and cannot shrink below 820 x 620', async () => {
    // The virtual screen is 1600 x 1000 (see the README's test command).
    assert.deepEqual(await app.session.cmd('GET', '/window/rect'), {
      x: 110,
      y: 60,
      width: 1380,
      height: 880,
    });
    await app.session.cmd('POST', '/window/rect', { width: 500, height: 400 });
    assert.deepEqual(await app.exec('return [innerWidth, innerHeight]'), [820, 620]);
    await app.session.cmd('POST', '/window/rect', { width: 1380, height: 880 });
  });

  test('host requests round-trip with results and bare error strings', async () => {
    assert.equal(await app.invoke('deep-link:get_current'), null);
    const errors = await app.execAsync(`
      const send = (m) => window.webkit.messageHandlers.tolvane.postMessage(m).then(() => 'resolved', (e) => e.message);
      return [
        await send(JSON.stringify({ op: 'secure_store_get', args: {} })),
        await send(JSON.stringify({ op: 'secure_store_get', args: { key: 5 } })),
        await send(JSON.stringify({ op: 'no_such_command' })),
        await send('not json'),
        await send(42),
        await send(JSON.stringify({ op: 'opener:open_url', args: { url: 'https://evil.example/?https://service.tolvane.invalid' } })),
      ];`);
    assert.deepEqual(errors, [
      'command secure_store_get missing required key key',
      'invalid args `key` for command `secure_store_get`: expected a string',
      'command no_such_command not found',
      'malformed message: not JSON',
      'malformed message: expected a JSON string',
      'not allowed to open url https://evil.example/?https://service.tolvane.invalid',
    ]);
  });

  test('a large message is answered, not fatal', async () => {
    const result = await app.execAsync(`
      const big = 'x'.repeat(8 * 1024 * 1024);
      return window.webkit.messageHandlers.tolvane
        .postMessage(JSON.stringify({ op: 'secure_store_get', args: { key: 1, pad: big } }))
        .then(() => 'resolved', (e) => e.message);`);
    assert.equal(result, 'invalid args `key` for command `secure_store_get`: expected a string');
    assert.equal(await app.invoke('deep-link:get_current'), null);
  });

  test('the policy refuses inline script while the bundle runs', async () => {
    const outcome = await app.execAsync(`
      let violation = null;
      document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; }, { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.append(s);
      const b = document.createElement('button');
      b.setAttribute('onclick', 'window.__handlerRan = true;');
      document.body.append(b);
      b.click();
      b.remove();
      let evalRan = false;
      try { (0, eval)('1'); evalRan = true; } catch {}
      await new Promise((r) => setTimeout(r, 200));
      return { inline: window.__inlineRan === true, handler: window.__handlerRan === true, evalRan, violation: violation?.startsWith('script-src') ?? false };`);
    assert.deepEqual(outcome, { inline: false, handler: false, evalRan: false, violation: true });
    // main.js ran: the boot went through its first stage, a host round trip.
    assert.notEqual(await app.exec(`return document.documentElement.dataset.bootStage`), 'database');
  });

  test('unknown assets are 404s', async () => {
    const status = await app.execAsync(`
      return await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('error');
        img.src = '/assets/missing.png';
      });`);
    assert.equal(status, 'error');
  });

  test('navigation away, frames and new windows are refused', async () => {
    await app.exec(`window.__marker = 'still here'; location.href = 'https://example.invalid/';`);
    await sleep(500);
    assert.equal(await app.exec('return window.__marker'), 'still here');
    await app.exec(`location.href = 'file:///etc/passwd';`);
    await app.exec(`location.href = 'data:text/html,<p>x</p>';`);
    await sleep(500);
    assert.equal(await app.exec('return window.__marker'), 'still here');

    const opened = await app.exec(`return window.open('https://example.invalid/') === null`);
    assert.equal(opened, true);
    assert.equal((await app.session.windowHandles()).length, 1);

    const frames = await app.execAsync(`
      const results = [];
      for (const src of ['https://example.invalid/', 'data:text/html,<script>parent.__framed=1</script>', 'about:blank', '/index.html']) {
        const f = document.createElement('iframe');
        f.src = src;
        document.body.append(f);
        await new Promise((r) => setTimeout(r, 300));
        let reachable = false;
        try { reachable = !!f.contentWindow.webkit?.messageHandlers?.tolvane && f.contentDocument.body.childElementCount > 0; } catch {}
        results.push(reachable);
        f.remove();
      }
      return { results, framed: window.__framed === 1 };`);
    assert.deepEqual(frames, { results: [false, false, false, false], framed: false });
  });

  test('a second launch hands its deep link to the running window and exits 0', async () => {
    const url = 'tolvane://auth/callback?code=x';
    await app.exec(`
      window.__seenLinks = [];
      const emit = window.__tolvaneEmit;
      window.__tolvaneEmit = (event, payload) => {
        if (event === 'deep-link://new-url') window.__seenLinks.push(...payload);
        emit(event, payload);
      };`);
    const { code } = await secondLaunch(app.dirs, [url]);
    assert.equal(code, 0);
    await app.waitFor(`return window.__seenLinks.includes(arguments[0])`, { args: [url] });
    assert.deepEqual(await app.invoke('deep-link:get_current'), [url]);
    assert.equal((await app.session.windowHandles()).length, 1);
  });
});

describe('launch with a deep link', () => {
  test('the launching URL is the current URL', async () => {
    const url = 'tolvane://proof/import?transfer=abc';
    const app = await launchApp({ args: [url] });
    try {
      await app.waitFor(`return !!document.documentElement.dataset.bootStage`);
      assert.deepEqual(await app.invoke('deep-link:get_current'), [url]);
    } finally {
      await app.cleanup();
    }
  });
});
