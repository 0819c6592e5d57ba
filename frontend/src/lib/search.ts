// Search across interviews: hits as the application answers them, the marked
// snippet split for display, and a transcript line as a quote for a report.

export interface SearchHit {
  batchId: string;
  callId: number;
  callName: string;
  projectId: number;
  projectName: string;
  offsetMs: number;
  speaker: string;
  snippet: string;
  startedAt: string;
}

// The application marks each matched word in a snippet between these two characters.
const markStart = '\u0002';
const markEnd = '\u0003';

export interface SnippetPart {
  text: string;
  match: boolean;
}

export function snippetParts(snippet: string): SnippetPart[] {
  const parts: SnippetPart[] = [];
  let match = false;
  let text = '';
  const flush = () => {
    if (text) parts.push({ text, match });
    text = '';
  };
  for (const ch of snippet) {
    if (ch === markStart || ch === markEnd) {
      flush();
      match = ch === markStart;
    } else {
      text += ch;
    }
  }
  flush();
  return parts;
}

// “text” — Speaker, Interview name, mm:ss. Straight double quotes inside the words
// become single typographic ones, so the quote's own marks stay unambiguous.
export const quoteLine = (text: string, speaker: string | undefined, time: string | undefined, interview?: string) =>
  `\u201c${innerQuotes(text.trim())}\u201d — ${[speaker?.trim() || 'Speaker', interview?.trim(), time].filter(Boolean).join(', ')}`;

const innerQuotes = (text: string) =>
  text.replace(/["\u201c\u201d]/g, (_, at: number) => (at === 0 || /[\s([{\u2014-]/.test(text[at - 1]) ? '\u2018' : '\u2019'));

// Whole seconds of a transcript time "mm:ss" or "h:mm:ss"; undefined for anything else.
export function timeSeconds(time: string | undefined): number | undefined {
  if (!time || !/^\d+(:\d{2}){1,2}$/.test(time)) return undefined;
  return time.split(':').reduce((total, part) => total * 60 + Number(part), 0);
}

// The index of the line heard at `ms`: the last whose time is not after it; -1 for none.
export function lineAt(times: (string | undefined)[], ms: number): number {
  let found = -1;
  times.forEach((t, i) => {
    const s = timeSeconds(t);
    if (s !== undefined && s * 1000 <= ms) found = i;
  });
  return found;
}
