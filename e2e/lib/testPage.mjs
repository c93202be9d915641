// Test pages in the application's own WebKit: a script bundled from the project's own modules,
// a page that loads it, served only under --automation as tolvane-app://main/__test__/page.html.
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { launchApp } from './app.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

/** A page document that loads the bundled script; `head` and `body` are markup of the test's own. */
export function testPageHtml({ title = 'test page', head = '', body = '' } = {}) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${title}</title>
${head}<script src="/__test__/page.js"></script></head>
<body>${body}</body></html>`;
}

/** The body of the application's own page, for test pages that need its markup. */
export async function appBodyMarkup() {
  const index = await readFile(path.join(root, 'ui', 'index.html'), 'utf8');
  return index.slice(index.indexOf('<body>') + '<body>'.length, index.indexOf('</body>'));
}

/**
 * Bundles `script` (TypeScript importing the project's modules by paths from the repository
 * root), writes `html` and any extra `files`, starts the application on the page and waits for
 * `ready` (a WebDriver script returning true). Returns the app and `close`.
 */
export async function openTestPage({ script, html, files = {}, ready }) {
  const pages = await mkdtemp(path.join(tmpdir(), 'tolvane-test-pages-'));
  const remove = () => rm(pages, { recursive: true, force: true });
  let app;
  try {
    await build({
      stdin: { contents: script, resolveDir: root, loader: 'ts' },
      bundle: true,
      format: 'iife',
      target: 'safari16',
      outfile: path.join(pages, 'page.js'),
      logLevel: 'warning',
    });
    await writeFile(path.join(pages, 'page.html'), html);
    for (const [name, text] of Object.entries(files)) {
      await writeFile(path.join(pages, name), text);
    }
    app = await launchApp({ env: { TOLVANE_TEST_PAGES: pages } });
    await app.session.cmd('POST', '/url', { url: 'tolvane-app://main/__test__/page.html' });
    await app.waitFor(ready);
  } catch (error) {
    await app?.cleanup();
    await remove();
    throw error;
  }
  return {
    app,
    async close() {
      await app.cleanup();
      await remove();
    },
  };
}
