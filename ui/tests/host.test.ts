// The UI's host wrapper against the real headless bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { invoke } from '../shell/host';
import { type HeadlessBridge, installHostChannel, startBridge } from './bridge';

let bridge: HeadlessBridge;
before(() => {
  bridge = startBridge();
  installHostChannel(bridge);
});
after(() => bridge.stop());

test('invoke rejects with the bare error string of the host', async () => {
  await assert.rejects(
    invoke('secure_store_get', {}),
    (e: unknown) => e === 'command secure_store_get missing required key key',
  );
  await assert.rejects(invoke('nope'), (e: unknown) => e === 'command nope not found');
});

test('a lone surrogate half reaches the host as U+FFFD; pairs, escaped backslashes and the text "\\ud800" pass unchanged', async () => {
  const { Database } = await import('../shell/database');
  const db = await Database.load('sqlite:tolvane.db');
  const cases: [sent: string, stored: string][] = [
    ['a\ud800b', 'a\ufffdb'],
    ['\udfff', '\ufffd'],
    ['x\ud83d', 'x\ufffd'],
    ['\ud83d\ude00 kept', '\ud83d\ude00 kept'],
    ['\\ud800 typed as text', '\\ud800 typed as text'],
    ['\\\ud800', '\\\ufffd'],
  ];
  for (const [sent, stored] of cases) {
    const rows = await db.select<{ v: string }>('SELECT $1 AS v', [sent]);
    assert.equal(rows[0]?.v, stored, JSON.stringify(sent));
  }
});
