// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import type { InterruptedInterview } from '../../lib/calls';
import { connected, fakeApp, screenHarness } from '../../testing/harness';

const interrupted = (extra: Partial<InterruptedInterview> = {}): InterruptedInterview => ({
  callId: 12,
  projectId: 3,
  projectName: 'Onboarding',
  callName: 'Interview with Ana',
  startedAt: '2026-03-01T10:00:00.000Z',
  recordedMs: 125_400,
  lines: 14,
  recordingOnly: false,
  ...extra,
});

const home = { ListResearchBatches: () => [], ListDeletedResearchBatches: () => [], GetLiveSyncStatus: () => ({}) };

describe('an interrupted interview on Home', () => {
  const render = screenHarness();

  it('tells what it holds; "Finish it" ends it and points to it under Interviews', async () => {
    let left: InterruptedInterview | null = interrupted();
    const app = fakeApp({
      ...connected,
      ...home,
      GetInterruptedInterview: () => left,
      FinishInterruptedInterview: () => ((left = null), null),
    });
    const view = await render();
    await view.settle();
    const notice = () => view.container.querySelector('[data-testid="interrupted-notice"]')?.textContent ?? '';
    expect(notice()).toContain('An interview was interrupted');
    expect(notice()).toContain('Interview with Ana · Onboarding');
    expect(notice()).toContain('Started ');
    expect(notice()).toContain('2 min 5 s recorded');
    expect(notice()).toContain('14 transcript lines');

    await view.click('Finish it');
    await view.settle();
    expect(app.argsOf('FinishInterruptedInterview')).toEqual([[12]]);
    expect(app.tracked('session.finish_interrupted')).toEqual([{ call_id: 12, ok: true }]);
    expect(notice()).toBe('');
    expect(view.text()).toContain('The interrupted interview is saved under Interviews.');
    await view.click('Open it');
    expect(view.navigator.current()).toEqual({ name: 'history-detail', callId: 12 });
  });

  it.each([
    ['an interview', interrupted(), { name: 'session', batchId: 3, callId: 12 }],
    ['a quick recording', interrupted({ recordingOnly: true }), { name: 'session', batchId: 3, callId: 12, simpleMode: true }],
  ])('"Continue it" resumes %s and opens its live screen', async (_, told, screen) => {
    const app = fakeApp({
      ...connected,
      ...home,
      GetInterruptedInterview: () => told,
      ContinueInterruptedInterview: () => null,
    });
    const view = await render();
    await view.settle();
    await view.click('Continue it');
    await view.settle();
    expect(app.argsOf('ContinueInterruptedInterview')).toEqual([[12]]);
    expect(view.navigator.current()).toEqual(screen);
  });

  it('a failed continue says why and stays on Home', async () => {
    fakeApp({
      ...connected,
      ...home,
      GetInterruptedInterview: () => interrupted(),
      ContinueInterruptedInterview: () => {
        throw new Error('connect a Velmora account before transcription');
      },
    });
    const view = await render();
    await view.settle();
    await view.click('Continue it');
    await view.settle();
    expect(view.screen()).toBe('menu');
    expect(view.text()).toContain('connect a Velmora account before transcription');
    expect(view.text()).toContain('An interview was interrupted');
  });
});
