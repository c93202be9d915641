// The proof report's template: one HTML page holding its own script and styles, allowed by a
// policy in the page itself that names their hashes and lets nothing else load. The proof and
// the report's options go into two JSON data blocks, at the placeholders below, by the app
// (ui/proof/reportExport.ts) and by tolvane-verify --html.
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const ui = path.join(root, 'ui');

export const OPTIONS_PLACEHOLDER = '@@TOLVANE_REPORT_OPTIONS@@';
export const PROOF_PLACEHOLDER = '@@TOLVANE_REPORT_PROOF@@';
export const TEMPLATE_MODULE = 'tolvane-report-template';

const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('base64');

/** The report page with its two placeholders, as text. */
export async function buildReportTemplate() {
  const result = await build({
    stdin: {
      contents: "import { startReport } from './proof/reportPage';\nstartReport();\n",
      resolveDir: ui,
      loader: 'ts',
      sourcefile: 'report-entry.ts',
    },
    bundle: true,
    write: false,
    format: 'iife',
    target: ['safari16', 'chrome110'],
    minify: process.env.TOLVANE_UI_MINIFY !== '0',
    legalComments: 'none',
    charset: 'utf8',
    logLevel: 'warning',
  });
  // "<!--" appears only inside string literals of the markup reader; written as an escape there,
  // it means the same and cannot change how the page's parser reads the script element.
  const script = result.outputFiles[0].text.trim().replaceAll('<!--', '\\x3C!--');
  const style = (await readFile(path.join(ui, 'proof', 'report.css'), 'utf8')).trim();
  for (const [what, text] of [
    ['script', script],
    ['style', style],
  ]) {
    if (/<\/(script|style)/i.test(text) || text.includes('<!--')) {
      throw new Error(`the report's ${what} holds text that would end its element early`);
    }
    if (text.includes(OPTIONS_PLACEHOLDER) || text.includes(PROOF_PLACEHOLDER)) {
      throw new Error(`the report's ${what} holds a placeholder`);
    }
  }
  const policy = [
    "default-src 'none'",
    `script-src 'sha256-${sha256(script)}'`,
    `style-src 'sha256-${sha256(style)}'`,
    'img-src data:',
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
  return (
    '<!doctype html>\n<html>\n<head>\n<meta charset="utf-8">\n' +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">\n` +
    '<meta name="viewport" content="width=device-width, initial-scale=1">\n' +
    '<meta name="referrer" content="no-referrer">\n' +
    '<title>Tolvane</title>\n' +
    `<style>${style}</style>\n</head>\n<body>\n` +
    `<script type="application/json" id="tolvane-report-options">${OPTIONS_PLACEHOLDER}</script>\n` +
    `<script type="application/json" id="tolvane-report-proof">${PROOF_PLACEHOLDER}</script>\n` +
    '<main id="report"><noscript>This report checks its proof with JavaScript; the proof itself is the JSON above in the page source.</noscript></main>\n' +
    `<script>${script}</script>\n</body>\n</html>\n`
  );
}

/** An esbuild plugin that gives `import('tolvane-report-template')` the template as its default export. */
export function reportTemplatePlugin() {
  return {
    name: 'tolvane-report-template',
    setup(pluginBuild) {
      pluginBuild.onResolve({ filter: new RegExp(`^${TEMPLATE_MODULE}$`) }, () => ({
        path: TEMPLATE_MODULE,
        namespace: 'tolvane-report',
      }));
      pluginBuild.onLoad({ filter: /.*/, namespace: 'tolvane-report' }, async () => ({
        contents: `export default ${JSON.stringify(await buildReportTemplate())};`,
        loader: 'js',
      }));
    },
  };
}

// `node scripts/report-template.mjs OUT.html` writes the template (tolvane-verify embeds it).
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url) && process.argv[2]) {
  const { writeFile } = await import('node:fs/promises');
  await writeFile(process.argv[2], await buildReportTemplate());
}
