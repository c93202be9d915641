// The timeline view: the open document's process over time. Sessions are bands, checkpoints
// trace the growth of the text's length, declared pastes are markers. Only counts, times and
// declared origins are read; every inserted text goes through escapeHtml.
import { maybeById, setText } from '../shell/dom';
import { formatDateTime, formatDuration } from '../shell/helpers';
import { t, tf } from '../shell/i18n';
import { state } from '../shell/state';
import { escapeHtml } from '../shell/util';
import { writeSessionRow } from './session';
import { originText } from './text';

export interface TimelineSession {
  id: string;
  started_at: string;
  ended_at: string | null;
  active_seconds: number;
  typed: number;
  deleted: number;
  pasted: number;
  paste_events?: number;
  pause_events?: number;
}

export interface TimelineDisclosure {
  id: string;
  origin: string | null;
  character_count: number;
  created_at: string;
}

export interface TimelineData {
  sessions: TimelineSession[];
  checkpoints: { created_at: string; character_count?: unknown }[];
  disclosures: TimelineDisclosure[];
}

const LEFT = 46;
const WIDTH = 938;
const BASE_Y = 230;
const HEIGHT = 214;

const num = (v: unknown) => {
  const n = Number(v ?? 0);
  return Number.isFinite(n) ? n : 0;
};
const at = (value: string | null | undefined) => (value ? Date.parse(value) : Number.NaN);
const fix = (v: number) => v.toFixed(1);

function emptyState(): string {
  return `<p class="timeline-empty">${escapeHtml(t('timelineEmpty'))}</p>`;
}

/** The chart frame (SVG, axis row, caption), or the empty state when there is no instant. */
export function timelineChartHtml(data: TimelineData): string {
  const instants: number[] = [];
  for (const s of data.sessions) {
    const start = at(s.started_at);
    instants.push(start, s.ended_at ? at(s.ended_at) : start);
  }
  for (const c of data.checkpoints) {
    instants.push(at(c.created_at));
  }
  for (const d of data.disclosures) {
    instants.push(at(d.created_at));
  }
  const valid = instants.filter((v) => Number.isFinite(v));
  if (valid.length === 0) {
    return emptyState();
  }
  const t0 = Math.min(...valid);
  let t1 = Math.max(...valid);
  if (t1 <= t0) {
    t1 = t0 + 60_000;
  }
  const maxChars = Math.max(1, ...data.checkpoints.map((c) => num(c.character_count)));
  const x = (time: number) => LEFT + ((time - t0) / (t1 - t0)) * WIDTH;
  const y = (chars: number) => BASE_Y - (Math.min(maxChars, Math.max(0, chars)) / maxChars) * HEIGHT;

  const parts: string[] = [];
  for (const s of data.sessions) {
    const start = at(s.started_at);
    if (!Number.isFinite(start)) {
      continue;
    }
    const endParsed = s.ended_at ? at(s.ended_at) : start;
    const end = Number.isFinite(endParsed) ? endParsed : start;
    const width = Math.max(2, x(end) - x(start));
    parts.push(
      `<rect class="tl-band" x="${fix(x(start))}" y="16.0" width="${fix(width)}" height="${fix(HEIGHT)}"></rect>`,
    );
  }
  parts.push(
    `<line class="tl-base" x1="${fix(LEFT)}" y1="${fix(BASE_Y)}" x2="${fix(LEFT + WIDTH)}" y2="${fix(BASE_Y)}"></line>`,
  );
  const points = data.checkpoints
    .map((c) => ({ time: at(c.created_at), chars: num(c.character_count) }))
    .filter((p) => Number.isFinite(p.time))
    .sort((a, b) => a.time - b.time)
    .map((p) => ({ x: fix(x(p.time)), y: fix(y(p.chars)) }));
  if (points.length >= 2) {
    parts.push(
      `<polyline class="tl-line" points="${points.map((p) => `${p.x},${p.y}`).join(' ')}"></polyline>`,
    );
  }
  for (const p of points) {
    parts.push(`<circle class="tl-dot" cx="${p.x}" cy="${p.y}" r="3.2"></circle>`);
  }
  for (const d of data.disclosures) {
    const time = at(d.created_at);
    if (!Number.isFinite(time)) {
      continue;
    }
    const px = x(time);
    const label = d.origin ? originText(d.origin) : t('tlPaste');
    const tip = `${label} · ${num(d.character_count)} ${t('timelineChars')}`;
    parts.push(
      `<polygon class="tl-paste" points="${fix(px)},221.0 ${fix(px - 4.5)},229.0 ${fix(px + 4.5)},229.0"><title>${escapeHtml(tip)}</title></polygon>`,
    );
  }
  const svg =
    `<svg class="tl-chart" viewBox="0 0 1000 260" preserveAspectRatio="none" role="img" aria-label="${escapeHtml(t('timelineGrowth'))}" xmlns="http://www.w3.org/2000/svg">` +
    `${parts.join('')}</svg>`;
  const axis =
    `<div class="tl-xaxis"><span>${escapeHtml(formatDateTime(t0))}</span><span>${escapeHtml(formatDateTime(t1))}</span></div>` +
    `<div class="tl-axis-caption">${escapeHtml(`${t('timelineGrowth')} · 0–${maxChars} ${t('timelineChars')}`)}</div>`;
  return `<div class="tl-chart-wrap">${svg}${axis}</div>`;
}

