// Runs one of the TypeScript benchmarks of bench/: bundles it with esbuild into a throwaway folder
// inside the repository (so its bare imports resolve to node_modules) and imports it.
import { build } from 'esbuild';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

/**
 * Runs bench/<name>.ts. With `buildDir`, the first command-line argument names the build whose
 * headless bridge and local service it uses (default build/dev), unless the environment names them.
 */
export async function runBundled(name, { buildDir = false } = {}) {
  if (buildDir) {
    const dir = path.resolve(process.argv[2] ?? path.join(root, 'build', 'dev'));
    process.env.TOLVANE_BRIDGE ??= path.join(dir, 'host', 'cli', 'tolvane-bridge');
    process.env.TOLVANE_SERVICE ??= path.join(dir, 'service', 'tolvane-service');
  }
  mkdirSync(path.join(root, 'build'), { recursive: true });
  const out = mkdtempSync(path.join(root, 'build', `${name}-`));
  try {
    const file = path.join(out, `${name}.mjs`);
    await build({
      entryPoints: [path.join(root, 'bench', `${name}.ts`)],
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
}
