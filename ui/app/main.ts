// The UI layer's entry and composition root: nothing imports it. It installs the host's event
// dispatcher and the seams between features, localises the markup, sends the boot's first
// requests, runs the sanitiser's self-test and boots. A failing self-test stops everything
// before the boot reads anything stored: the layout stays bare.
import { sanitizerSelfTest } from '../proof/sanitize';
import { installHostEvents } from '../shell/host';
import { applyLocalisation } from '../shell/i18n';
import { boot, sendEarlyRequests } from './boot';
import { installSeams } from './wiring';

/**
 * Runs after the page has been painted once: the bare layout shows while this work runs. The
 * engine usually paints the layout while the script is still loading; then the work starts at
 * once instead of waiting for one more frame (which the engine may take its time to give).
 */
function afterFirstPaint(work: () => void): void {
  let started = false;
  const run = (): void => {
    if (!started) {
      started = true;
      setTimeout(work, 0);
    }
  };
  if (performance.getEntriesByType('paint').length > 0) {
    run();
    return;
  }
  if (typeof PerformanceObserver === 'function') {
    try {
      const observer = new PerformanceObserver(() => {
        observer.disconnect();
        run();
      });
      observer.observe({ type: 'paint', buffered: true });
    } catch {
      // An engine without paint entries: the frame below decides.
    }
  }
  requestAnimationFrame(run);
}

function start(): void {
  installHostEvents();
  installSeams();
  applyLocalisation();
  // The host opens the database and reads the device key while the page paints.
  const early = sendEarlyRequests();
  afterFirstPaint(() => {
    // Before any stored HTML is shown, and before the boot reads anything stored.
    try {
      sanitizerSelfTest();
    } catch (error) {
      document.documentElement.dataset.bootFailed = 'editor_sanitizer_self_test_failed';
      console.error(error);
      return;
    }
    void boot(early);
  });
}

start();
