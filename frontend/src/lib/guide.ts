// The interview guide document as the store keeps it, and the editor's draft of it.

export interface GuideQuestion {
  id: string;
  text: string;
  note?: string;
  key?: boolean;
}

export interface GuideBlock {
  id: string;
  title: string;
  minutes: number;
  notes?: string;
  questions: GuideQuestion[];
}

export interface Guide {
  intro: string;
  total_minutes: number;
  blocks: GuideBlock[];
  notes_template?: string;
  remainder?: string;
}

export interface GuideCursor {
  blockIndex: number;
  questionIndex: number;
}

// A stored guide text, or null when there is none or it cannot be read.
export function parseGuide(text: string | null | undefined): Guide | null {
  const t = (text ?? '').trim();
  if (!t || t === 'null') return null;
  try {
    const g = JSON.parse(t) as Partial<Guide> | null;
    if (!g || typeof g !== 'object') return null;
    return {
      intro: str(g.intro),
      total_minutes: num(g.total_minutes),
      blocks: (Array.isArray(g.blocks) ? g.blocks : []).map((b) => ({
        id: str(b?.id),
        title: str(b?.title),
        minutes: num(b?.minutes),
        notes: str(b?.notes),
        questions: (Array.isArray(b?.questions) ? b.questions : []).map((q) => ({
          id: str(q?.id),
          text: str(q?.text),
          note: str(q?.note),
          key: q?.key === true,
        })),
      })),
      notes_template: str(g.notes_template),
      remainder: str(g.remainder),
    };
  } catch {
    return null;
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function guideTotalMinutes(guide: Guide | null): number {
  if (!guide) return 0;
  if (guide.total_minutes >= 1) return guide.total_minutes;
  return guide.blocks.reduce((sum, b) => sum + Math.max(0, b.minutes), 0);
}

export function isGuideEmpty(guide: Guide | null): boolean {
  return !guide || (!guide.intro.trim() && guide.blocks.length === 0 && !guide.notes_template?.trim() && !guide.remainder?.trim());
}

// The editor works on texts (minutes as typed) until the guide is saved.
export interface DraftQuestion {
  id: string;
  text: string;
  note: string;
  key: boolean;
}
export interface DraftBlock {
  id: string;
  title: string;
  minutes: string;
  notes: string;
  questions: DraftQuestion[];
}
export interface GuideDraft {
  intro: string;
  blocks: DraftBlock[];
  notesTemplate: string;
}

export function draftFromGuide(guide: Guide | null): GuideDraft {
  return {
    intro: guide?.intro ?? '',
    notesTemplate: guide?.notes_template ?? '',
    blocks: (guide?.blocks ?? []).map((b) => ({
      id: b.id,
      title: b.title,
      minutes: b.minutes > 0 ? String(b.minutes) : '',
      notes: b.notes ?? '',
      questions: b.questions.map((q) => ({ id: q.id, text: q.text, note: q.note ?? '', key: !!q.key })),
    })),
  };
}

// Minutes are a positive whole number; anything else counts as none.
export function parseMinutes(text: string): number {
  const t = text.trim();
  return /^\d+$/.test(t) && Number(t) > 0 ? Number(t) : 0;
}

// The guide to save: untitled blocks and empty questions dropped, texts trimmed,
// ids given to new parts, the total left to the blocks' own minutes.
export function guideFromDraft(draft: GuideDraft): Guide {
  const blocks: GuideBlock[] = [];
  for (const b of draft.blocks) {
    const title = b.title.trim();
    if (!title) continue;
    const blockId = b.id || `block-${blocks.length + 1}`;
    const questions: GuideQuestion[] = [];
    for (const q of b.questions) {
      const text = q.text.trim();
      if (!text) continue;
      const question: GuideQuestion = { id: q.id || `${blockId}-q${questions.length + 1}`, text };
      if (q.note.trim()) question.note = q.note.trim();
      if (q.key) question.key = true;
      questions.push(question);
    }
    const block: GuideBlock = { id: blockId, title, minutes: parseMinutes(b.minutes), questions };
    if (b.notes.trim()) block.notes = b.notes.trim();
    blocks.push(block);
  }
  const guide: Guide = { intro: draft.intro.trim(), total_minutes: 0, blocks };
  if (draft.notesTemplate.trim()) guide.notes_template = draft.notesTemplate.trim();
  return guide;
}

export function moveItem<T>(items: T[], from: number, to: number): T[] {
  if (to < 0 || to >= items.length || from === to) return items;
  const next = [...items];
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}

// Timer bars: green with time left, amber in the last quarter, red once it is up.
export type TimerTone = 'ok' | 'warning' | 'critical';
export function timerTone(elapsedSeconds: number, plannedMinutes: number): TimerTone {
  if (plannedMinutes <= 0) return 'ok';
  const left = 1 - elapsedSeconds / (plannedMinutes * 60);
  return left <= 0 ? 'critical' : left <= 0.25 ? 'warning' : 'ok';
}

// The places the guide cursor passes through one step at a time: the start (intro),
// then every question of every block in order; blocks without questions are stepped over.
function cursorPath(guide: Guide): GuideCursor[] {
  const path: GuideCursor[] = [{ blockIndex: 0, questionIndex: -1 }];
  guide.blocks.forEach((b, blockIndex) => b.questions.forEach((_, questionIndex) => path.push({ blockIndex, questionIndex })));
  return path;
}

const pathIndex = (path: GuideCursor[], c: GuideCursor) =>
  Math.max(0, path.findIndex((p) => p.blockIndex === c.blockIndex && p.questionIndex === c.questionIndex));

// Signed number of single steps from the cursor to the first question of a block
// (0 when the block has no questions to land on).
export function stepsToBlock(guide: Guide, from: GuideCursor, blockIndex: number): number {
  if (!guide.blocks[blockIndex]?.questions.length) return 0;
  const path = cursorPath(guide);
  return pathIndex(path, { blockIndex, questionIndex: 0 }) - pathIndex(path, from);
}
