// The proof report: one HTML file that carries a local proof and shows, in the writer's
// language, what it holds and whether it is intact, checked by the browser that opens it. This
// module is the report's script (bundled on its own, see scripts/report-template.mjs); it reads
// the two data blocks of the page and builds everything with elements and text, so a hostile
// title, device name or origin is only ever shown as text.
import { element } from '../shell/dom';
import { formatDateTime, formatDuration } from '../shell/helpers';
import { type InterfaceLanguage, isTextKey, setInterfaceLanguage, t, tf, uiLanguage } from '../shell/i18n';
import { traceScore } from './pane';
import {
  type ProofProblem,
  type ProofVerdict,
  renderedParagraphs,
  renderedPlainText,
  verifyLocalProof,
} from './reportVerify';
import { countWords, originText } from './text';
import { timelineChartHtml } from './timeline';

/** What the page that made the report says about it (not part of the proof). */
export interface ReportOptions {
  lang: InterfaceLanguage;
  /** Whether the writer chose to include the document text. */
  textIncluded: boolean;
  /** Words of the text as counted when the report was made (the text may be left out). */
  words: number | null;
  /** Rendered for a printout, which cannot check itself again. */
  printed?: boolean;
}

export const OPTIONS_ELEMENT_ID = 'tolvane-report-options';
export const PROOF_ELEMENT_ID = 'tolvane-report-proof';

type Loose = Record<string, unknown>;
const obj = (v: unknown): Loose => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Loose) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const text = (v: unknown): string =>
  typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

/** Reads the options block; anything unreadable falls back to English, no text, no count. */
export function parseReportOptions(raw: string): ReportOptions {
  let value: Loose = {};
  try {
    value = obj(JSON.parse(raw));
  } catch {
    // defaults below
  }
  return {
    lang: value.lang === 'it' ? 'it' : 'en',
    textIncluded: value.textIncluded === true,
    words: typeof value.words === 'number' && Number.isFinite(value.words) ? value.words : null,
  };
}

export interface ScoreReason {
  /** The points this input gave, of `max`. */
  points: number;
  max: number;
  label: string;
  /** What the writer could do, when the input held the score down. */
  advice: string | null;
}

export interface ScoreExplanation {
  score: number;
  raised: ScoreReason[];
  heldDown: ScoreReason[];
  /** Things the score does not weigh but a reader should know. */
  notes: string[];
}

/** The score of a proof and the inputs behind it, in the interface language. */
export function explainScore(input: {
  words: number;
  activeSeconds: number;
  checkpoints: number;
  hasDevice: boolean;
  longestSessionSeconds: number;
  typed: number;
  pasted: number;
}): ScoreExplanation {
  const { words, activeSeconds, checkpoints, hasDevice } = input;
  const score = traceScore(words, activeSeconds, checkpoints, hasDevice);
  const part = (value: number, full: number, max: number) =>
    Math.round(max * Math.min(1, Math.max(0, value) / full) * 10) / 10;
  const reasons: ScoreReason[] = [
    {
      points: part(words, 300, 30),
      max: 30,
      label: `${words} ${t('reportWords')}`,
      advice: words < 300 ? t('reportAdviceWords') : null,
    },
    {
      points: part(activeSeconds, 600, 30),
      max: 30,
      label:
        activeSeconds > 0
          ? `${formatDuration(activeSeconds)} ${t('reportActiveTime')}`
          : t('reportNoActiveTime'),
      advice: activeSeconds < 600 ? t('reportAdviceActive') : null,
    },
    {
      points: part(checkpoints, 3, 30),
      max: 30,
      label: tf('reportCheckpointCount', checkpoints),
      advice: checkpoints < 3 ? t('reportAdviceCheckpoints') : null,
    },
    {
      points: hasDevice ? 10 : 0,
      max: 10,
      label: hasDevice ? t('reportDeviceKey') : t('reportNoDeviceKey'),
      advice: hasDevice ? null : t('reportAdviceDevice'),
    },
  ];
  if (words <= 0) {
    for (const reason of reasons) {
      reason.points = 0;
    }
    reasons.unshift({ points: 0, max: 100, label: t('reportNoWords'), advice: t('reportAdviceWords') });
  }
  const notes: string[] = [];
  if (input.longestSessionSeconds < 300) {
    notes.push(t('reportNoLongSession'));
  }
  const characters = input.typed + input.pasted;
  if (characters > 0 && input.pasted > 0) {
    notes.push(`${Math.round((100 * input.pasted) / characters)} % ${t('reportPastedShare')}`);
  }
  return {
    score,
    raised: reasons.filter((r) => r.points > 0),
    // Below its full points an input is named as what held the score down: "only 1 checkpoint".
    heldDown: reasons
      .filter((r) => r.points < r.max)
      .map((r) =>
        r.max === 100 || r.max === 10 || r.points === 0
          ? r
          : { ...r, label: `${t('reportOnly')} ${r.label}` },
      ),
    notes,
  };
}

