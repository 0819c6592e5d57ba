// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { connected, fakeApp, screenHarness, typeInto } from '../testing/harness';

const hit = {
  batchId: 'b_1',
  callId: 7,
  callName: 'Ana',
  projectId: 2,
  projectName: 'Checkout',
  offsetMs: 65400,
  speaker: 'Respondent',
  snippet: 'I \u0002pay\u0003 <b>monthly</b>',
  startedAt: '2026-03-01T10:00:00.000Z',
};

describe('search in what was said', () => {
  const render = screenHarness();

  it('asks once typing pauses, marks the matched words and opens the interview at the moment', async () => {
    const app = fakeApp({
      ...connected,
      ListEndedCalls: () => [],
      SearchTranscripts: (q: string) => (q === 'pay' ? [hit] : []),
      GetCall: () => ({ id: 7, transcript: '', profileJson: '{}' }),
    });
    const view = await render({ name: 'history' });
    await view.settle();
    const box = view.container.querySelector<HTMLInputElement>('input[aria-label="Search transcripts"]')!;
    await typeInto(box, 'pa');
    await typeInto(box, 'pay');
    await act(async () => vi.advanceTimersByTimeAsync(200));
    await view.settle();
    expect(app.argsOf('SearchTranscripts')).toEqual([['pay', 20]]);

    const row = view.container.querySelector('[data-testid="search-hit"]')!;
    expect([...row.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['pay']);
    expect(row.textContent).toContain('I pay <b>monthly</b>');
    expect(row.textContent).toContain('Ana · Checkout · Respondent at 01:05');
    await act(async () => (row as HTMLElement).click());
    expect(view.navigator.current()).toMatchObject({ name: 'history-detail', callId: 7, atMs: 65400 });

    await act(async () => view.navigator.navigate({ name: 'menu' }));
    await view.settle();
    await typeInto(view.container.querySelector<HTMLInputElement>('input[aria-label="Search transcripts"]')!, '"no such"');
    await act(async () => vi.advanceTimersByTimeAsync(200));
    await view.settle();
    expect(view.container.querySelector('[data-testid="search-empty"]')?.textContent).toBe('Nothing said or noted matches “"no such"”.');
  });

  it('echoes a long query shortened, and shows notes and refusals in plain words', async () => {
    const notes = { ...hit, batchId: 'notes-7', speaker: 'Notes', offsetMs: 0, snippet: 'renewals in a \u0002spreadsheet\u0003' };
    const tooLong = 'That search took too long and was stopped. Try fewer or more specific words.';
    fakeApp({
      ...connected,
      ListEndedCalls: () => [],
      SearchTranscripts: (q: string) => {
        if (q === 'spreadsheet') return [notes];
        if (q.startsWith('slow')) throw new Error(tooLong);
        return [];
      },
    });
    const view = await render({ name: 'history' });
    await view.settle();
    const box = view.container.querySelector<HTMLInputElement>('input[aria-label="Search transcripts"]')!;
    const search = async (text: string) => {
      await typeInto(box, text);
      await act(async () => vi.advanceTimersByTimeAsync(200));
      await view.settle();
    };

    await search('€'.repeat(2000));
    const empty = view.container.querySelector('[data-testid="search-empty"]')!.textContent!;
    expect(empty).toBe(`Nothing said or noted matches “${'€'.repeat(80)}…”.`);

    await search('spreadsheet');
    const row = view.container.querySelector('[data-testid="search-hit"]')!;
    expect(row.textContent).toContain('Ana · Checkout · Notes');
    expect(row.textContent).not.toContain('at 00:00');

    await search('slow slow slow');
    expect(view.container.textContent).toContain(tooLong);
  });
});
