// The "line commit pace" slider: one position from 0 to 100 sets the end-of-turn
// confidence and both turn silences together, and stored values map back to the
// nearest position (or read as "Custom" when no position gives them exactly).

export interface PaceValues {
  eotConfidence: number;
  minTurnSilenceMs: number;
  maxTurnSilenceMs: number;
}

export type PaceLabel = 'Patient' | 'Balanced' | 'Snappy' | 'Custom';

export const paceStep = 5;

const patient: PaceValues = { eotConfidence: 0.3, minTurnSilenceMs: 1200, maxTurnSilenceMs: 3000 };
const balanced: PaceValues = { eotConfidence: 0.55, minTurnSilenceMs: 450, maxTurnSilenceMs: 1500 };
const snappy: PaceValues = { eotConfidence: 0.8, minTurnSilenceMs: 150, maxTurnSilenceMs: 700 };

const lerp = (a: number, b: number, t: number) => a + (b - a) * t;

// Confidence goes to the nearest multiple of 0.05; the tiny nudge keeps 0.425,
// which binary floating point holds as 0.42499…, rounding up as written.
const roundConfidence = (c: number) => Math.round(c * 20 + 1e-9) / 20;

export function paceValues(position: number): PaceValues {
  const p = Math.min(100, Math.max(0, position));
  const [from, to, t] = p <= 50 ? [patient, balanced, p / 50] : [balanced, snappy, (p - 50) / 50];
  return {
    eotConfidence: roundConfidence(lerp(from.eotConfidence, to.eotConfidence, t)),
    minTurnSilenceMs: Math.round(lerp(from.minTurnSilenceMs, to.minTurnSilenceMs, t)),
    maxTurnSilenceMs: Math.round(lerp(from.maxTurnSilenceMs, to.maxTurnSilenceMs, t)),
  };
}

export function paceLabelAt(position: number): Exclude<PaceLabel, 'Custom'> {
  if (position <= 25) return 'Patient';
  if (position >= 75) return 'Snappy';
  return 'Balanced';
}

function hasValues(v: Partial<PaceValues> | undefined): v is PaceValues {
  return !!v && [v.eotConfidence, v.minTurnSilenceMs, v.maxTurnSilenceMs].every((x) => typeof x === 'number' && x > 0);
}

const distance = (a: PaceValues, b: PaceValues) =>
  Math.abs(a.eotConfidence - b.eotConfidence) * 1000 +
  Math.abs(a.minTurnSilenceMs - b.minTurnSilenceMs) +
  Math.abs(a.maxTurnSilenceMs - b.maxTurnSilenceMs);

// Where the slider stands for stored values, and what it is labelled: the nearest
// step (ties keep the lower one), "Custom" unless that step gives the values exactly.
export function pacePosition(stored: Partial<PaceValues> | undefined): { position: number; label: PaceLabel } {
  if (!hasValues(stored)) return { position: 50, label: paceLabelAt(50) };
  let best = 0;
  let bestDistance = Infinity;
  for (let p = 0; p <= 100; p += paceStep) {
    const d = distance(paceValues(p), stored);
    if (d < bestDistance) [best, bestDistance] = [p, d];
  }
  const at = paceValues(best);
  const exact =
    Math.abs(at.eotConfidence - stored.eotConfidence) < 0.001 &&
    at.minTurnSilenceMs === stored.minTurnSilenceMs &&
    at.maxTurnSilenceMs === stored.maxTurnSilenceMs;
  return { position: best, label: exact ? paceLabelAt(best) : 'Custom' };
}
