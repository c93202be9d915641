import assert from 'node:assert/strict';
import { test } from 'node:test';
import { codePointLength, digestHex, escapeHtml, nowIso, stableJson, uuidv4 } from '../shell/util';

test('stableJson sorts keys by code unit, drops undefined members and adds no whitespace', () => {
  const cases: [unknown, string][] = [
    [{ b: 1, a: [true, null, 'x'], c: undefined }, '{"a":[true,null,"x"],"b":1}'],
    [{ Z: 1, a: 2, _: 3, é: 4 }, '{"Z":1,"_":3,"a":2,"é":4}'],
    [[{ y: { d: 1, c: 2 } }], '[{"y":{"c":2,"d":1}}]'],
    ['line\n"quoted"', '"line\\n\\"quoted\\""'],
    [1.5, '1.5'],
    [null, 'null'],
  ];
  for (const [value, text] of cases) {
    assert.equal(stableJson(value), text);
  }
});

test('digestHex is SHA-256 of the UTF-8 bytes in lower-case hex', async () => {
  assert.equal(await digestHex(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.equal(await digestHex('abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.match(await digestHex('é😀'), /^[0-9a-f]{64}$/);
});

test('small helpers', () => {
  assert.equal(codePointLength('a😀é'), 3);
  assert.equal(escapeHtml(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.match(uuidv4(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(nowIso(new Date(Date.UTC(2026, 0, 31, 9, 15))), '2026-01-31T09:15:00.000Z');
});
