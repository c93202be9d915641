// The proof core's visible texts (both interface languages) and its formatters. The texts use
// the studio dictionary's key names, so the shell's dictionary can take them over unchanged.

export type Language = 'it' | 'en';

const it = {
  disclosureTitle: 'Dichiara gli incolla',
  disclosureOrigin: 'Origine del testo',
  saveDisclosure: 'Salva dichiarazione',
  cancel: 'Annulla',
  disclosureDescription: (n: number) =>
    `${n} caratteri incollati richiedono una dichiarazione prima della certificazione.`,
  origin_appunti_personali: 'Appunti personali',
  origin_documento_precedente: 'Documento precedente',
  origin_citazione: 'Citazione',
  origin_fonte_esterna: 'Fonte esterna',
  origin_ai_bozza: 'Bozza AI',
  origin_ai_correzione: 'Correzione AI',
  origin_ai_traduzione: 'Traduzione AI',
  origin_ai_riscrittura: 'Riscrittura AI',
  localProof: 'Prova locale',
  chainActive: 'Catena SHA-256 attiva',
  proofStrength: 'completezza della traccia',
  words: 'Parole',
  activeTime: 'Tempo attivo',
  typed: 'Digitati',
  pasted: 'Incollati',
  checkpoints: 'Checkpoint',
  historicalActivity: 'La cronologia resta registrata anche quando il testo attuale e vuoto.',
  privateTitle: 'Privato per impostazione',
  privateBody:
    'Testo e prove restano nel database locale finché non scegli di esportarli, certificarli o sincronizzarli.',
  technical: 'Dettagli tecnici',
  timelineEyebrow: 'Processo',
  timelineTitle: 'Cronologia del processo',
  timelineEmpty: 'Apri un documento per vedere come è nato il testo nel tempo.',
  timelineGrowth: 'Crescita del testo',
  timelineChars: 'caratteri',
  timelineNote:
    "Questo è il processo osservato: quando hai lavorato, come è cresciuto il testo e cosa hai dichiarato di incollare. I checkpoint conservano solo l'impronta (hash) del testo, mai il testo — non è un confronto di versioni.",
  tlSessions: 'Sessioni',
  tlActive: 'Tempo attivo',
  tlCheckpoints: 'Checkpoint',
  tlTyped: 'Digitati',
  tlDeleted: 'Cancellati',
  tlPasted: 'Incollati',
  tlPaste: 'incolla dichiarato',
  tlWhen: 'Inizio',
  tlDuration: 'Durata',
  export: 'Esporta prova locale',
  exported: 'Prova locale esportata. Non è un certificato pubblico Tolvane.',
};

type Table = typeof it;

const en: Table = {
  disclosureTitle: 'Declare pasted text',
  disclosureOrigin: 'Text origin',
  saveDisclosure: 'Save declaration',
  cancel: 'Cancel',
  disclosureDescription: (n: number) => `${n} pasted characters need an origin before certification.`,
  origin_appunti_personali: 'Personal notes',
  origin_documento_precedente: 'Previous document',
  origin_citazione: 'Quotation',
  origin_fonte_esterna: 'External source',
  origin_ai_bozza: 'AI draft',
  origin_ai_correzione: 'AI correction',
  origin_ai_traduzione: 'AI translation',
  origin_ai_riscrittura: 'AI rewrite',
  localProof: 'Local proof',
  chainActive: 'SHA-256 chain active',
  proofStrength: 'trace completeness',
  words: 'Words',
  activeTime: 'Active time',
  typed: 'Typed',
  pasted: 'Pasted',
  checkpoints: 'Checkpoints',
  historicalActivity: 'Document history remains recorded even when the current text is empty.',
  privateTitle: 'Private by default',
  privateBody:
    'Text and evidence stay in the local database until you choose to export, certify or synchronise them.',
  technical: 'Technical details',
  timelineEyebrow: 'Process',
  timelineTitle: 'Process timeline',
  timelineEmpty: 'Open a document to see how its text was written over time.',
  timelineGrowth: 'Text growth',
  timelineChars: 'characters',
  timelineNote:
    'This is the observed process: when you worked, how the text grew, and what you declared pasting. Checkpoints keep only the text fingerprint (hash), never the text — this is not a version comparison.',
  tlSessions: 'Sessions',
  tlActive: 'Active time',
  tlCheckpoints: 'Checkpoints',
  tlTyped: 'Typed',
  tlDeleted: 'Deleted',
  tlPasted: 'Pasted',
  tlPaste: 'declared paste',
  tlWhen: 'Start',
  tlDuration: 'Duration',
  export: 'Export local proof',
  exported: 'Local proof exported. This is not a public Tolvane certificate.',
};

export const proofTexts: Record<Language, Table> = { it, en };

export type TextKey = { [K in keyof Table]: Table[K] extends string ? K : never }[keyof Table];

let languageOverride: Language | null = null;

/** The interface language: Italian when the system language tag begins with "it". */
export function uiLanguage(): Language {
  if (languageOverride) {
    return languageOverride;
  }
  const tag = typeof navigator === 'undefined' ? '' : (navigator.language ?? '');
  return tag.toLowerCase().startsWith('it') ? 'it' : 'en';
}

/** Fixes the interface language (the shell decides it once at start; tests pick one). */
export function setUiLanguage(language: Language | null): void {
  languageOverride = language;
}

export function t(key: TextKey): string {
  return proofTexts[uiLanguage()][key];
}

export function disclosureDescription(n: number): string {
  return proofTexts[uiLanguage()].disclosureDescription(n);
}

/** Whole seconds as "50s" below a minute, otherwise whole minutes rounded down, as "59m". */
export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m`;
}

/** A timestamp in the interface locale, medium date and short time; "" when unparsable. */
export function formatDateTime(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === '') {
    return '';
  }
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) {
    return '';
  }
  return new Intl.DateTimeFormat(uiLanguage() === 'it' ? 'it-IT' : 'en-US', {
    dateStyle: 'medium',
    timeStyle: 'short',
  }).format(date);
}

/** A caught error as short text: its message, a trimmed text, or its JSON form. */
export function errorText(error: unknown): string {
  if (error instanceof Error && error.message) {
    return error.message;
  }
  if (typeof error === 'string' && error.trim()) {
    return error.trim();
  }
  let json = '';
  try {
    json = JSON.stringify(error) ?? '';
  } catch {
    json = '';
  }
  json = json.slice(0, 180);
  return json && json !== '{}' ? json : 'unknown_error';
}
