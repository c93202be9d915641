// Runs bench/sync_bench.ts against the headless bridge and the local service of a build.
// Usage: node bench/sync_bench.mjs [build dir]   (default build/dev)
import { runBundled } from './lib/bundled.mjs';

await runBundled('sync_bench', { buildDir: true });
