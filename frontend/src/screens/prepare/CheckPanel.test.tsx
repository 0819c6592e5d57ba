// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { hearing, hearLevels, heardNothing } from '../../lib/audio';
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

    const testId = (id: string) => view.container.querySelector(`[data-testid="${id}"]`)?.textContent;
    await app.emit('capture:status', { sttStatus: 'Streaming', message: 'STT test listening' });
    expect(testId('check-status')).toBe('Listening');
    await app.emit('audio:levels', { system: 0.4, mic: 0 });
    expect(view.text()).toContain('No input yet — play system audio or speak into the mic.');
    expect([testId('hearing-system'), testId('hearing-mic')]).toEqual(['Not heard yet', 'Microphone off']);
    await app.emit('audio:levels', { system: 42, mic: 0 });
    expect(view.text()).not.toContain('No input yet');
    expect(testId('hearing-system')).toBe('Hearing call audio ✓');
    expect(view.container.querySelector('[data-testid="level-system"]')?.getAttribute('aria-valuenow')).toBe('42');
    // Between turns the levels fall back to nothing; what was heard stays heard.
    await app.emit('audio:levels', { system: 0, mic: 0 });
    await app.emit('transcript:committed', { id: 'utt-1', speaker: 'Speaker A', text: 'Thanks for joining.', timestamp: '00:02' });
    expect(testId('check-transcript')).toContain('Speaker AThanks for joining.');
    expect(view.text()).not.toContain('No input yet');
    expect(testId('hearing-system')).toBe('Hearing call audio ✓');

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

describe('the echo hint after a check', () => {
  const render = screenHarness();

  it.each([
    { reduceEcho: false, echoHeard: true, hint: true },
    { reduceEcho: true, echoHeard: true, hint: false },
    { reduceEcho: false, echoHeard: false, hint: false },
  ])('reduceEcho $reduceEcho, call audio heard in the mic $echoHeard: hint $hint', async ({ reduceEcho, echoHeard, hint }) => {
    fakeApp({
      ...connected,
      GetAppSettings: () => ({ audioSource: '@DEFAULT_SYSTEM@', micSource: 'mic-1', sttModel: 'universal-streaming-multilingual', maxSpeakers: 0, eotConfidence: 0.55, minTurnSilenceMs: 450, maxTurnSilenceMs: 1500, reduceEcho }),
      ListAudioSources: () => [],
      IsSTTTestActive: () => false,
      GetSoundCheckRecording: () => ({ hasRecording: true, durationSec: 3, echoHeard }),
      IsSoundCheckPlaybackActive: () => false,
    });
    const view = await render({ name: 'settings' });
    await view.settle();
    expect(view.text().includes('Using speakers? Turn on echo reduction')).toBe(hint);
    expect(view.text()).toContain('Reduce echo from speakers');
  });
});

describe('what the check has heard', () => {
  const levels = (system: number, mic: number) => ({ system, mic });
  it.each([
    ['nothing yet, microphone off', [], false, false, ['Not heard yet', 'Microphone off', true]],
    ['a loud call, then silence', [levels(30, 0), levels(0, 0)], false, false, ['Hearing call audio ✓', 'Microphone off', false]],
    ['a recognised line with only the call audio on', [levels(0.2, 0)], true, false, ['Hearing call audio ✓', 'Microphone off', false]],
    ['a recognised line with the microphone on too', [], true, true, ['Not heard yet', 'Not heard yet', false]],
    ['the microphone alone', [levels(0, 12)], false, true, ['Not heard yet', 'Hearing your microphone ✓', false]],
  ] as const)('%s', (_name, seen, speech, micOn, [system, mic, silent]) => {
    const heard = { ...seen.reduce(hearLevels, heardNothing), speech };
    expect(hearing(heard, micOn, true)).toMatchObject({ system: { text: system }, mic: { text: mic }, silent });
  });

  it('says nothing about inputs while no check runs', () => {
    expect(hearing(heardNothing, true, false)).toMatchObject({ system: { text: '' }, mic: { text: '' }, silent: false });
  });
});
