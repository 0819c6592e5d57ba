import { describe, expect, it } from 'vitest';
import { recordingSpace } from './recordingSpace';

describe('recording space', () => {
  it.each([
    [undefined, null],
    [-1, null],
    [14.6 * 3600, { text: 'Space for about 14 h of recording', low: false }],
    [3600, { text: 'Space for about 1 h of recording', low: false }],
    [30 * 60, { text: 'Space for about 30 min of recording', low: false }],
    [
      29 * 60 + 59,
      { text: 'Disk almost full: space for only about 29 min of recording. Free space before the interview.', low: true },
    ],
    [20, { text: 'Disk almost full: space for only about 0 min of recording. Free space before the interview.', low: true }],
  ])('%s seconds read %j', (seconds, expected) => {
    expect(recordingSpace(seconds)).toEqual(expected);
  });
});
