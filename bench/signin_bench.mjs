// Runs bench/signin_bench.ts (bundled with esbuild) against the local service and the headless
// bridge of a build.
// Usage: node bench/signin_bench.mjs [build dir]   (default build/dev)
import { build } from 'esbuild';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = path.resolve(process.argv[2] ?? path.join(root, 'build', 'dev'));
process.env.TOLVANE_BRIDGE ??= path.join(buildDir, 'host', 'cli', 'tolvane-bridge');
// Inside the repository, so the bundle finds the authentication client in node_modules.
mkdirSync(path.join(root, 'build'), { recursive: true });
const out = mkdtempSync(path.join(root, 'build', 'signin-bench-'));
try {
  const file = path.join(out, 'signin_bench.mjs');
  await build({
    entryPoints: [path.join(root, 'bench', 'signin_bench.ts')],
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
