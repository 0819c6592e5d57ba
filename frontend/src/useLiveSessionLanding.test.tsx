// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { ScreenState } from './navigation';
import { connected, fakeApp, screenHarness } from './testing/harness';
import { timing } from './timing';

describe('opening the page', () => {
  const render = screenHarness();

  it.each<[string, boolean, boolean, ScreenState]>([
    ['during an interview lands on it', true, false, { name: 'session', batchId: 3, callId: 9 }],
    ['during a quick recording lands on it', true, true, { name: 'session', batchId: 3, callId: 9, simpleMode: true }],
    ['with nothing captured stays on Home', false, false, { name: 'menu' }],
  ])('%s', async (_, capturing, recordingOnly, want) => {
    fakeApp({
      ...connected,
      IsCaptureActive: () => capturing,
      GetActiveCall: () => ({ active: true, callId: 9 }),
      GetCall: (id: number) => ({ id, researchBatchId: 3, recordingOnly }),
    });
    const view = await render();
    await view.settle();
    expect(view.navigator.current()).toEqual(want);
  });

  it.each<[string, () => Promise<never>]>([
    ['fails', () => Promise.reject(new Error('database is locked'))],
    ['never answers', () => new Promise<never>(() => {})],
  ])('a first look-up that %s is asked again at a later capture poll', async (_, first) => {
    let asked = 0;
    fakeApp({
      ...connected,
      IsCaptureActive: () => true,
      GetActiveCall: () => (++asked === 1 ? first() : { active: true, callId: 9 }),
      GetCall: (id: number) => ({ id, researchBatchId: 3, recordingOnly: false }),
    });
    const view = await render();
    await view.settle();
    await act(() => vi.advanceTimersByTimeAsync(timing.landingLookupMs));
    await vi.waitFor(() => expect(view.navigator.current()).toEqual({ name: 'session', batchId: 3, callId: 9 }), {
      timeout: 3 * timing.capturePollMs,
      interval: 100,
    });
  });
});
