// Bad input in the real application: a document of 1,000,000 code points, a paste of 5 MB, a
// project of 10,000 documents. For each, with the page's own frame observer (the gaps between
// animation frames): the longest frame once the boot is ready, outside the paste itself (from
// just before the paste event to the end of its handling), while keys are typed and the work
// they start (word count, save, checkpoint) runs; then whether every typed key reached the stored
// text, and whether the proof records hold (the chain's links and sequence numbers, the session's
// paste counters). The goal: no frame above 100 ms, nothing lost, the records intact.
// Run (after a build):
//   TOLVANE_APP=$PWD/build/ci/host/app/tolvane dbus-run-session -- host/store/tests/with-keyring.sh \
//     xvfb-run -a -s "-screen 0 1600x1000x24" node bench/bad_input_bench.mjs [long,paste,documents]
// (the cases to run, comma-separated; all three by default).
import { launchApp, sleep } from '../e2e/lib/app.mjs';
import { DB, languageEnv } from '../e2e/lib/workspace.mjs';

const LIMIT_MS = 100;
const cases = new Set((process.argv[2] ?? 'long,paste,documents').split(','));
const typed = 'and then she came back ';

const observe = `
  const frames = { gaps: [], last: performance.now(), paste: null, running: true };
  window.__frames = frames;
  const tick = (now) => {
    if (now - frames.last > ${LIMIT_MS}) frames.gaps.push({ from: frames.last, to: now });
    frames.last = now;
    if (frames.running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

const caretAtEnd = `
  const editor = document.getElementById('editor');
  editor.focus();
  const range = document.createRange();
  range.selectNodeContents(editor);
  range.collapse(false);
  const selection = getSelection();
  selection.removeAllRanges();
  selection.addRange(range);`;

async function waitReady(app) {
  await app.waitFor(
    `return document.documentElement.dataset.bootStage === 'ready' || document.documentElement.dataset.bootFailed`,
    { timeout: 120000 },
  );
  await app.waitFor(`return document.getElementById('editor')?.isContentEditable`, { timeout: 60000 });
}

async function reload(app) {
  await app.session.cmd('POST', '/url', { url: 'tolvane-app://main/index.html' });
  await waitReady(app);
  await app.exec(observe);
}

async function typeKeys(app, text) {
  await app.exec(caretAtEnd);
  const actions = [...text].flatMap((key) => [
    { type: 'keyDown', value: key },
    { type: 'keyUp', value: key },
  ]);
  await app.session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
}

async function waitSaved(app) {
  await app.waitFor(`return document.getElementById('saveState').dataset.state === 'saved'`, {
    timeout: 120000,
  });
  await sleep(1500); // the checkpoint and redraws that follow a save
}

/** The longest frame outside the paste, and the records of the open document. */
async function check(app, marker) {
  const frames = await app.exec(`window.__frames.running = false; return window.__frames;`);
  const paste = frames.paste;
  const outside = frames.gaps.filter((gap) => !paste || gap.to < paste.from || gap.from > paste.to);
  const longest = outside.reduce((most, gap) => Math.max(most, gap.to - gap.from), 0);
  // The document just saved is the one typed into.
  const [doc] = await app.invoke('sql:select', {
    db: DB,
    query: 'SELECT id, content FROM documents ORDER BY updated_at DESC LIMIT 1',
  });
  const kept = doc.content.includes(marker);
  const chain = await app.invoke('sql:select', {
    db: DB,
    query:
      'SELECT sequence_no, previous_hash, hash FROM checkpoints WHERE document_id=$1 AND checkpoint_version=2 ORDER BY sequence_no',
    values: [doc.id],
  });
  let linked = chain.length > 0;
  chain.forEach((link, i) => {
    const previous = i === 0 ? 'genesis' : chain[i - 1].hash;
    linked &&= link.sequence_no === i + 1 && link.previous_hash === previous;
  });
  const [sessions] = await app.invoke('sql:select', {
    db: DB,
    query:
      'SELECT COALESCE(SUM(pasted),0) AS pasted, COALESCE(SUM(paste_events),0) AS pastes FROM local_sessions WHERE document_id=$1',
    values: [doc.id],
  });
  return { longest, over: outside.length, kept, linked, links: chain.length, sessions, documentId: doc.id };
}

function print(name, r) {
  console.log(
    // Only frames above the limit are recorded.
    `${name.padEnd(36)} ${r.over === 0 ? `no frame above ${LIMIT_MS} ms`.padEnd(34) : `longest frame ${r.longest.toFixed(0).padStart(5)} ms (${r.over} above ${LIMIT_MS} ms)`}` +
      `   typed text kept: ${r.kept ? 'yes' : 'NO'}   chain of ${r.links} links intact: ${r.linked ? 'yes' : 'NO'}` +
      `   session pastes ${r.sessions.pastes}, ${r.sessions.pasted} characters`,
  );
}

const app = await launchApp({ env: languageEnv('en_US.UTF-8') });
const results = [];
const report = (name, r) => {
  results.push([name, r]);
  print(name, r);
};
try {
  await waitReady(app);
  const [open] = await app.invoke('sql:select', {
    db: DB,
    query: 'SELECT id, project_id FROM documents LIMIT 1',
  });

  if (cases.has('long')) {
    // 1. A document of 1,000,000 code points (paragraphs of 1,000, one in ten with astral letters).
    const paragraphs = [];
    for (let p = 0; p < 1000; p++) {
      const letters = p % 10 === 0 ? '\u{1D4D0}'.repeat(20) + 'a'.repeat(973) : 'word '.repeat(199) + 'text';
      paragraphs.push(`<p>${letters}${String(p).padStart(3, '0').slice(0, 3)}</p>`);
    }
    await app.invoke('sql:execute', {
      db: DB,
      query: 'UPDATE documents SET content=$1 WHERE id=$2',
      values: [paragraphs.join(''), open.id],
    });
    await reload(app);
    await typeKeys(app, `${typed}one`);
    await waitSaved(app);
    report('a document of 1,000,000 code points', await check(app, `${typed}one`));
  }

  if (cases.has('paste')) {
    // 2. A paste of 5 MB of plain text (lines of about 90 characters, one paragraph each) into a
    //    short document.
    await app.invoke('sql:execute', {
      db: DB,
      query: 'UPDATE documents SET content=$1 WHERE id=$2',
      values: ['<p>A short start.</p>', open.id],
    });
    await reload(app);
    const line = 'The pasted line of an outside source, long enough to fill a screen row or two of text.\n';
    const pasted = `${line.repeat(Math.ceil(5_000_000 / line.length))}end of the paste`;
    await app.exec(
      `${caretAtEnd}
     const data = new DataTransfer();
     data.setData('text/plain', arguments[0]);
     const from = performance.now();
     editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
     window.__frames.paste = { from, to: performance.now() };`,
      pasted,
    );
    await typeKeys(app, `${typed}two`);
    await waitSaved(app);
    const afterPaste = await check(app, `${typed}two`);
    const [content] = await app.invoke('sql:select', {
      db: DB,
      query: 'SELECT content FROM documents WHERE id=$1',
      values: [afterPaste.documentId],
    });
    afterPaste.kept &&= content.content.includes('end of the paste');
    report('a paste of 5 MB', afterPaste);
  }

  if (cases.has('documents')) {
    // 3. A project of 10,000 documents (in 50 folders), the open document among them.
    const project = open.project_id;
    await app.invoke('sql:execute', {
      db: DB,
      query:
        "INSERT INTO folders (id,project_id,name,position,created_at,updated_at) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) SELECT 'bench-folder-' || i, $1, 'Folder ' || i, i + 1, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM n",
      values: [project],
    });
    await app.invoke('sql:execute', {
      db: DB,
      query:
        "INSERT INTO documents (id,project_id,folder_id,title,content,position,created_at,updated_at) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) SELECT 'bench-document-' || i, $1, 'bench-folder-' || (i % 50), 'Text ' || i, '<p>' || replace(printf('%400s', ''), ' ', 'w ') || '</p>', i, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM n",
      values: [project],
    });
    await reload(app);
    await sleep(2000); // what follows "ready": redraws, the baseline checkpoint
    await typeKeys(app, `${typed}three`);
    await waitSaved(app);
    report('a project of 10,000 documents', await check(app, `${typed}three`));
  }
} finally {
  await app.cleanup();
}
