// Runs bench/sync_reliability.ts (bundled with esbuild) against the headless bridge and the local
// service of a build.
// Usage: node bench/sync_reliability.mjs [build dir] [rounds]   (default build/dev, 200 rounds)
import { build } from 'esbuild';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = path.resolve(process.argv[2] ?? path.join(root, 'build', 'dev'));
process.env.TOLVANE_BRIDGE ??= path.join(buildDir, 'host', 'cli', 'tolvane-bridge');
process.env.TOLVANE_SERVICE ??= path.join(buildDir, 'service', 'tolvane-service');
// Inside the repository, so the bundle finds the installed packages (happy-dom for the DOM stand-in).
mkdirSync(path.join(root, 'build'), { recursive: true });
const out = mkdtempSync(path.join(root, 'build', 'sync-bench-'));
try {
  const file = path.join(out, 'sync_reliability.mjs');
  await build({
    entryPoints: [path.join(root, 'bench', 'sync_reliability.ts')],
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