/** The sentence for one problem, in the interface language, before its technical detail. */
export function problemHeadline(problem: ProofProblem): string {
  switch (problem.kind) {
    case 'unknownKey': {
      const one = !/[–,]/.test(problem.sequences ?? '');
      return `${t(one ? 'reportUnknownKeyBeforeOne' : 'reportUnknownKeyBefore')} ${problem.sequences ?? ''} ${t(one ? 'reportUnknownKeyAfterOne' : 'reportUnknownKeyAfter')} (keyId ${problem.keyId ?? ''})`;
    }
    case 'version':
      return t('reportProblemVersion');
    case 'changed':
      return t('reportProblemChanged');
    case 'link':
      return t('reportProblemLink');
    case 'signature':
      return t('reportProblemSignature');
    case 'text':
      return t('reportProblemText');
    case 'declarations':
      return t('reportProblemDeclarations');
    case 'sessions':
      return t('reportProblemSessions');
    case 'unreadable':
      return t('reportProblemUnreadable');
    default:
      return t('reportProblemMalformed');
  }
}

/** A ledger operation's type or source in the interface language; an unknown one as it is. */
function operationText(prefix: 'operation' | 'source', value: string): string {
  const key = `${prefix}_${value}`;
  return isTextKey(key) ? t(key) : value;
}

function section(title: string, ...children: Node[]): HTMLElement {
  return element('section', { className: 'r-section' }, element('h2', { text: title }), ...children);
}

function table(head: string[], rows: string[][]): HTMLTableElement {
  const thead = element('thead', {}, element('tr', {}, ...head.map((h) => element('th', { text: h }))));
  const body = element(
    'tbody',
    {},
    ...(rows.length === 0
      ? [element('tr', {}, element('td', { text: '—', attrs: { colspan: String(head.length) } }))]
      : rows.map((cells) => element('tr', {}, ...cells.map((c) => element('td', { text: c }))))),
  );
  return element('table', { className: 'r-table' }, thead, body);
}

/** Facts as a list; one marked unsigned is shown with "not signed" beside it. */
function definitionList(entries: [string, string, boolean?][]): HTMLElement {
  return element(
    'dl',
    { className: 'r-facts' },
    ...entries.flatMap(([k, v, unsigned]) => [
      element('dt', { text: k }),
      element(
        'dd',
        {},
        v,
        ...(unsigned
          ? [
              element('span', {
                className: 'r-unsigned',
                dataset: { unsigned: 'true' },
                text: ` (${t('reportUnsigned')})`,
              }),
            ]
          : []),
      ),
    ]),
  );
}

/** The app's growth chart, read inertly from the markup the timeline builds (escaped text). */
function timelineNode(proof: Loose): Node {
  const data = {
    sessions: list(proof.sessions).map((s) => {
      const e = obj(s);
      const stats = obj(e.stats);
      return {
        id: text(e.id),
        started_at: text(e.startedAt),
        ended_at: text(e.endedAt) || null,
        active_seconds: count(e.activeSeconds),
        typed: count(stats.typed),
        deleted: count(stats.deleted),
        pasted: count(stats.pasted),
      };
    }),
    checkpoints: list(proof.checkpoints).map((c) => ({
      created_at: text(obj(c).createdAt),
      character_count: count(obj(c).characterCount),
    })),
    disclosures: list(proof.disclosures).map((d) => {
      const e = obj(d);
      return {
        id: text(e.id),
        origin: typeof e.origin === 'string' ? e.origin : null,
        character_count: count(e.characterCount),
        created_at: text(e.createdAt),
      };
    }),
  };
  const parsed = new DOMParser().parseFromString(`<body>${timelineChartHtml(data)}</body>`, 'text/html');
  const holder = element('div', { className: 'r-timeline' });
  holder.append(...Array.from(parsed.body.childNodes).map((n) => document.importNode(n, true)));
  return holder;
}

