// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import type { ResearchBatchSummary } from '../../lib/projects';
import { connected, fakeApp, screenHarness, typeInto } from '../../testing/harness';

const project = (id: number, name: string, extra: Partial<ResearchBatchSummary> = {}): ResearchBatchSummary => ({
  id,
  name,
  interviewGoal: 0,
  hypothesesCount: 0,
  sessionsCount: 2,
  activeCallId: null,
  createdAt: '2026-03-01T10:00:00.000Z',
  updatedAt: '2026-03-01T10:00:00.000Z',
  syncState: 'synced',
  questionPackVersion: 0,
  ...extra,
});

describe('Home', () => {
  const render = screenHarness();

  it('shows a plain message when the project operations are not there, and nothing breaks', async () => {
    fakeApp({ ...connected });
    const view = await render();
    await view.settle();
    expect(view.text()).toContain('We could not load your projects.');
    expect(view.text()).toContain('ListResearchBatches is not available yet');
    expect(view.text()).toContain('GetLiveSyncStatus is not available yet');
    await view.click('Start project');
    expect(view.text()).toContain('CreateResearchBatch is not available yet');
    expect(view.screen()).toBe('menu');
  });

  it.each([
    ['records it now', 9, 'Live', 'Interrupted'],
    ['a crash left it and nothing records', 0, 'Interrupted', 'Live'],
    ['another call records now', 12, 'Interrupted', 'Live'],
  ])('a project whose active call %s shows %s', async (_case, recording, shown, notShown) => {
    fakeApp({
      ...connected,
      ListResearchBatches: () => [project(2, 'Pricing', { activeCallId: 9 })],
      ListDeletedResearchBatches: () => [],
      GetLiveSyncStatus: () => ({ status: 'idle' }),
      GetInterruptedInterview: () => null,
      GetSessionClock: () => ({ callId: recording, recordedMs: 0, paused: false }),
    });
    const view = await render();
    await view.settle();
    const row = view.container.querySelector('[data-testid="project-row"]')!.textContent;
    expect(row).toContain(shown);
    expect(row).not.toContain(notShown);
  });

  it('lists projects newest first with badges and Live, filters by search, reloads on livesync:pulled', async () => {
    let list = [project(1, 'Onboarding', { updatedAt: '2026-03-01T10:00:00.000Z' }), project(2, 'Pricing', { updatedAt: '2026-03-05T10:00:00.000Z', activeCallId: 9, syncState: 'unsynced' })];
    const app = fakeApp({
      ...connected,
      ListResearchBatches: () => list,
      ListDeletedResearchBatches: () => [project(3, 'Old', { deletedAt: '2026-02-01T00:00:00Z' })],
      GetLiveSyncStatus: () => ({ status: 'offline' }),
    });
    const view = await render();
    await view.settle();
    const rows = () => [...view.container.querySelectorAll('[data-testid="project-row"]')].map((r) => r.textContent);
    expect(rows()).toHaveLength(2);
    expect(rows()[0]).toContain('Pricing');
    expect(rows()[0]).toContain('Live');
    expect(rows()[0]).toContain('Unsynced');
    // A project in sync says nothing about it.
    expect(rows()[1]).not.toContain('Synced');
    expect(view.container.querySelectorAll('[data-testid="project-row"]')[1].querySelector('[data-testid="sync-badge"]')).toBeNull();
    expect(view.text()).toContain('Core sync: offline');
    expect(view.text()).toContain('Trash (1)');

    await typeInto(view.container.querySelector<HTMLInputElement>('input[aria-label="Search projects"]')!, 'zzz');
    expect(view.text()).toContain('No projects match that search.');
    await typeInto(view.container.querySelector<HTMLInputElement>('input[aria-label="Search projects"]')!, '');

    list = [...list, project(4, 'Churn', { updatedAt: '2026-03-09T10:00:00.000Z' })];
    await app.emit('livesync:pulled', null);
    await view.settle();
    expect(rows()[0]).toContain('Churn');
  });

  it('Start project creates "Untitled project" and opens it; bulk sync reports the count', async () => {
    const app = fakeApp({
      ...connected,
      ListResearchBatches: () => [],
      ListDeletedResearchBatches: () => [],
      GetLiveSyncStatus: () => ({ status: 'ok' }),
      CreateResearchBatch: (name: string) => project(7, name),
      SyncAllUnsynced: () => ({ uploaded: 2, failed: 0 }),
      GetResearchBatch: () => ({ ...project(7, 'Untitled project'), calls: [] }),
    });
    const view = await render();
    await view.settle();
    expect(view.text()).toContain('No projects yet. Start one above to begin your research.');
    await view.click('Sync all unsynced');
    await view.settle();
    expect(view.text()).toContain('Synced 2 items.');
    expect(app.tracked('livesync.sync_all')).toEqual([{ ok: true }]);

    await view.click('Start project');
    await view.settle();
    expect(app.argsOf('CreateResearchBatch')).toEqual([['Untitled project']]);
    expect(app.tracked('batch.create')).toEqual([{ name_length: 16, ok: true }]);
    expect(view.screen()).toBe('batch-detail');
    expect((view.container.querySelector('input[aria-label="Project name"]') as HTMLInputElement).placeholder).toBe('Untitled project');
  });

  it('quick recording: the notice first, then straight to recording when the setup is safe', async () => {
    const app = fakeApp({
      ...connected,
      ListResearchBatches: () => [],
      ListDeletedResearchBatches: () => [],
      GetLiveSyncStatus: () => ({ status: 'ok' }),
      GetAppSettings: () => ({ audioSource: '@DEFAULT_MONITOR@', micSource: 'bt' }),
      ListAudioSources: () => [{ name: 'bt', description: 'WH-1000XM4 Hands-Free', isMonitor: false }],
      CreateResearchBatch: (name: string) => project(8, name),
      StartRecording: () => null,
    });
    const view = await render();
    await view.settle();
    await view.click('Quick recording');
    expect(view.text()).toContain('This is a simple recording mode. It saves the audio without the project question list.');
    await view.click('Continue recording');
    await view.settle();
    // A headset microphone: prepare first instead of recording.
    expect(view.screen()).toBe('call-setup');
    expect(app.argsOf('StartRecording')).toEqual([]);
    expect(view.navigator.current()).toMatchObject({ batchId: 8, simpleMode: true });
  });

  it('deleting a project asks under its name first', async () => {
    const app = fakeApp({
      ...connected,
      ListResearchBatches: () => [project(1, 'Onboarding')],
      ListDeletedResearchBatches: () => [],
      GetLiveSyncStatus: () => ({ status: 'ok' }),
      DeleteResearchBatch: () => null,
    });
    const view = await render();
    await view.settle();
    await view.click('Select');
    const box = view.container.querySelector('button[role="checkbox"]') as HTMLButtonElement;
    await act(async () => box.click());
    await view.click('Delete selected');
    const dialog = document.querySelector('[role="alertdialog"]')!;
    expect(dialog.textContent).toContain('Delete "Onboarding"?');
    expect(dialog.textContent).toContain('Its interviews and recordings stay under Interviews.');
    await act(async () => (dialog.querySelector('button.danger') as HTMLButtonElement).click());
    await view.settle();
    expect(app.argsOf('DeleteResearchBatch')).toEqual([[1]]);
    expect(app.tracked('batch.delete')).toEqual([{ research_batch_id: 1, ok: true }]);
  });
});
