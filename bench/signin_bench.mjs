// Runs bench/signin_bench.ts against the local service and the headless bridge of a build.
// Usage: node bench/signin_bench.mjs [build dir]   (default build/dev)
import { runBundled } from './lib/bundled.mjs';

await runBundled('signin_bench', { buildDir: true });
