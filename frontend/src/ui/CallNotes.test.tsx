// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import type { CallMark } from '../lib/marks';
import { connected, fakeApp, screenHarness } from '../testing/harness';

// A call with marks kept in memory as the store keeps them.
function marksApp(initial: CallMark[] = []) {
  let marks = initial;
  let next = 100;
  const app = fakeApp({
    ...connected,
    GetActiveCall: () => ({ active: true, callId: 4, startedAt: new Date().toISOString(), guideJson: '', guideBlockIndex: 0, guideQuestionIndex: -1 }),
    IsCaptureActive: () => true,
    ActiveCallLanguage: () => 'en',
    GetLiveTranscript: () => [],
    GetCall: () => ({ id: 4, transcript: '', profileJson: '{}', hasAudio: false, endedAt: '' }),
    GetCallNotes: () => '',
    ListCallMarks: () => marks,
    AddCallMark: (callId: number, at: number, note: string) => {
      const m = { id: next++, callId, offsetMs: at < 0 ? 754000 : at, note, createdAt: '' };
      marks = [...marks, m].sort((a, b) => a.offsetMs - b.offsetMs);
      return m;
    },
    DeleteCallMark: (id: number) => ((marks = marks.filter((m) => m.id !== id)), null),
  });
  return { app, marks: () => marks };
}

const press = (target: EventTarget, init: KeyboardEventInit) =>
  act(async () => target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })));

describe('marks', () => {
  const render = screenHarness();

  it.each([
    ['M on the page', true, 'page', { key: 'm' }],
    ['Ctrl+M on the page', true, 'page', { key: 'm', ctrlKey: true }],
    ['Ctrl+M in the notes', true, 'notes', { key: 'm', ctrlKey: true }],
    ['Ctrl+M in the moment note', true, 'moment', { key: 'M', ctrlKey: true }],
    ['M typed in the notes', false, 'notes', { key: 'm' }],
    ['Alt+M', false, 'page', { key: 'm', altKey: true }],
  ])('%s marks the moment: %s', async (_name, marks, where, key) => {
    const { app } = marksApp();
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    const targets: Record<string, EventTarget> = {
      page: document.body,
      notes: document.querySelector('[data-testid="call-notes"] textarea')!,
      moment: document.querySelector('input[aria-label="Note for this moment"]')!,
    };
    await press(targets[where], key);
    await view.settle();
    expect(app.argsOf('AddCallMark')).toEqual(marks ? [[4, -1, '']] : []);
    // The sign that it worked is in the toast area, which stays in the window.
    const toast = document.querySelector('.toast-viewport')?.textContent ?? '';
    expect(toast.includes('Marked 12:34')).toBe(marks);
  });

  it('a removed mark can be brought back with its note', async () => {
    const { app, marks } = marksApp([{ id: 1, callId: 4, offsetMs: 61000, note: 'pricing hurts', createdAt: '' }]);
    const view = await render({ name: 'history-detail', callId: 4 });
    await view.settle();
    await view.click('Remove the mark at 01:01');
    await view.settle();
    expect(marks()).toEqual([]);
    expect(view.container.querySelector('[data-testid="mark-removed"]')?.textContent).toContain('Removed the mark at 01:01.');

    await view.click('Undo');
    await view.settle();
    expect(app.argsOf('AddCallMark')).toEqual([[4, 61000, 'pricing hurts']]);
    expect(view.container.querySelector<HTMLInputElement>('input[aria-label="Note at 01:01"]')?.value).toBe('pricing hurts');
    expect(view.container.querySelector('[data-testid="mark-removed"]')).toBeNull();
  });
});
