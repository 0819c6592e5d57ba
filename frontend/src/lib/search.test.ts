import { describe, expect, it } from 'vitest';
import { lineAt, quoteLine, snippetParts, timeSeconds } from './search';

describe('search snippets', () => {
  it.each([
    ['plain text', [{ text: 'plain text', match: false }]],
    [
      'I \u0002pay\u0003 for \u0002monthly plans\u0003…',
      [
        { text: 'I ', match: false },
        { text: 'pay', match: true },
        { text: ' for ', match: false },
        { text: 'monthly plans', match: true },
        { text: '…', match: false },
      ],
    ],
    ['\u0002<b>\u0003', [{ text: '<b>', match: true }]],
    ['', []],
  ])('%j splits into its marked parts', (snippet, parts) => {
    expect(snippetParts(snippet)).toEqual(parts);
  });
});

describe('quotes and moments of transcript lines', () => {
  it.each([
    [' Monthly, by card. ', 'Respondent', '01:05', 'Anna', '\u201cMonthly, by card.\u201d — Respondent, Anna, 01:05'],
    ['Yes', undefined, '75:03', undefined, '\u201cYes\u201d — Speaker, 75:03'],
    ['Yes', 'Anna', undefined, '', '\u201cYes\u201d — Anna'],
    [
      'I said, "fine, I\'ll stay late," and left',
      'Respondent',
      '00:46',
      'Interview 3',
      '\u201cI said, \u2018fine, I\'ll stay late,\u2019 and left\u201d — Respondent, Interview 3, 00:46',
    ],
    ['"Quoted" whole', 'Respondent', '00:01', 'Interview 3', '\u201c\u2018Quoted\u2019 whole\u201d — Respondent, Interview 3, 00:01'],
  ])('%j by %s at %s in %s', (text, speaker, time, interview, quote) => {
    expect(quoteLine(text, speaker, time, interview)).toBe(quote);
  });

  it.each([
    ['01:05', 65],
    ['75:03', 4503],
    ['1:02:03', 3723],
    ['1:2', undefined],
    [undefined, undefined],
  ])('%s is %s seconds', (time, seconds) => {
    expect(timeSeconds(time)).toBe(seconds);
  });

  it.each([
    [0, -1],
    [1000, 0],
    [64999, 0],
    [65000, 2],
    [999000, 2],
  ])('at %i ms the line %i is heard', (ms, index) => {
    expect(lineAt(['00:01', undefined, '01:05'], ms)).toBe(index);
  });
});