/** Everything the report shows of the proof itself (not the verdict). */
export function proofSections(proof: Loose, options: ReportOptions): HTMLElement[] {
  const doc = obj(proof.document);
  const device = obj(proof.device);
  const sessions = list(proof.sessions).map(obj);
  const checkpoints = list(proof.checkpoints).map(obj);
  const disclosures = list(proof.disclosures).map(obj);
  const operations = list(proof.operations).map(obj);
  const last = checkpoints.at(-1) ?? {};
  const lastStats = obj(last.stats);
  const content = typeof doc.content === 'string' ? doc.content : null;
  const plain = content !== null ? renderedPlainText(content) : '';
  const words = content !== null ? countWords(plain) : (options.words ?? 0);

  // What no signature covers: the device name always; the title and the export time before
  // version 4, whose export checkpoint signs them (the verdict says whether they match).
  const titleSigned = typeof proof.version === 'number' && proof.version >= 4;
  const sections: HTMLElement[] = [];
  sections.push(
    section(
      t('reportDocument'),
      definitionList([
        [t('reportTitle'), text(doc.title), !titleSigned],
        [t('reportDeviceName'), text(device.name), true],
        [t('reportKeyId'), text(device.keyId)],
        [
          t('reportExportedAt'),
          formatDateTime(text(proof.exportedAt)) || text(proof.exportedAt),
          !titleSigned,
        ],
        [t('reportFormat'), `${text(proof.format)} v${text(proof.version)}`],
      ]),
      element('p', { className: 'r-muted', text: t('reportUnsignedNote') }),
    ),
  );

  const longest = Math.max(0, ...sessions.map((s) => count(s.activeSeconds)));
  const explanation = explainScore({
    words,
    activeSeconds: count(last.activeSeconds),
    checkpoints: checkpoints.length,
    hasDevice: text(device.publicKey) !== '',
    longestSessionSeconds: longest,
    typed: count(lastStats.typed),
    pasted: count(lastStats.pasted),
  });
  const reasonList = (items: ScoreReason[], withAdvice: boolean) =>
    element(
      'ul',
      {},
      ...items.map((r) =>
        element(
          'li',
          {},
          element('span', { className: 'r-points', text: `${r.points}/${r.max}` }),
          ` ${r.label}`,
          ...(withAdvice && r.advice
            ? [element('span', { className: 'r-advice', text: ` — ${r.advice}` })]
            : []),
        ),
      ),
    );
  sections.push(
    section(
      t('reportScore'),
      element('p', { className: 'r-score', text: `${explanation.score}%` }),
      element('p', { className: 'r-muted', text: t('reportScoreExplained') }),
      element('h3', { text: t('reportRaised') }),
      reasonList(explanation.raised, false),
      element('h3', { text: t('reportHeldDown') }),
      reasonList(explanation.heldDown, true),
      ...(explanation.notes.length > 0
        ? [
            element('h3', { text: t('reportNotWeighed') }),
            element('ul', {}, ...explanation.notes.map((n) => element('li', { text: n }))),
          ]
        : []),
    ),
  );

  sections.push(section(t('timelineGrowth'), timelineNode(proof)));
  sections.push(
    section(
      t('tlSessions'),
      table(
        [t('tlWhen'), t('tlDuration'), t('tlTyped'), t('tlDeleted'), t('tlPasted')],
        sessions.map((s) => {
          const stats = obj(s.stats);
          return [
            formatDateTime(text(s.startedAt)) || text(s.startedAt),
            formatDuration(count(s.activeSeconds)),
            String(count(stats.typed)),
            String(count(stats.deleted)),
            String(count(stats.pasted)),
          ];
        }),
      ),
    ),
  );
  sections.push(
    section(
      t('reportPastes'),
      table(
        [t('reportOrigin'), t('reportSize'), t('reportWhen')],
        disclosures.map((d) => [
          typeof d.origin === 'string' ? originText(d.origin) : t('reportUndeclared'),
          `${count(d.characterCount)} ${t('timelineChars')}`,
          formatDateTime(text(d.createdAt)) || text(d.createdAt),
        ]),
      ),
    ),
  );
  sections.push(
    section(
      t('reportLedger'),
      table(
        [
          '#',
          t('reportOperation'),
          t('reportSource'),
          t('reportInserted'),
          t('reportDeleted'),
          t('reportWhen'),
        ],
        operations.map((o) => [
          String(count(o.sequence)),
          operationText('operation', text(o.type)),
          operationText('source', text(o.source)),
          String(count(o.insertedCharacters)),
          String(count(o.deletedCharacters)),
          formatDateTime(text(o.createdAt)) || text(o.createdAt),
        ]),
      ),
    ),
  );
  if (content !== null && options.textIncluded) {
    // One text block for each paragraph of the document, as it shows in the editor.
    const paragraphs = renderedParagraphs(content).map((line) =>
      element('p', { className: 'r-text', text: line }),
    );
    sections.push(section(t('reportText'), ...paragraphs));
  }
  sections.push(
    section(
      t('reportCannotShow'),
      element(
        'ul',
        {},
        element('li', { text: t('reportCannotShowKey') }),
        element('li', { text: t('reportCannotShowText') }),
        element('li', { text: t('reportCannotShowPage') }),
        ...(content === null ? [element('li', { text: t('reportTextLeftOut') })] : []),
      ),
    ),
  );
  return sections;
}

