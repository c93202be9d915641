// Runs bench/sync_reliability.ts against the headless bridge and the local service of a build.
// Usage: node bench/sync_reliability.mjs [build dir] [rounds]   (default build/dev, 200 rounds)
import { runBundled } from './lib/bundled.mjs';

await runBundled('sync_reliability', { buildDir: true });
