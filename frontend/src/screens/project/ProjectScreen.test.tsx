// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { connected, fakeApp, screenHarness, typeInto } from '../../testing/harness';

const detail = (extra = {}) => ({
  id: 5,
  name: 'Untitled project',
  interviewGoal: 0,
  calls: [
    { id: 11, name: '', profileJson: '{"full_name":"Ana Lima","occupation":"Nurse"}', startedAt: '2026-03-01T10:00:00.000Z', endedAt: '2026-03-01T10:45:00.000Z', syncState: 'unsynced', hasAudio: true, recordingOnly: false, remoteOnly: false, trashed: false },
  ],
  activeCallId: null,
  createdAt: '',
  updatedAt: '',
  coreFolderId: 'fold-1',
  syncState: 'synced',
  questionPackVersion: 0,
  ...extra,
});

describe('project screen', () => {
  const render = screenHarness();

  it('shows sessions with the time budget, renames, sets a goal, and writes a guide', async () => {
    let guide = '';
    let goal = 0;
    const app = fakeApp({
      ...connected,
      GetResearchBatch: () => detail({ interviewGoal: goal }),
      GetLiveSyncStatus: () => ({ status: 'ok' }),
      GetProjectGuide: () => guide,
      SaveProjectGuide: (_id: number, text: string) => (guide = text),
      UpdateResearchBatchName: () => null,
      UpdateResearchBatchGoal: (_id: number, g: number) => ((goal = g), null),
    });
    const view = await render({ name: 'batch-detail', batchId: 5 });
    await view.settle();
    expect(view.text()).toContain('Ana Lima');
    expect(view.text()).toContain('Nurse');
    expect(view.container.querySelector('[data-testid="time-budget"]')?.textContent).toContain('9h 15m left of 10h 0m');
    expect(view.button('Sync interview')).toBeDefined();
    expect(view.button('Start another interview')).toBeDefined();

    const name = view.container.querySelector('input[aria-label="Project name"]') as HTMLInputElement;
    expect(name.value).toBe('');
    await typeInto(name, '  Checkout study ');
    await act(async () => name.dispatchEvent(new FocusEvent('focusout', { bubbles: true })));
    expect(app.argsOf('UpdateResearchBatchName')).toEqual([[5, 'Checkout study']]);
    expect(app.tracked('batch.rename')).toEqual([{ research_batch_id: 5, name_length: 14, ok: true }]);

    const goalInput = view.container.querySelector('input[aria-label="Interviews planned"]') as HTMLInputElement;
    await typeInto(goalInput, '0');
    await view.click('Set goal');
    expect(view.text()).toContain('Enter a whole number between 1 and 10,000.');
    await typeInto(goalInput, '4');
    await view.click('Set goal');
    await view.settle();
    expect(app.tracked('batch.goal_updated')).toEqual([{ research_batch_id: 5, interview_goal: 4, ok: true }]);

    await view.click('Write guide');
    const inputs = () => [...view.container.querySelectorAll('[data-testid="guide-editor"] input')] as HTMLInputElement[];
    await typeInto(inputs().find((i) => i.getAttribute('aria-label') === 'Block 1 title')!, 'Warm-up');
    await typeInto(inputs().find((i) => i.getAttribute('aria-label') === 'Block 1 minutes')!, '10');
    await typeInto(inputs().find((i) => i.getAttribute('aria-label') === 'Block 1 question 1')!, 'Tell me about your role');
    await view.click('Add block'); // left untitled: dropped on save
    await view.click('Save guide');
    await view.settle();
    const saved = JSON.parse(app.argsOf('SaveProjectGuide')[0][1] as string);
    expect(saved.blocks).toEqual([{ id: 'block-1', title: 'Warm-up', minutes: 10, questions: [{ id: 'block-1-q1', text: 'Tell me about your role' }] }]);
    expect(view.container.querySelector('[data-testid="guide-view"]')?.textContent).toContain('Tell me about your role');
  });

  it('a project without a cloud folder cannot have a guide', async () => {
    fakeApp({ ...connected, GetResearchBatch: () => detail({ coreFolderId: undefined }), GetLiveSyncStatus: () => ({}) });
    const view = await render({ name: 'batch-detail', batchId: 5 });
    await view.settle();
    expect(view.text()).toContain('Link this project before writing a guide.');
  });

  it('a leftover text is shown with how to drop it', async () => {
    fakeApp({
      ...connected,
      GetResearchBatch: () => detail(),
      GetLiveSyncStatus: () => ({}),
      GetProjectGuide: () => '{"intro":"Hi","total_minutes":0,"blocks":[],"remainder":"stray words"}',
    });
    const view = await render({ name: 'batch-detail', batchId: 5 });
    await view.settle();
    expect(view.text()).toContain('This leftover text is not part of the guide. Save to drop it.');
    expect(view.text()).toContain('stray words');
  });

  describe('an unsaved guide edit', () => {
    const guideApp = () => {
      let guide = '{"intro":"","total_minutes":0,"blocks":[{"id":"b1","title":"Warm-up","minutes":5,"questions":[{"id":"q1","text":"Your role?"}]}]}';
      return fakeApp({
        ...connected,
        GetResearchBatch: () => detail(),
        GetLiveSyncStatus: () => ({}),
        GetProjectGuide: () => guide,
        SaveProjectGuide: (_id: number, text: string) => (guide = text),
      });
    };
    const editTitle = async (view: Awaited<ReturnType<typeof render>>, title: string) => {
      await view.click('Edit guide');
      const input = view.container.querySelector('input[aria-label="Block 1 title"]') as HTMLInputElement;
      await typeInto(input, title);
    };

    it('is kept as a draft when a top tab leaves the screen, until saved or cancelled', async () => {
      guideApp();
      let view = await render({ name: 'batch-detail', batchId: 5 });
      await view.settle();
      await editTitle(view, 'Warm-up and context');
      await view.click('Interviews');
      view.unmount();

      fakeApp({ ...connected, GetResearchBatch: () => detail(), GetLiveSyncStatus: () => ({}), GetProjectGuide: () => '{"intro":"","total_minutes":0,"blocks":[]}' });
      view = await render({ name: 'batch-detail', batchId: 5 });
      await view.settle();
      expect((view.container.querySelector('input[aria-label="Block 1 title"]') as HTMLInputElement).value).toBe('Warm-up and context');
      expect(view.container.querySelector('[data-testid="guide-draft-note"]')).not.toBeNull();
      await view.click('Cancel');
      view.unmount();

      guideApp();
      view = await render({ name: 'batch-detail', batchId: 5 });
      await view.settle();
      expect(view.container.querySelector('[data-testid="guide-editor"]')).toBeNull();
    });

    it.each([
      ['Save and start', 'call-setup', 'Warm-up and context'],
      ['Keep editing', 'batch-detail', 'Warm-up'],
    ])('"Start interview" asks first; %s', async (choice, screen, storedTitle) => {
      const app = guideApp();
      const view = await render({ name: 'batch-detail', batchId: 5 });
      await view.settle();
      await editTitle(view, 'Warm-up and context');
      await view.click('Start another interview');
      expect(view.text()).toContain('Save changes to the guide?');
      expect(view.screen()).toBe('batch-detail');
      await view.click(choice);
      await view.settle();
      expect(view.screen()).toBe(screen);
      const saved = app.argsOf('SaveProjectGuide').map((a) => JSON.parse(a[1] as string).blocks[0].title);
      expect(saved.at(-1) ?? 'Warm-up').toBe(storedTitle);
    });
  });
});
