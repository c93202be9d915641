// Bundles each ui/tests/**/*.test.ts into build/ui-tests/ as an ES module for `node --test`.
import { build } from 'esbuild';
import { reportTemplatePlugin } from './report-template.mjs';
import { readdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const testsDir = path.join(root, 'ui', 'tests');
const outdir = path.resolve(process.argv[2] ?? path.join(root, 'build', 'ui-tests'));

const entries = (await readdir(testsDir, { recursive: true }))
  .filter((f) => f.endsWith('.test.ts'))
  .map((f) => path.join(testsDir, f));

await rm(outdir, { recursive: true, force: true });
await build({
  entryPoints: entries,
  outdir,
  outbase: testsDir,
  outExtension: { '.js': '.mjs' },
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  packages: 'external',
  sourcemap: 'inline',
  logLevel: 'warning',
  plugins: [reportTemplatePlugin()],
});
console.log(`built ${entries.length} UI test files into ${path.relative(root, outdir)}`);
