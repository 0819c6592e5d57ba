// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { connected, fakeApp, screenHarness } from '../../testing/harness';

describe('the audio check on the settings screen', () => {
  const render = screenHarness();

  it('runs the test in "auto" with the settings on screen, shows status, levels, lines, and plays the sample', async () => {
    let testing = false;
    let playing = false;
    const app = fakeApp({
      ...connected,
      GetAppSettings: () => ({ audioSource: '@DEFAULT_SYSTEM@', micSource: '', sttModel: 'universal-streaming-multilingual', maxSpeakers: 0, eotConfidence: 0.55, minTurnSilenceMs: 450, maxTurnSilenceMs: 1500 }),
      ListAudioSources: () => [],
      IsSTTTestActive: () => testing,
      StartSTTTest: () => ((testing = true), null),
      StopSTTTest: () => ((testing = false), null),
      GetSoundCheckRecording: () => ({ hasRecording: !testing, durationSec: 4.2 }),
      IsSoundCheckPlaybackActive: () => playing,
      PlaySoundCheck: () => ((playing = true), null),
    });
    const view = await render({ name: 'settings' });
    await view.settle();
    await view.click('Start check');
    await view.settle();
    expect(app.argsOf('StartSTTTest')[0][1]).toBe('auto');
    expect(app.argsOf('StartSTTTest')[0][0]).toMatchObject({ audioSource: '@DEFAULT_SYSTEM@', eotConfidence: 0.55 });
    expect(app.tracked('stt_test.start')).toEqual([{ stt_language: 'auto', ok: true }]);

    await app.emit('capture:status', { sttStatus: 'Streaming', message: 'STT test listening' });
    expect(view.container.querySelector('[data-testid="check-status"]')?.textContent).toBe('Streaming — STT test listening');
    await app.emit('audio:levels', { system: 0.4, mic: 0 });
    expect(view.text()).toContain('No input yet — play system audio or speak into the mic.');
    await app.emit('audio:levels', { system: 42, mic: 0 });
    expect(view.text()).not.toContain('No input yet');
    expect(view.container.querySelector('[data-testid="level-system"]')?.getAttribute('aria-valuenow')).toBe('42');
    await app.emit('transcript:committed', { id: 'utt-1', speaker: 'Speaker A', text: 'Thanks for joining.', timestamp: '00:02' });
    expect(view.container.querySelector('[data-testid="check-transcript"]')?.textContent).toContain('Speaker AThanks for joining.');

    await view.click('Stop check');
    await view.settle();
    expect(app.tracked('stt_test.stop')).toEqual([{ ok: true }]);
    expect(view.container.querySelector('[data-testid="check-sample"]')?.textContent).toContain('4.2 s');
    await view.click('Play sample');
    await view.settle();
    expect(app.tracked('sound_check.play')).toEqual([{ ok: true }]);
    expect(view.button('Stop')).toBeDefined();
  });
});
