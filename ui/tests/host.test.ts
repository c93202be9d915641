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
