// Runs bench/report_bench.ts in Node; needs no build.
// Usage: node bench/report_bench.mjs
import { runBundled } from './lib/bundled.mjs';

await runBundled('report_bench');
