// Bundles the UI layer into the folder the host embeds: index.html, assets/main.js (plus any
// chunks loaded on demand), assets/style.css and assets/logo.png.
import { build } from 'esbuild';
import { reportTemplatePlugin } from './report-template.mjs';
import { cp, mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const outdir = path.resolve(process.argv[2] ?? path.join(root, 'build', 'ui-dist'));
const ui = path.join(root, 'ui');

await rm(outdir, { recursive: true, force: true });
await mkdir(path.join(outdir, 'assets'), { recursive: true });
await build({
  entryPoints: { main: path.join(ui, 'app', 'main.ts') },
  outdir: path.join(outdir, 'assets'),
  bundle: true,
  format: 'esm',
  splitting: true,
  chunkNames: 'chunk-[hash]',
  target: 'safari16',
  minify: process.env.TOLVANE_UI_MINIFY !== '0',
  sourcemap: false,
  legalComments: 'none',
  logLevel: 'warning',
  plugins: [reportTemplatePlugin()],
});
await cp(path.join(ui, 'index.html'), path.join(outdir, 'index.html'));
await cp(path.join(ui, 'style.css'), path.join(outdir, 'assets', 'style.css'));
await cp(path.join(ui, 'assets', 'logo.png'), path.join(outdir, 'assets', 'logo.png'));
// The brand header shows the logo under its own name at the root.
await cp(path.join(ui, 'assets', 'logo.png'), path.join(outdir, 'tolvane-full-logo.png'));
