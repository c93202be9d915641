// The comparison mirror in the writing room, against the real SQL bridge: saves store it only
// while a switch is on, it holds no text beyond its canonical JSON, nothing it logs carries
// text or hashes, the shadow counters, and the diagnostics pane's states.
import './dom';
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { MIRROR_DIAGNOSTICS_KEY, SHADOW_EDITOR_KEY, writeSetting } from '../shell/settings';
import { state } from '../shell/state';
import { resetPageCounters } from '../studio/counters';
import { mirrorDocument, rebuildMirrorComparison, runMirrorDiagnostic } from '../studio/mirror';
import { mirrorSettled } from '../studio/mirrorCore';
import { openDocument } from '../workspace/editor';
import { updateDocumentMetadata, writeDocumentMetadata } from '../workspace/planning';
import { saveDocumentNow } from '../workspace/save';
import { installEditorKitGlobals } from './dom';
import { type WritingRoom, addDocument, startWritingRoom, stopWritingRoom } from './workspaceFixture';

installEditorKitGlobals();

const SECRET = 'Confidential manuscript line';

function editor(): HTMLElement {
  return document.getElementById('editor')!;
}

function pane(id: string): string {
  return document.getElementById(id)?.textContent ?? '';
}

function switches(mirror: boolean, shadow: boolean): void {
  writeSetting(MIRROR_DIAGNOSTICS_KEY, mirror ? '1' : '0');
  writeSetting(SHADOW_EDITOR_KEY, shadow ? '1' : '0');
}

/** Everything written to the console while `run` runs. */
async function consoleDuring(run: () => Promise<unknown>): Promise<string[]> {
  const lines: string[] = [];
  const saved = { error: console.error, warn: console.warn, log: console.log, info: console.info };
  for (const level of ['error', 'warn', 'log', 'info'] as const) {
    console[level] = (...args: unknown[]) => lines.push(args.map(String).join(' '));
  }
  try {
    await run();
  } finally {
    Object.assign(console, saved);
  }
  return lines;
}

async function openText(html: string): Promise<string> {
  const id = await addDocument('Chapter', html);
  await openDocument(id);
  editor().innerHTML = html;
  return id;
}

