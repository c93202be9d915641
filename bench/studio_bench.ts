// Studio model costs on a 200,000-word document (2,000 paragraphs of 100 words with bold and
// italic runs, a heading every 20 paragraphs), each as a ratio to a baseline measured in the
// same run:
// 1. the mirror (conversion of the stored HTML, two validations, canonical JSON and four
//    SHA-256) ÷ one SHA-256 (digestHex) of the document's text;
// 2. the shadow validation (validation, mapping, loading into the hidden editor instance,
//    mapping back, canonical comparison) ÷ the editor kit's own JSON load of the same document
//    (nodeFromJSON and check against the same schema).
// The shadow editor runs on happy-dom here, as in the UI tests.
import '../ui/tests/dom';
import { installEditorKitGlobals } from '../ui/tests/dom';
import { digestHex } from '../ui/shell/util';
import { normalizeLegacyText } from '../ui/studio/document';
import { studioToEditor } from '../ui/studio/editorJson';
import { buildLegacyDesktopMirror, convertLegacyHtml } from '../ui/studio/legacy';
import { checkSchema, createStudioShadowEditor } from '../ui/studio/shadow';

installEditorKitGlobals();

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

/** Alternates the two measurements round by round; medians of each. */
async function pair(rounds: number, a: () => unknown, b: () => unknown): Promise<[number, number]> {
  await a();
  await b();
  const as: number[] = [];
  const bs: number[] = [];
  for (let i = 0; i < rounds; i++) {
    let start = performance.now();
    await a();
    as.push(performance.now() - start);
    start = performance.now();
    await b();
    bs.push(performance.now() - start);
  }
  return [median(as), median(bs)];
}

const words = ['scrivere', 'città', 'proof', 'chain', 'text', 'über', 'naïve', 'capitolo', 'notte', 'mare'];
let html = '';
for (let p = 0; p < 2000; p++) {
  if (p % 20 === 0) {
    html += `<h2>Capitolo ${p / 20}</h2>`;
  }
  const w = (i: number) => words[(p * 7 + i) % words.length];
  let para = '';
  for (let i = 0; i < 100; i++) {
    para += i === 10 ? `<b>${w(i)}</b> ` : i === 50 ? `<i>${w(i)} &amp; ${w(i + 1)}</i> ` : `${w(i)} `;
  }
  html += `<p>${para.trim()}</p>`;
}
const text = normalizeLegacyText(html);
const source = {
  id: 'd',
  projectId: 'p',
  title: 'Bench',
  language: 'it',
  createdAt: '2026-01-01T00:00:00Z',
  updatedAt: '2026-01-01T00:00:00Z',
  html,
};
const body = convertLegacyHtml(html);
const editorJson = studioToEditor(body);
const schema = checkSchema();
const shadow = createStudioShadowEditor();
const rounds = Number(process.argv[2] ?? 9);

console.log(
  `document: ${text.split(' ').length} words, ${html.length} characters of HTML, ${body.content.length} blocks`,
);
const [mirror, sha] = await pair(
  rounds,
  () => buildLegacyDesktopMirror(source),
  () => digestHex(text),
);
console.log(
  `mirror ${mirror.toFixed(1)} ms ÷ SHA-256 of the text ${sha.toFixed(2)} ms = ${(mirror / sha).toFixed(1)}×`,
);
const result = shadow.compare(body);
if (!result.ok) {
  throw new Error('the benchmark document does not round-trip');
}
const [compare, load] = await pair(
  rounds,
  () => shadow.compare(body),
  () => schema.nodeFromJSON(editorJson).check(),
);
console.log(
  `shadow validation ${compare.toFixed(1)} ms ÷ the kit's JSON load ${load.toFixed(1)} ms = ${(compare / load).toFixed(1)}×`,
);
shadow.destroy();