/** Shows the verdict in its box: verified, partly verified (a version-2 proof), or what failed. */
export function showVerdict(box: HTMLElement, verdict: ProofVerdict, printed = false): void {
  const partly = verdict.level === 'partly-verified';
  box.className = `r-verdict ${verdict.valid ? 'r-ok' : partly ? 'r-partial' : 'r-bad'}`;
  box.dataset.verdict = verdict.valid ? 'verified' : partly ? 'partly-verified' : 'failed';
  const heading = verdict.valid
    ? t(printed ? 'reportVerifiedPrinted' : 'reportVerified')
    : partly
      ? t('reportPartlyVerified')
      : t('reportFailed');
  const summary = `${tf('reportCheckpointCount', verdict.checkpoints)} · ${tf('reportSignatureCount', verdict.signaturesVerified)}${verdict.textChecked ? ` · ${t('reportTextChecked')}` : ''}`;
  box.replaceChildren(
    element('h2', { className: 'r-verdict-title', text: heading }),
    element('p', { className: 'r-muted', text: summary }),
  );
  if (verdict.signedBy !== '') {
    box.append(element('p', { className: 'r-muted r-signed-by', text: verdict.signedBy }));
  }
  if (verdict.problems.length > 0) {
    box.append(
      element(
        'ul',
        { className: 'r-problems' },
        ...verdict.problems.map((p) =>
          element(
            'li',
            { dataset: { where: p.where, kind: p.kind } },
            element('strong', { text: problemHeadline(p) }),
            element('span', { className: 'r-detail', text: ` ${p.where}: ${p.problem}` }),
          ),
        ),
      ),
    );
  }
  if (verdict.problems.some((p) => p.kind === 'unknownKey')) {
    box.append(element('p', { text: t('reportUnknownKeyMeaning') }));
  }
  if (verdict.version === 2) {
    box.append(element('p', { className: 'r-muted', text: t('reportVersion2Note') }));
  }
  // Notes of the check other than the version-2 one, which is said above in the page's language.
  const notes = verdict.notes.filter((n) => !n.startsWith('this is a version-2 proof'));
  if (notes.length > 0) {
    box.append(
      element('h3', { text: t('reportNotes') }),
      element(
        'ul',
        { className: 'r-notes' },
        ...notes.map((n) => element('li', { className: 'r-detail', text: n })),
      ),
    );
  }
  if (printed) {
    box.append(element('p', { className: 'r-muted', text: t('reportPrintedNote') }));
  }
}

/** Builds the whole report into `root` and verifies the proof; resolves with the verdict. */
export async function renderReport(
  root: HTMLElement,
  proofText: string,
  options: ReportOptions,
): Promise<ProofVerdict> {
  setInterfaceLanguage(options.lang);
  let proof: Loose = {};
  try {
    proof = obj(JSON.parse(proofText));
  } catch {
    // shown as unreadable by the verdict
  }
  const progress = element('progress', { attrs: { max: '1', value: '0' } });
  const box = element(
    'div',
    { className: 'r-verdict r-pending', dataset: { verdict: 'pending' } },
    element('h2', { className: 'r-verdict-title', text: t('reportChecking') }),
    progress,
  );
  root.replaceChildren(
    element(
      'header',
      { className: 'r-header' },
      element('p', { className: 'r-eyebrow', text: 'Tolvane' }),
      element('h1', { text: t('reportHeading') }),
      element('p', { className: 'r-muted', text: t('reportIntro') }),
    ),
    box,
    ...proofSections(proof, options),
  );
  const verdict = await verifyLocalProof(proofText, {
    textIncluded: options.textIncluded,
    onProgress: (done, total) => {
      progress.value = total > 0 ? done / total : 1;
    },
  });
  showVerdict(box, verdict, options.printed === true);
  return verdict;
}

/** The report page's start: reads its data blocks and renders (the bundle's only action). */
export function startReport(): void {
  const options = parseReportOptions(document.getElementById(OPTIONS_ELEMENT_ID)?.textContent ?? '');
  const proofText = document.getElementById(PROOF_ELEMENT_ID)?.textContent ?? '';
  const root = document.getElementById('report') ?? document.body;
  setInterfaceLanguage(options.lang);
  document.documentElement.lang = uiLanguage();
  document.title = t('reportHeading');
  // A request the page's policy refused is counted where a test (or a curious reader) sees it.
  document.addEventListener('securitypolicyviolation', () => {
    document.body.dataset.policyViolations = String(Number(document.body.dataset.policyViolations ?? 0) + 1);
  });
  void renderReport(root, proofText, options).catch((error: unknown) => {
    root.append(element('p', { className: 'r-bad', text: String(error) }));
  });
}