describe('canonical mirror', () => {
  let room: WritingRoom;
  before(async () => {
    room = await startWritingRoom('en');
  });
  after(async () => {
    switches(false, false);
    await stopWritingRoom();
  });

  const mirrorRows = (id: string) =>
    room.db.select<Record<string, unknown>>('SELECT * FROM document_canonical_mirrors WHERE document_id=$1', [
      id,
    ]);
  const counterRows = (id: string) =>
    room.db.select<Record<string, unknown>>('SELECT * FROM document_shadow_validation WHERE document_id=$1', [
      id,
    ]);

  test('switched off, saves store no mirror and the diagnostic draws nothing', async () => {
    switches(false, false);
    const id = await openText(`<p>${SECRET}</p>`);
    await saveDocumentNow('typing');
    await mirrorSettled();
    assert.equal((await mirrorRows(id)).length, 0);
    await runMirrorDiagnostic();
    assert.equal(pane('mirrorSchema'), '-');
  });

  test('a save stores the mirror; only its canonical JSON holds text, and no log line does', async () => {
    switches(true, false);
    const id = await openText(`<p>${SECRET}</p><p style="text-align: center;">two <b>bold</b></p>`);
    const lines = await consoleDuring(async () => {
      await saveDocumentNow('typing');
      // A document the converter refuses: no row, one line naming the error's kind.
      await mirrorDocument(
        {
          id,
          projectId: state.projectId!,
          title: SECRET,
          language: 'en',
          createdAt: 'x',
          updatedAt: 'x',
          html: `<p>${SECRET}<span>`,
        },
        'save',
      );
      await mirrorSettled();
    });
    const [row] = await mirrorRows(id);
    assert.ok(row);
    assert.ok(String(row.canonical_json).includes(SECRET));
    assert.equal(row.source_updated_at, state.documents.find((d) => d.id === id)?.updated_at);
    for (const [column, value] of Object.entries(row)) {
      if (column !== 'canonical_json') {
        assert.ok(!String(value).includes('Confidential'), column);
      }
    }
    assert.deepEqual(lines, ['canonical_document_mirror_failed EditorDocumentConversionError']);
    // The failed build left the stored mirror as it was.
    assert.equal((await mirrorRows(id))[0]?.canonical_json, row.canonical_json);

    await runMirrorDiagnostic();
    assert.equal(pane('mirrorStatus'), 'Canonical mirror aligned');
    assert.equal(document.getElementById('mirrorStatus')?.dataset.state, 'ready');
    assert.equal(pane('mirrorSchema'), 'v1');
    assert.match(pane('mirrorContentHash'), /^aligned · [0-9a-f]{12}…$/);
    assert.equal(pane('mirrorEditorSchemaState'), 'aligned');
    assert.equal(pane('mirrorShadowEditorState'), 'disabled');
    assert.equal(pane('mirrorPromotionGate'), '-');
    assert.equal(pane('mirrorSourceState'), 'aligned');
    assert.equal(pane('mirrorNormalizationState'), 'same result');

    // Moved in the binder: a newer updated_at without a new mirror.
    const row2 = state.documents.find((d) => d.id === id)!;
    row2.updated_at = new Date(Date.parse(row2.updated_at) + 1000).toISOString();
    await runMirrorDiagnostic();
    assert.equal(document.getElementById('mirrorStatus')?.dataset.state, 'stale');
    assert.equal(pane('mirrorSourceState'), 'different');

    // Unsaved edits differ from the stored mirror; the rebuild button saves first.
    editor().innerHTML = '<p>changed</p>';
    await runMirrorDiagnostic();
    assert.equal(document.getElementById('mirrorStatus')?.dataset.state, 'stale');
    await rebuildMirrorComparison();
    assert.equal(document.getElementById('mirrorStatus')?.dataset.state, 'ready');
  });

  test('a metadata write mirrors the stored text, read only because mirroring is on', async () => {
    switches(true, false);
    const id = await openText(`<p>${SECRET} in the stored text</p>`);
    await saveDocumentNow('typing');
    await mirrorSettled();
    const row = state.documents.find((d) => d.id === id)!;
    row.content = undefined; // as after a fresh list: the write reads the text from its row
    updateDocumentMetadata(id, { synopsis: 'a synopsis' });
    await writeDocumentMetadata(id);
    await mirrorSettled();
    const [mirror] = await mirrorRows(id);
    assert.ok(String(mirror?.canonical_json).includes(`${SECRET} in the stored text`));
    assert.equal(mirror?.source_updated_at, row.updated_at);
  });

  test('an empty document shows "mismatch" with no data: the editor schema needs a block', async () => {
    switches(true, false);
    await openText('');
    await saveDocumentNow('save');
    const lines = await consoleDuring(runMirrorDiagnostic);
    assert.equal(document.getElementById('mirrorStatus')?.dataset.state, 'mismatch');
    assert.equal(pane('mirrorSchema'), '-');
    assert.equal(lines.length, 1);
    assert.match(lines[0] ?? '', /^canonical_document_diagnostic_failed \w+$/);
  });

  test('shadow comparisons: one counter row per document, its reasons exactly those seen', async () => {
    switches(false, true);
    const id = await openText(`<p>${SECRET}</p>`);
    await mirrorSettled();
    resetPageCounters();
    const lines = await consoleDuring(async () => {
      for (const reason of ['typing', 'typing', 'paste', 'formatting']) {
        await saveDocumentNow(reason);
      }
      await mirrorSettled();
    });
    assert.deepEqual(lines, []);
    const rows = await counterRows(id);
    assert.equal(rows.length, 1);
    assert.deepEqual(JSON.parse(String(rows[0]?.reasons_json)), { typing: 2, paste: 1, formatting: 1 });
    assert.equal(rows[0]?.comparison_count, 4);
    assert.equal(rows[0]?.mismatch_count, 0);
    for (const value of Object.values(rows[0] ?? {})) {
      assert.ok(!String(value).includes('Confidential') && !/[0-9a-f]{64}/.test(String(value)));
    }
    await runMirrorDiagnostic();
    assert.equal(document.getElementById('mirrorStatus')?.dataset.state, 'ready');
    assert.equal(pane('mirrorShadowEditorState'), 'aligned');
    assert.equal(pane('mirrorShadowComparisons'), '5');
    assert.equal(pane('mirrorShadowMismatches'), '0');
    assert.match(pane('mirrorShadowLast'), /^diagnostic · /);
    assert.equal(pane('mirrorOperationCoverage'), '3/8');
    assert.equal(pane('mirrorPersistentComparisons'), '5/25');
    assert.equal(pane('mirrorPromotionGate'), 'collecting');

    // The sync engine's hook for a remote document it stored.
    const row = state.documents.find((d) => d.id === id)!;
    await mirrorDocument(
      {
        id,
        projectId: row.project_id,
        title: row.title,
        language: 'en',
        createdAt: row.created_at,
        updatedAt: row.updated_at,
        html: `<p>${SECRET} from the cloud</p>`,
      },
      'cloud_apply',
    );
    await mirrorSettled();
    assert.deepEqual(JSON.parse(String((await counterRows(id))[0]?.reasons_json)), {
      typing: 2,
      paste: 1,
      formatting: 1,
      diagnostic: 1,
      cloud_apply: 1,
    });

    // An empty body: the editor keeps an empty document instead, a mismatch, logged by name.
    const mismatchLines = await consoleDuring(async () => {
      await mirrorDocument(
        {
          id,
          projectId: state.projectId!,
          title: 't',
          language: 'en',
          createdAt: '2026-01-01T00:00:00Z',
          updatedAt: '2026-01-01T00:00:00Z',
          html: '',
        },
        'undo',
      );
      await mirrorSettled();
    });
    assert.deepEqual(mismatchLines, ['studio_shadow_editor_mismatch']);
    const [after] = await counterRows(id);
    assert.equal(after?.mismatch_count, 1);
    assert.equal(after?.last_reason, 'undo');
    await saveDocumentNow('redo');
    await runMirrorDiagnostic();
    assert.equal(pane('mirrorPromotionGate'), 'blocked');
  });
});
