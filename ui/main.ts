// The UI layer's entry: language and localisation first, then the sanitiser's self-test, then
// the boot. A failing self-test stops everything before the boot: the layout stays bare.
import { sanitizerSelfTest } from './proof/sanitize';
import { boot } from './shell/boot';
import { applyLocalisation } from './shell/i18n';

applyLocalisation();
try {
  sanitizerSelfTest();
  void boot();
} catch (error) {
  document.documentElement.dataset.bootFailed = 'editor_sanitizer_self_test_failed';
  console.error(error);
}
