// What the research worker offers during a live interview, as the application sends
// it: the suggested question with those queued behind it, and the hypotheses with
// the quotes that moved them.

export interface SuggestionPreview {
  probeId: number;
  goal: string;
  question: string;
}

export interface SuggestionState {
  hypothesisId?: number;
  probeId?: number;
  goal?: string;
  question?: string;
  rungIndex?: number;
  totalRungs?: number;
  rungLabel?: string;
  status?: 'active' | 'loading' | 'stale' | 'idle';
  upcoming?: SuggestionPreview[];
}

export type SuggestionAction = 'ask' | 'answered' | 'skip' | 'not_now' | 'skip_intro';

export interface Hypothesis {
  id: number;
  text: string;
  score: number;
  status: string;
  evidenceCount: number;
}

// Where a follow-up stands on its hypothesis' three steps, in a researcher's words.
const rungs: Record<string, string> = { open: 'Opening the topic', deepen: 'Going deeper', confirm: 'Checking it holds' };
export function rungWords(label: string | undefined, index = 0, total = 3): string {
  const words = label ? rungs[label] : undefined;
  return words ? `${words} (question ${index + 1} of ${total} on this idea)` : '';
}

// The statuses that are a verdict, in words.
export const verdicts: Record<string, string> = { confirmed: 'Confirmed', refuted: 'Refuted' };

// How a hypothesis' score (-1 to +1) reads to a researcher.
export function leaning(score: number): string {
  if (score >= 0.5) return 'Strong support';
  if (score >= 0.15) return 'Some support';
  if (score <= -0.5) return 'Strongly against';
  if (score <= -0.15) return 'Some evidence against';
  return 'No clear lean yet';
}

export interface HypothesesSnapshot {
  callId?: number;
  hypotheses?: Hypothesis[];
}

export interface Evidence {
  id: number;
  hypothesisId: number;
  quote: string;
  delta: number;
  saved: boolean;
  createdAt: string;
}

// A question to show: one is pending and has words.
export function hasSuggestion(s: SuggestionState | undefined): s is SuggestionState & { question: string } {
  return s?.status === 'active' && !!s.probeId && !!s.question?.trim();
}

// Off-script questions of the interviewer carry neither a hypothesis nor a rung; they
// cannot be skipped.
export const isOwnQuestion = (s: SuggestionState) => !s.hypothesisId && !s.rungLabel;

// The hypotheses still in play, each with its quotes (newest first, as listed).
export function hypothesesWithEvidence(snapshot: HypothesesSnapshot | undefined, evidence: Evidence[] | undefined) {
  return (snapshot?.hypotheses ?? [])
    .filter((h) => h.status !== 'archived')
    .map((h) => ({ ...h, evidence: (evidence ?? []).filter((e) => e.hypothesisId === h.id && e.quote.trim()) }));
}
