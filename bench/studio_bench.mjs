// Runs bench/studio_bench.ts in Node; needs no build.
// Usage: node bench/studio_bench.mjs [rounds]
import { runBundled } from './lib/bundled.mjs';

await runBundled('studio_bench');
