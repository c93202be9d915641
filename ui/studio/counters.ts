// Shadow comparison counters: the page's own, in memory, and each document's, in
// document_shadow_validation, with the promotion gate read from them. Counters hold counts,
// reasons and times only: never text, HTML, canonical JSON or hashes.
import type { Database } from '../shell/database';
import { nowIso } from '../shell/util';

/** The reasons every document must have been compared under before promotion, in order. */
export const REQUIRED_REASONS = [
  'typing',
  'formatting',
  'paste',
  'undo',
  'redo',
  'replace_all',
  'snapshot_restore',
  'cloud_apply',
] as const;
export const MINIMUM_COMPARISONS = 25;

export interface PageCounters {
  comparisons: number;
  mismatches: number;
  errors: number;
  lastReason: string | null;
  lastCheckedAt: string | null;
}

export interface PromotionGate {
  missing: string[];
  minimumComparisonsMet: boolean;
  ready: boolean;
  covered: number;
  required: number;
}

export interface DocumentCounters {
  comparisons: number;
  mismatches: number;
  errors: number;
  reasons: Record<string, number>;
  lastReason: string | null;
  lastCheckedAt: string | null;
  gate: PromotionGate;
}

export const pageCounters: PageCounters = {
  comparisons: 0,
  mismatches: 0,
  errors: 0,
  lastReason: null,
  lastCheckedAt: null,
};

export function resetPageCounters(): void {
  Object.assign(pageCounters, {
    comparisons: 0,
    mismatches: 0,
    errors: 0,
    lastReason: null,
    lastCheckedAt: null,
  });
}

/** A stored reasons object, keeping only non-negative integer counts; `{}` when unreadable. */
export function parseReasons(text: unknown): Record<string, number> {
  const reasons: Record<string, number> = Object.create(null) as Record<string, number>;
  try {
    const parsed: unknown = typeof text === 'string' ? JSON.parse(text) : null;
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      for (const [key, value] of Object.entries(parsed)) {
        if (typeof value === 'number' && Number.isInteger(value) && value >= 0) {
          reasons[key] = value;
        }
      }
    }
  } catch {
    // unreadable: no reasons
  }
  return reasons;
}

export function promotionGate(counters: {
  comparisons: number;
  mismatches: number;
  errors: number;
  reasons: Record<string, number>;
}): PromotionGate {
  const missing = REQUIRED_REASONS.filter((reason) => !((counters.reasons[reason] ?? 0) >= 1));
  const minimumComparisonsMet = counters.comparisons >= MINIMUM_COMPARISONS;
  return {
    missing,
    minimumComparisonsMet,
    ready:
      counters.mismatches === 0 && counters.errors === 0 && missing.length === 0 && minimumComparisonsMet,
    covered: REQUIRED_REASONS.length - missing.length,
    required: REQUIRED_REASONS.length,
  };
}

function count(value: unknown): number {
  const n = Number(value);
  return Number.isInteger(n) && n >= 0 ? n : 0;
}

export async function readShadowCounters(db: Database, documentId: string): Promise<DocumentCounters | null> {
  const rows = await db.select(
    'SELECT comparison_count,mismatch_count,error_count,reasons_json,last_reason,last_checked_at FROM document_shadow_validation WHERE document_id=$1',
    [documentId],
  );
  const row = rows[0];
  if (!row) {
    return null;
  }
  const counters = {
    comparisons: count(row.comparison_count),
    mismatches: count(row.mismatch_count),
    errors: count(row.error_count),
    reasons: parseReasons(row.reasons_json),
    lastReason: typeof row.last_reason === 'string' ? row.last_reason : null,
    lastCheckedAt: typeof row.last_checked_at === 'string' ? row.last_checked_at : null,
  };
  return { ...counters, gate: promotionGate(counters) };
}

/** Adds one comparison (a mismatch when not ok, or an error) to the page and the document. */
export function countPage(reason: string, outcome: 'ok' | 'mismatch' | 'error'): void {
  pageCounters.comparisons += 1;
  if (outcome === 'mismatch') {
    pageCounters.mismatches += 1;
  } else if (outcome === 'error') {
    pageCounters.errors += 1;
  }
  pageCounters.lastReason = reason;
  pageCounters.lastCheckedAt = nowIso();
}

/**
 * One read and one upsert of the document's row. Callers run these one at a time (the shadow
 * queue), so no two updates of one row interleave.
 */
export async function countDocument(
  db: Database | null,
  documentId: string,
  reason: string,
  outcome: 'ok' | 'mismatch' | 'error',
): Promise<void> {
  if (!db || !documentId) {
    return;
  }
  const current = await readShadowCounters(db, documentId);
  const reasons = { ...(current?.reasons ?? {}) };
  reasons[reason] = (reasons[reason] ?? 0) + 1;
  const now = nowIso();
  await db.execute(
    `INSERT INTO document_shadow_validation (document_id,comparison_count,mismatch_count,error_count,reasons_json,last_reason,last_checked_at,updated_at)
     VALUES ($1,$2,$3,$4,$5,$6,$7,$8)
     ON CONFLICT(document_id) DO UPDATE SET comparison_count=excluded.comparison_count,mismatch_count=excluded.mismatch_count,error_count=excluded.error_count,reasons_json=excluded.reasons_json,last_reason=excluded.last_reason,last_checked_at=excluded.last_checked_at,updated_at=excluded.updated_at`,
    [
      documentId,
      (current?.comparisons ?? 0) + 1,
      (current?.mismatches ?? 0) + (outcome === 'mismatch' ? 1 : 0),
      (current?.errors ?? 0) + (outcome === 'error' ? 1 : 0),
      JSON.stringify(reasons),
      reason,
      now,
      now,
    ],
  );
}
