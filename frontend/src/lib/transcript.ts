// Transcript text and live lines.
import { formatClock } from './time';

export interface TranscriptLine {
  time?: string;
  speaker?: string;
  text: string;
  // The colour of its service speaker, when the line has one.
  slot?: number;
}

const storedLine = /^\[(\d+:\d{2})\]\s*([^:\]]+?):\s?(.*)$/;

// A stored line "[mm:ss] speaker: text" splits into its three parts; any other
// line is kept whole as text.
export function splitTranscriptLine(line: string): TranscriptLine {
  const m = storedLine.exec(line);
  return m ? { time: m[1], speaker: m[2].trim(), text: m[3] } : { text: line };
}

export function transcriptLines(transcript: string | undefined): TranscriptLine[] {
  return (transcript ?? '')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map(splitTranscriptLine);
}

export interface LiveLine {
  id?: string;
  speaker: string;
  text: string;
  timestamp: string;
  // Where the line is heard in the call's recording.
  offsetMs?: number;
  // The service's own speaker, when it tells speakers apart.
  speakerId?: string;
}

// A live line's time: its place in the recording (mm:ss, h:mm:ss from an hour on).
export function liveLineTime(line: LiveLine): string {
  return typeof line.offsetMs === 'number' ? formatClock(line.offsetMs / 1000) : line.timestamp;
}

export const liveLineLimit = 80;

// Adds a committed line to the live transcript: a line already shown (same id, or
// without an id the same timestamp and text) is not shown twice, and only the
// last 80 lines are kept.
export function addLiveLine(lines: LiveLine[], line: LiveLine): LiveLine[] {
  const seen = line.id
    ? lines.some((l) => l.id === line.id)
    : lines.some((l) => !l.id && l.timestamp === line.timestamp && l.text === line.text);
  if (seen) return lines;
  const next = [...lines, line];
  return next.length > liveLineLimit ? next.slice(next.length - liveLineLimit) : next;
}

export function liveLinesFrom(loaded: LiveLine[]): LiveLine[] {
  return loaded.reduce(addLiveLine, [] as LiveLine[]);
}

// How each speaker of a transcript is told apart: service speakers get a colour slot
// and a letter (A, B, …) in the order they first speak; a line without a service
// speaker gets none.
export interface SpeakerLook {
  slot: number;
  label: string;
}

export const speakerSlots = 6;

// The service speakers in the order they first spoke: `order` with those of `lines`
// not in it yet added at its end (the same array when none is new), so a speaker
// keeps its letter while older lines leave the list.
export function withSpeakers(order: readonly string[], lines: LiveLine[]): readonly string[] {
  let grown: string[] | undefined;
  for (const l of lines) {
    if (l.speakerId && !(grown ?? order).includes(l.speakerId)) (grown ??= [...order]).push(l.speakerId);
  }
  return grown ?? order;
}

export function speakerLooks(order: readonly string[]): (line: LiveLine) => SpeakerLook | undefined {
  return (line) => {
    const at = line.speakerId ? order.indexOf(line.speakerId) : -1;
    if (at < 0) return undefined;
    const letter = at < 26 ? String.fromCharCode(65 + at) : String(at + 1);
    // A role, once known, says more than a letter.
    const label = line.speaker && line.speaker !== 'Speaker' ? line.speaker : `Speaker ${letter}`;
    return { slot: at % speakerSlots, label };
  };
}

// A saved call's lines as the stored transcript shows them, each speaker with the
// letter and colour it had in the live transcript.
export function savedTranscriptLines(lines: LiveLine[]): TranscriptLine[] {
  const look = speakerLooks(withSpeakers([], lines));
  return lines.map((l) => {
    const s = look(l);
    return { time: liveLineTime(l), speaker: s?.label ?? l.speaker, text: l.text, slot: s?.slot };
  });
}

// Who is probably who when no role is set yet, from what each service speaker said:
// the interviewer asks (lines ending in a question mark), the respondent talks most
// in between. How often each speaks says little: short questions make many lines.
export function guessRoles(lines: LiveLine[]): { respondent?: string; interviewer?: string } {
  const talk = new Map<string, { words: number; lines: number; questions: number }>();
  for (const l of lines) {
    if (!l.speakerId) continue;
    const t = talk.get(l.speakerId) ?? { words: 0, lines: 0, questions: 0 };
    t.words += l.text.split(/\s+/).filter(Boolean).length;
    t.lines += 1;
    if (l.text.trim().endsWith('?')) t.questions += 1;
    talk.set(l.speakerId, t);
  }
  const answering = (t: { words: number; lines: number; questions: number }) => t.words * (1 - t.questions / t.lines);
  const [respondent, ...rest] = [...talk].sort((a, b) => answering(b[1]) - answering(a[1]));
  const asking = rest.sort((a, b) => b[1].questions - a[1].questions || b[1].words - a[1].words)[0];
  return { respondent: respondent?.[0], interviewer: asking?.[0] };
}

// At most `max` characters of `text`, cut before a word that would not fit whole.
export function clipAtWord(text: string, max: number): string {
  const t = text.trim();
  if (t.length <= max) return t;
  // The character after the cut shows whether the last word fits whole.
  const lastBreak = t.slice(0, max + 1).search(/\s\S*$/);
  return `${lastBreak > 0 ? t.slice(0, lastBreak).trimEnd() : t.slice(0, max)}…`;
}
