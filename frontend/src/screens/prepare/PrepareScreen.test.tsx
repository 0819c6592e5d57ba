// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { connected, fakeApp, screenHarness } from '../../testing/harness';

const sources = [
  { name: '@DEFAULT_SYSTEM@', description: 'System audio (default output)', isMonitor: true },
  { name: '@DEFAULT_SOURCE@', description: 'Default microphone', isMonitor: false },
  { name: 'bluez_input.1', description: 'Гарнитура Jabra', isMonitor: false },
];
const settings = (extra = {}) => ({
  audioSource: '@DEFAULT_SYSTEM@',
  micSource: '@DEFAULT_SOURCE@',
  sttModel: 'universal-streaming-multilingual',
  maxSpeakers: 0,
  eotConfidence: 0.55,
  minTurnSilenceMs: 450,
  maxTurnSilenceMs: 1500,
  ...extra,
});
const startButton = () => document.querySelector('[data-testid="start-button"]') as HTMLButtonElement;

describe('prepare screen', () => {
  const render = screenHarness();

  it.each([
    ['no call audio', settings({ audioSource: '' }), 'Select call audio source above'],
    ['a headset microphone', settings({ micSource: 'bluez_input.1' }), 'Choose a non-Bluetooth microphone'],
    ['a safe setup', settings(), 'Start interview'],
    ['the microphone off', settings({ micSource: '' }), 'Start interview'],
  ])('with %s the start button reads %j', async (_name, stored, label) => {
    fakeApp({ ...connected, GetAppSettings: () => stored, ListAudioSources: () => sources, IsSTTTestActive: () => false, GetProjectGuide: () => '' });
    const view = await render({ name: 'call-setup', batchId: 2 });
    await view.settle();
    expect(startButton().textContent?.trim()).toBe(label);
    expect(startButton().disabled).toBe(label !== 'Start interview');
    // Without a microphone the researcher's own voice is missing, and the screen says so.
    expect(view.text().includes('Your voice is not being recorded.')).toBe(stored.micSource === '');
    if (label === 'Choose a non-Bluetooth microphone') {
      expect(view.text()).toContain('Select a non-Bluetooth microphone before starting the check.');
      await view.click('Use system audio only');
      expect(startButton().textContent?.trim()).toBe('Start interview');
    }
  });

  it('a guide with minutes offers the call length; a new call stops the running session and starts for that length', async () => {
    const app = fakeApp({
      ...connected,
      GetAppSettings: () => settings(),
      ListAudioSources: () => sources,
      IsSTTTestActive: () => false,
      GetProjectGuide: () => JSON.stringify({ intro: '', total_minutes: 0, blocks: [{ id: 'a', title: 'A', minutes: 20, questions: [] }, { id: 'b', title: 'B', minutes: 15, questions: [] }] }),
      SaveAppSettings: () => null,
      StartSessionForMinutes: () => null,
      StopSession: () => null,
      GetActiveCall: () => ({ active: true, callId: 4, startedAt: new Date().toISOString(), guideBlockIndex: 0, guideQuestionIndex: -1 }),
      IsCaptureActive: () => true,
    });
    const view = await render({ name: 'call-setup', batchId: 2, forceNew: true });
    await view.settle();
    expect(view.container.querySelector('[data-testid="call-length"]')?.textContent).toContain('35 min');
    await view.click('5 minutes longer');
    await view.click('Start interview');
    await view.settle();
    expect(app.argsOf('StartSessionForMinutes')).toEqual([[2, true, 'en', 40]]);
    // A new call ends the running session first.
    expect(app.calls.findIndex((c) => c.op === 'StopSession')).toBeLessThan(app.calls.findIndex((c) => c.op === 'StartSessionForMinutes'));
    expect(app.tracked('session.start')[0]).toMatchObject({ call_minutes: 40, force_new: true, ok: true });
    expect(view.screen()).toBe('session');
  });

  it.each([
    ['kept as the guide has it', 0, 4, "The guide's own timing."],
    ['changed and said', 1, 9, "The guide's 4 min are scaled to 9 min"],
  ])('a 4-minute guide starts a 4-minute call; a length %s', async (_name, longer, minutes, note) => {
    const app = fakeApp({
      ...connected,
      GetAppSettings: () => settings(),
      ListAudioSources: () => sources,
      IsSTTTestActive: () => false,
      GetProjectGuide: () => JSON.stringify({ intro: '', total_minutes: 4, blocks: [{ id: 'a', title: 'A', minutes: 1, questions: [] }, { id: 'b', title: 'B', minutes: 3, questions: [] }] }),
      SaveAppSettings: () => null,
      StartSessionForMinutes: () => null,
    });
    const view = await render({ name: 'call-setup', batchId: 2 });
    await view.settle();
    for (let i = 0; i < longer; i++) await view.click('5 minutes longer');
    expect(view.container.querySelector('[data-testid="call-length"]')?.textContent).toContain(`${minutes} min`);
    expect(view.container.querySelector('[data-testid="call-length-note"]')?.textContent).toContain(note);
    await view.click('Start interview');
    await view.settle();
    expect(app.argsOf('StartSessionForMinutes')).toEqual([[2, false, 'en', minutes]]);
  });

  it('Russian switches the model; starting saves the settings and records session.start', async () => {
    const app = fakeApp({
      ...connected,
      GetAppSettings: () => settings(),
      ListAudioSources: () => sources,
      IsSTTTestActive: () => false,
      GetProjectGuide: () => '{"intro":"","total_minutes":0,"blocks":[{"id":"a","title":"A","minutes":0,"questions":[]}]}',
      SaveAppSettings: () => null,
      StartSession: () => null,
    });
    const view = await render({ name: 'call-setup', batchId: 2 });
    await view.settle();
    expect(view.container.querySelector('[data-testid="call-length"]')).toBeNull(); // blocks without minutes
    await view.click('Russian');
    await view.click('Start interview');
    await view.settle();
    expect(app.argsOf('SaveAppSettings')[0][0]).toMatchObject({ sttModel: 'universal-3-6-pro' });
    expect(app.argsOf('StartSession')).toEqual([[2, false, 'ru']]);
    expect(app.tracked('session.start')).toEqual([{ research_batch_id: 2, force_new: false, stt_language: 'ru', call_minutes: 0, ok: true }]);
    expect(view.screen()).toBe('session');
  });

  it.each([
    [14 * 3600 + 100, 'Space for about 14 h of recording', false],
    [12 * 60, 'Disk almost full: space for only about 12 min of recording. Free space before the interview.', true],
  ])('with %s seconds of space the screen reads %j', async (spaceSeconds, text, warned) => {
    fakeApp({
      ...connected,
      GetAppSettings: () => settings(),
      ListAudioSources: () => sources,
      IsSTTTestActive: () => false,
      GetProjectGuide: () => '',
      GetRecordingOutputInfo: () => ({ displayName: 'OGG (Opus)', spaceSeconds }),
    });
    const view = await render({ name: 'call-setup', batchId: 2 });
    await view.settle();
    const line = view.container.querySelector('[data-testid="recording-space"]');
    expect(line?.textContent).toBe(text);
    expect(line?.getAttribute('role') === 'alert').toBe(warned);
  });
});
