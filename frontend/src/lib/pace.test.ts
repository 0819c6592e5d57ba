import { describe, expect, it } from 'vitest';
import { paceLabelAt, pacePosition, paceValues } from './pace';

describe('pace slider values', () => {
  it.each([
    [0, 0.3, 1200, 3000, 'Patient'],
    [25, 0.45, 825, 2250, 'Patient'],
    [30, 0.45, 750, 2100, 'Balanced'],
    [50, 0.55, 450, 1500, 'Balanced'],
    [70, 0.65, 330, 1180, 'Balanced'],
    [75, 0.7, 300, 1100, 'Snappy'],
    [100, 0.8, 150, 700, 'Snappy'],
  ])('position %i gives %f / %i / %i, %s', (position, eot, min, max, label) => {
    expect(paceValues(position)).toEqual({ eotConfidence: eot, minTurnSilenceMs: min, maxTurnSilenceMs: max });
    expect(paceLabelAt(position)).toBe(label);
  });
});

describe('pace slider position of stored values', () => {
  it.each([
    ['missing values', undefined, 50, 'Balanced'],
    ['zeroes (environment applies)', { eotConfidence: 0, minTurnSilenceMs: 0, maxTurnSilenceMs: 0 }, 50, 'Balanced'],
    ['the 25 values', { eotConfidence: 0.45, minTurnSilenceMs: 825, maxTurnSilenceMs: 2250 }, 25, 'Patient'],
    ['Snappy exactly', { eotConfidence: 0.8, minTurnSilenceMs: 150, maxTurnSilenceMs: 700 }, 100, 'Snappy'],
    ['tuned near Balanced', { eotConfidence: 0.55, minTurnSilenceMs: 500, maxTurnSilenceMs: 1500 }, 50, 'Custom'],
    ['confidence off by less than 0.001', { eotConfidence: 0.5505, minTurnSilenceMs: 450, maxTurnSilenceMs: 1500 }, 50, 'Balanced'],
    ['beyond Patient', { eotConfidence: 0.1, minTurnSilenceMs: 4000, maxTurnSilenceMs: 5000 }, 0, 'Custom'],
  ])('%s', (_name, stored, position, label) => {
    expect(pacePosition(stored)).toEqual({ position, label });
  });

  it('every step maps back to itself', () => {
    for (let p = 0; p <= 100; p += 5) expect(pacePosition(paceValues(p)).position).toBe(p);
  });
});