/** The summary line, e.g. "3 sessions · 5 checkpoints". */
export function timelineSummaryText(sessions: number, checkpoints: number): string {
  return `${tf('tlSessionCount', sessions)} · ${tf('tlCheckpointCount', checkpoints)}`;
}

/** Everything inside `timelineScroll`: chips, chart, session table and the closing note. */
export function timelineHtml(data: TimelineData): string {
  const sum = (key: 'active_seconds' | 'typed' | 'deleted' | 'pasted') =>
    data.sessions.reduce((total, s) => total + num(s[key]), 0);
  const chip = (value: string, label: string) =>
    `<div class="tl-chip"><div class="tl-chip-val">${escapeHtml(value)}</div><div class="tl-chip-label">${escapeHtml(label)}</div></div>`;
  const chips = [
    chip(String(data.sessions.length), t('tlSessions')),
    chip(formatDuration(sum('active_seconds')), t('tlActive')),
    chip(String(data.checkpoints.length), t('tlCheckpoints')),
    chip(String(sum('typed')), t('tlTyped')),
    chip(String(sum('deleted')), t('tlDeleted')),
    chip(String(sum('pasted')), t('tlPasted')),
  ].join('');
  const head = [t('tlWhen'), t('tlDuration'), t('tlTyped'), t('tlDeleted'), t('tlPasted')]
    .map((label) => `<th>${escapeHtml(label)}</th>`)
    .join('');
  const rows =
    data.sessions.length === 0
      ? '<tr><td class="tl-muted" colspan="5">—</td></tr>'
      : data.sessions
          .map(
            (s) =>
              `<tr><td>${escapeHtml(formatDateTime(s.started_at))}</td><td>${escapeHtml(formatDuration(num(s.active_seconds)))}</td>` +
              `<td>${num(s.typed)}</td><td>${num(s.deleted)}</td><td>${num(s.pasted)}</td></tr>`,
          )
          .join('');
  return (
    `<div class="tl-chips">${chips}</div>` +
    timelineChartHtml(data) +
    `<h3 class="tl-heading">${escapeHtml(t('tlSessions'))}</h3>` +
    `<table class="tl-table"><thead><tr>${head}</tr></thead><tbody>${rows}</tbody></table>` +
    `<p class="tl-note">${escapeHtml(t('timelineNote'))}</p>`
  );
}

/** Reads what the timeline shows for a document: its sessions, disclosures and chain. */
export async function readTimelineData(documentId: string): Promise<TimelineData> {
  const db = state.db;
  const sessions = db
    ? await db.select<TimelineSession & Record<string, unknown>>(
        'SELECT id,started_at,ended_at,active_seconds,typed,deleted,pasted,paste_events,pause_events FROM local_sessions WHERE document_id=$1 ORDER BY started_at',
        [documentId],
      )
    : [];
  const disclosures = db
    ? await db.select<TimelineDisclosure & Record<string, unknown>>(
        'SELECT id,origin,character_count,created_at FROM paste_disclosures WHERE document_id=$1 ORDER BY created_at',
        [documentId],
      )
    : [];
  const checkpoints = [...state.checkpoints]
    .map((c) => ({ created_at: c.created_at, character_count: c.character_count }))
    .sort((a, b) => at(a.created_at) - at(b.created_at));
  return { sessions, disclosures, checkpoints };
}

/** Builds the timeline view's content. */
export async function renderTimeline(): Promise<void> {
  const scroll = maybeById('timelineScroll');
  const documentId = state.documentId;
  if (!documentId) {
    setText('timelineSummary', '');
    if (scroll) {
      scroll.innerHTML = emptyState();
    }
    return;
  }
  if (state.sessionId) {
    await writeSessionRow().catch(() => undefined);
  }
  const data = await readTimelineData(documentId);
  if (state.documentId !== documentId) {
    return;
  }
  setText('timelineSummary', timelineSummaryText(data.sessions.length, data.checkpoints.length));
  if (scroll) {
    scroll.innerHTML = timelineHtml(data);
  }
}
