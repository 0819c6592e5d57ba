// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import type { ScreenState } from './navigation';
import { connected, fakeApp, screenHarness } from './testing/harness';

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
});
