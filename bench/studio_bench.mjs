// Runs bench/studio_bench.ts (bundled with esbuild). Usage: node bench/studio_bench.mjs [rounds]
import { build } from 'esbuild';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
mkdirSync(path.join(root, 'build'), { recursive: true });
// Inside the repository, so the bundle's bare imports resolve to node_modules.
const out = mkdtempSync(path.join(root, 'build', 'studio-bench-'));
try {
  const file = path.join(out, 'studio_bench.mjs');
  await build({
    entryPoints: [path.join(root, 'bench', 'studio_bench.ts')],
    outfile: file,
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node20',
    packages: 'external',
    logLevel: 'warning',
  });
  await import(pathToFileURL(file).href);
} finally {
  rmSync(out, { recursive: true, force: true });
}
