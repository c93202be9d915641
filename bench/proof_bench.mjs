// Runs bench/proof_bench.ts against the headless bridge of a build.
// Usage: node bench/proof_bench.mjs [build dir]   (default build/dev)
import { runBundled } from './lib/bundled.mjs';

await runBundled('proof_bench', { buildDir: true });
