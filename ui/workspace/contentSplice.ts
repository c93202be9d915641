// What a save of the open document sends. The surface gives its stored HTML in pieces (a block,
// a group of a long text's read-only parts, a run of inline content), and an unchanged piece is
// the same string from one save to the next. Once a save has stored the whole text, the next
// one sends only the pieces between the first and the last that changed, and SQLite splices
// them into the stored text: typing in a 600 KB text sends a paragraph per save, not the text.
//
// SQLite counts a text's characters in code points (`length`, `substr`); the page counts UTF-16
// units. Each piece's size is kept in code points. A piece that could make a pair with its
// neighbour (a lone half at its edge) or that holds U+0000 (where `length` stops counting) has
// no size, and a text holding one is always written whole.

/** What the last save stored from this surface: its pieces, whose join the row holds. */
export interface StoredText {
  /** The surface load (`surfaceLoad`) the pieces were read from: one document, shown once. */
  load: number;
  pieces: readonly string[];
  /** Each piece's length in code points; -1 when it cannot be spliced. */
  sizes: readonly number[];
  /** The stored text's length in code points (the sum of `sizes`). */
  length: number;
  /** The row's `updated_at` as that save wrote it. */
  updatedAt: string;
}

/** A change of the stored text: keep `keep` code points, put `text`, resume at `resume` (1-based). */
export interface Splice {
  keep: number;
  text: string;
  resume: number;
  sizes: number[];
}

const RISKY = /[\0\ud800-\udfff]/;

/** A piece's length in code points as SQLite will count it, or -1 when it cannot be spliced. */
export function storedSize(piece: string): number {
  if (!RISKY.test(piece)) {
    return piece.length;
  }
  let pairs = 0;
  for (let i = 0; i < piece.length; i++) {
    const code = piece.charCodeAt(i);
    if (code === 0) {
      return -1;
    }
    if (code >= 0xd800 && code <= 0xdbff) {
      const next = piece.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        pairs += 1;
        i += 1;
      } else if (i + 1 === piece.length) {
        return -1;
      }
    } else if (code >= 0xdc00 && code <= 0xdfff && i === 0) {
      return -1;
    }
  }
  // A lone half counts as one: the request carries U+FFFD in its place.
  return piece.length - pairs;
}

/** The sizes of pieces; null when one of them cannot be spliced. */
export function storedSizes(pieces: readonly string[]): number[] | null {
  const sizes = pieces.map(storedSize);
  return sizes.includes(-1) ? null : sizes;
}

function sum(sizes: readonly number[], from: number, to: number): number {
  let total = 0;
  for (let i = from; i < to; i++) {
    total += sizes[i]!;
  }
  return total;
}

/** The splice that turns what `base` stored into the join of `pieces`; null when there is none. */
export function spliceOf(base: StoredText, pieces: readonly string[]): Splice | null {
  const old = base.pieces;
  let start = 0;
  while (start < old.length && start < pieces.length && old[start] === pieces[start]) {
    start += 1;
  }
  let oldEnd = old.length;
  let end = pieces.length;
  while (oldEnd > start && end > start && old[oldEnd - 1] === pieces[end - 1]) {
    oldEnd -= 1;
    end -= 1;
  }
  const changed = storedSizes(pieces.slice(start, end));
  if (changed === null) {
    return null;
  }
  const keep = sum(base.sizes, 0, start);
  return {
    keep,
    text: pieces.slice(start, end).join(''),
    resume: base.length - sum(base.sizes, oldEnd, old.length) + 1,
    sizes: [...base.sizes.slice(0, start), ...changed, ...base.sizes.slice(oldEnd)],
  };
}
