// The proof records of one scripted writing session, typed through the real editor handlers
// under a fixed clock and fixed identifiers, pinned to the digit. Work on the keystroke path
// (redraws, counts, saves) must leave every checkpoint payload, session row and ledger entry
// exactly as it is; signatures are left out because each test run has its own device key.
import './dom';
import assert from 'node:assert/strict';
import { after, mock, test } from 'node:test';
import { installSeams } from '../app/wiring';
import { appendCheckpoint } from '../proof/chain';
import { notePaste } from '../proof/disclosures';
import { runTrackedTransformation, replacementImpact } from '../proof/ledger';
import { buildLocalProof } from '../proof/localProof';
import { activeTick } from '../proof/session';
import { Database } from '../shell/database';
import { invoke } from '../shell/host';
import { applyLocalisation, setInterfaceLanguage } from '../shell/i18n';
import { type DeviceIdentity, resetState, state } from '../shell/state';
import { digestHex, stableJson } from '../shell/util';
import { openDocument, wireEditor } from '../workspace/editor';
import { ensureFirstProject, loadWorkspace } from '../workspace/records';
import { flushPendingSaves } from '../workspace/save';
import { type HeadlessBridge, installHostChannel, startBridge } from './bridge';
import { loadMarkup } from './dom';

let bridge: HeadlessBridge | null = null;
after(async () => {
  mock.reset();
  mock.timers.reset();
  await bridge?.stop();
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 150));

test('a scripted writing session leaves exactly these proof records', async () => {
  let next = 0;
  mock.method(
    globalThis.crypto,
    'randomUUID',
    () => `00000000-0000-4000-8000-${String(++next).padStart(12, '0')}`,
  );
  mock.timers.enable({ apis: ['Date'], now: Date.parse('2026-03-02T09:00:00.000Z') });

  bridge = startBridge();
  installHostChannel(bridge);
  loadMarkup();
  setInterfaceLanguage('en');
  applyLocalisation();
  resetState();
  installSeams();
  state.db = await Database.load('sqlite:tolvane.db');
  state.device = await invoke<DeviceIdentity>('device_identity');
  await openDocument(null);
  await ensureFirstProject();
  await loadWorkspace();
  // The DOM of the tests has no editing commands; the handlers under test need none.
  (document as unknown as { execCommand: () => boolean }).execCommand = () => false;
  wireEditor();
  const editor = document.getElementById('editor')!;

  let text = '';
  const type = (chars: string, stepMs = 150) => {
    for (const c of chars) {
      text += c;
      editor.innerHTML = `<p>${text}</p>`;
      editor.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: c, bubbles: true }));
      mock.timers.tick(stepMs);
    }
  };

  type('Hello world');
  mock.timers.tick(31_000); // a pause
  type(' again');
  for (let i = 0; i < 3; i++) {
    await activeTick(true, Date.now());
    mock.timers.tick(10_000);
  }
  // A paste: counted, declared, inserted.
  const pasted = ' — a quoted line';
  void notePaste(pasted);
  text += pasted;
  editor.innerHTML = `<p>${text}</p>`;
  editor.dispatchEvent(new InputEvent('input', { inputType: 'insertFromPaste', data: null, bubbles: true }));
  mock.timers.tick(2_000);
  // Enough keystrokes for an "activity" checkpoint.
  type('x'.repeat(205), 80);
  await settle();
  mock.timers.tick(60_000);
  await appendCheckpoint('timer');
  // Replace all: every "x" becomes "yz".
  await runTrackedTransformation({
    type: 'replace_all',
    source: 'typed_command',
    mutate: () => {
      text = text.replaceAll('x', 'yz');
      editor.innerHTML = `<p>${text}</p>`;
      return true;
    },
    impact: () => replacementImpact('x', 'yz', 205),
    metadata: () => ({ occurrences: 205 }),
  });
  mock.timers.tick(5_000);
  await flushPendingSaves();
  const proof = await buildLocalProof();

  const record = {
    sessions: proof.sessions,
    checkpoints: proof.checkpoints.map(({ deviceSignature: _signature, deviceKeyId: _key, ...rest }) => rest),
    disclosures: proof.disclosures,
    operations: proof.operations,
    checkpointHead: proof.checkpointHead,
    content: proof.document.content,
  };
  assert.deepEqual(
    proof.checkpoints.map((c) => [
      c.sequence,
      c.characterCount,
      c.stats.typed,
      c.stats.pasted,
      c.activeSeconds,
    ]),
    PINNED_CHECKPOINTS,
  );
  assert.equal(await digestHex(stableJson(record)), PINNED_DIGEST, stableJson(record));
  mock.timers.reset();
});

// [sequence, characterCount, typed, pasted, activeSeconds]: the activity link at the 200th
// event, the timer link, the replace-all's link and the export's.
const PINNED_CHECKPOINTS: [number, number, number, number, number][] = [
  [1, 215, 199, 16, 30],
  [2, 238, 222, 16, 30],
  [3, 443, 222, 16, 30],
  [4, 443, 222, 16, 30],
];
// Version 4 of the export: its link also signs the digests of the declarations and sessions, the
// title's digest and the export time, and a session still running is listed without an end. The
// three links before the export hash as they did in version 3.
const PINNED_DIGEST = 'fc31144d170c02c40af15fe465227b517f97695b02850e6c969d25d600b9dac9';
