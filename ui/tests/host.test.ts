// The UI's host wrapper against the real headless bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { invoke, PART_CHARS, requestParts } from '../shell/host';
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

test('a request longer than a part is cut between code points and reaches the host whole', async () => {
  // Cuts: a pair straddling the cut moves whole into the next part; nothing is lost or split.
  const text = `ab\ud83d\ude00cd\ud83d\ude00`;
  for (let size = 1; size <= text.length; size++) {
    const parts = requestParts(text, size);
    assert.equal(parts.join(''), text, `size ${size}`);
    for (const part of parts) {
      assert.ok(part.length <= Math.max(size, 2), `size ${size}`);
      assert.ok(!/^[\udc00-\udfff]|[\ud800-\udbff]$/.test(part), `size ${size}: ${JSON.stringify(part)}`);
    }
  }
  // Through the real bridge: several parts of text with astral letters at every offset near the cuts.
  const { Database } = await import('../shell/database');
  const db = await Database.load('sqlite:tolvane.db');
  const long = Array.from(
    { length: Math.ceil((PART_CHARS * 2.5) / 7) },
    (_, i) => `${i % 10}\ud83d\ude00\u00fc${'x'.repeat(i % 3)}`,
  ).join('');
  const seen: string[] = [];
  installHostChannel(bridge, (op) => seen.push(op));
  try {
    const rows = await db.select<{ v: string; n: number }>('SELECT $1 AS v, length($1) AS n', [long]);
    assert.equal(rows[0]?.v, long);
    assert.equal(rows[0]?.n, [...long].length);
  } finally {
    installHostChannel(bridge);
  }
  assert.equal(seen.at(-1), 'bridge:end');
  assert.ok(seen.length >= 3, seen.join());
  assert.ok(
    seen.slice(0, -1).every((op) => op === 'bridge:part'),
    seen.join(),
  );
});
