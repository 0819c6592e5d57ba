// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { feedbackCountKey } from '../../lib/storage';
import { connected, fakeApp, screenHarness, typeInto } from '../../testing/harness';

const guide = JSON.stringify({
  intro: 'Thanks for joining',
  total_minutes: 30,
  blocks: [
    { id: 'a', title: 'Warm-up', minutes: 10, questions: [{ id: 'q1', text: 'Tell me about your role' }] },
    { id: 'b', title: 'Workflow', minutes: 20, questions: [{ id: 'q2', text: 'Walk me through a week' }] },
  ],
  notes_template: 'Key pains:',
});

function liveApp(extra = {}) {
  let cursor = { guideBlockIndex: 0, guideQuestionIndex: -1 };
  let capturing = true;
  const app = fakeApp({
    ...connected,
    GetActiveCall: () => ({ active: capturing, callId: 4, startedAt: new Date(Date.now() - 65000).toISOString(), guideJson: guide, ...cursor }),
    IsCaptureActive: () => capturing,
    GetAppSettings: () => ({ audioSource: 'x', micSource: '', sttModel: 'universal-streaming-multilingual', maxSpeakers: 0, eotConfidence: 0.55, minTurnSilenceMs: 450, maxTurnSilenceMs: 1500 }),
    ActiveCallLanguage: () => 'en',
    GetCallNotes: () => '',
    ListCallMarks: () => [],
    GetLiveTranscript: () => [{ id: 'b_1', speaker: 'Speaker', text: 'Hello there', timestamp: '00:01' }],
    MoveCallGuide: (_id: number, step: number) => {
      cursor = { guideBlockIndex: step > 0 ? 1 : 0, guideQuestionIndex: 0 };
      return { blockIndex: cursor.guideBlockIndex, questionIndex: 0 };
    },
    StopSession: () => ((capturing = false), null),
    GetCall: () => ({ id: 4, name: '', profileJson: '{}', transcript: '[00:01] Speaker: Hello there\n[00:05] Respondent: We use spreadsheets', startedAt: '', endedAt: new Date().toISOString(), syncState: 'unsynced', hasAudio: true, recordingOnly: false, remoteOnly: false, trashed: false, transcriptFinalized: true }),
    UploadCallAudioToCore: () => new Promise((resolve) => setTimeout(() => resolve({ interviewId: 'i1' }), 10)),
    ...extra,
  });
  return app;
}

describe('live session', () => {
  const render = screenHarness();

  const lines = () => [...document.querySelectorAll('[data-testid="live-line"]')].map((l) => l.textContent);

  it('follows committed lines, shows notices until they clear, and moves the guide with the arrow keys', async () => {
    const app = liveApp();
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    expect(lines()).toEqual(['00:01SpeakerHello there']);
    expect(view.container.querySelector('[data-testid="elapsed"]')?.textContent).toMatch(/^01:0\d$/);
    expect(view.text()).toContain('Thanks for joining');
    expect(view.text()).toContain('Interview');

    await app.emit('transcript:committed', { id: 'utt-1', speaker: 'Speaker', text: 'How long have you been there?', timestamp: '00:04' });
    await app.emit('transcript:committed', { id: 'utt-1', speaker: 'Speaker', text: 'How long have you been there?', timestamp: '00:04' });
    expect(lines()).toHaveLength(2);

    await app.emit('session:notice', { kind: 'stt', down: true, message: 'Transcript paused. Recording continues.' });
    expect(view.container.querySelector('[data-testid="notice-stt"]')?.textContent).toContain('Transcript paused. Recording continues.');
    await app.emit('session:notice', { kind: 'stt', down: false });
    expect(view.container.querySelector('[data-testid="notice-stt"]')).toBeNull();

    await app.emit('stt:tuned', { message: 'Lines now commit a little sooner.' });
    expect(view.text()).toContain('Lines now commit a little sooner.');

    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight' })));
    await view.settle();
    expect(app.argsOf('MoveCallGuide')).toEqual([[4, 1]]);
    expect(view.container.querySelector('[data-testid="guide-block"]')?.textContent).toContain('Workflow');
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', ctrlKey: true })));
    expect(app.argsOf('MoveCallGuide')).toHaveLength(1); // modifier keys are left alone
  });

  it('stays where the user reads, counts what waits below, and tells speakers apart until one is confirmed', async () => {
    let respondent = '';
    const stored = () => [
      { id: 'b_1', speaker: respondent ? 'Interviewer' : 'Speaker', speakerId: 'A', text: 'Hello there', timestamp: '00:01' },
      { id: 'b_2', speaker: respondent ? 'Respondent' : 'Speaker', speakerId: 'B', text: 'Hi', timestamp: '00:03' },
    ];
    const app = liveApp({
      GetLiveTranscript: stored,
      ConfirmRespondentSpeaker: (id: string) => ((respondent = id), null),
    });
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    const speakers = () => [...document.querySelectorAll('[data-testid="live-line"] .speaker')].map((s) => s.textContent);
    expect(speakers()).toEqual(['Speaker A', 'Speaker B']);
    expect(document.querySelector('[data-testid="live-line"]')?.className).toContain('speaker-0');

    // Someone speaks before any words are recognised.
    await app.emit('transcript:partial', { id: 'partial', speaker: 'Speaker', text: '', timestamp: '00:05' });
    expect(document.querySelector('[data-testid="live-partial"]')?.textContent).toBe('Someone is speaking…');

    // Scrolled up to re-read: new lines wait below and are counted.
    const box = document.querySelector<HTMLDivElement>('[data-testid="live-transcript"]')!;
    Object.defineProperty(box, 'scrollHeight', { configurable: true, value: 1000 });
    Object.defineProperty(box, 'clientHeight', { configurable: true, value: 300 });
    box.scrollTop = 100;
    await act(async () => box.dispatchEvent(new Event('scroll')));
    await app.emit('transcript:committed', { id: 'b_3', speaker: 'Speaker', speakerId: 'A', text: 'So, tell me', timestamp: '00:06' });
    await app.emit('transcript:committed', { id: 'b_4', speaker: 'Speaker', speakerId: 'B', text: 'Sure', timestamp: '00:08' });
    expect(box.scrollTop).toBe(100);
    await view.click('Jump to latest (2 new)');
    expect(box.scrollTop).toBe(1000);
    expect(view.text()).not.toContain('Jump to latest');

    await act(async () => (document.querySelectorAll<HTMLButtonElement>('.line-action')[1]).click());
    await view.settle();
    expect(app.argsOf('ConfirmRespondentSpeaker')).toEqual([['B']]);
    expect(speakers()).toEqual(['Interviewer', 'Respondent']);
    expect(document.querySelector('.line-action')).toBeNull();
  });

  it('marks the moment from a key or with a note, lists the marks and keeps the notes typed', async () => {
    const marks: { id: number; callId: number; offsetMs: number; note: string; createdAt: string }[] = [];
    const app = liveApp({
      ListCallMarks: () => marks,
      AddCallMark: (callId: number, _at: number, note: string) => {
        const m = { id: marks.length + 1, callId, offsetMs: 61000 + marks.length * 1000, note, createdAt: '' };
        marks.push(m);
        return m;
      },
      SaveCallNotes: () => null,
    });
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    const notes = document.querySelector<HTMLTextAreaElement>('[data-testid="call-notes"] textarea')!;
    expect(notes.value).toBe('Key pains:');

    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'm' })));
    const moment = view.container.querySelector<HTMLInputElement>('input[aria-label="Note for this moment"]')!;
    await typeInto(moment, 'pricing hurts');
    await view.click('Mark moment');
    await view.settle();
    expect(app.argsOf('AddCallMark')).toEqual([
      [4, -1, ''],
      [4, -1, 'pricing hurts'],
    ]);
    expect([...document.querySelectorAll('[data-testid="call-mark"] .time')].map((t) => t.textContent)).toEqual(['01:01', '01:02']);

    await typeInto(notes, 'Key pains: onboarding');
    await act(async () => notes.dispatchEvent(new FocusEvent('focusout', { bubbles: true })));
    await view.settle();
    expect(app.argsOf('SaveCallNotes')).toContainEqual([4, 'Key pains: onboarding']);
  });

  it('ending asks first, then shows the saved transcript and offers the upload with its progress', async () => {
    localStorage.setItem(feedbackCountKey, '2');
    const app = liveApp();
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    await view.click('End session');
    const ask = document.querySelector('[role="alertdialog"]');
    expect([ask?.querySelector('h2')?.textContent, ask?.querySelector('p')?.textContent]).toEqual(['End this session?', 'Transcript and audio will be saved.']);
    expect([...(ask?.querySelectorAll('button') ?? [])].map((b) => b.textContent)).toEqual(['Keep interviewing', 'End and save']);
    await view.click('End and save');
    await view.settle();
    expect(app.tracked('session.stop')).toEqual([{ ok: true }]);
    const transcript = view.container.querySelector('[data-testid="transcript"]')!;
    expect([...transcript.querySelectorAll('.speaker')].map((s) => s.textContent)).toEqual(['Speaker', 'Respondent']);
    // The notes start from the guide's template and are the researcher's to edit.
    expect(document.querySelector<HTMLTextAreaElement>('[data-testid="call-notes"] textarea')?.value).toBe('Key pains:');
    expect(document.body.textContent).toContain('Upload this recording to Core?');

    await view.click('Upload');
    await app.emit('velmora:upload-progress', { stage: 'uploading', percent: 55 });
    expect(document.querySelector('[data-testid="upload-progress"] [role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('55');
    await act(() => vi.advanceTimersByTimeAsync(20));
    await view.settle();
    expect(app.argsOf('UploadCallAudioToCore')).toEqual([[4, '']]);
    expect(app.tracked('livesync.upload_audio')).toEqual([{ call_id: 4, ok: true }]);
    expect(document.querySelector('[data-testid="upload-progress"] [role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('100');
    expect(document.body.textContent).toContain('How was this interview?'); // the third ended session
  });

  it('shows the speech-to-text state that arrived while the session was still starting', async () => {
    const app = liveApp();
    const view = await render({ name: 'call-setup', batchId: 2 });
    await app.emit('capture:status', { sourceLabel: 'System + mic', sttStatus: 'Streaming', latencyMs: 40 });
    await act(async () => view.navigator.navigate({ name: 'session', batchId: 2 }));
    await view.settle();
    expect(view.container.querySelector('[data-testid="stt-status"]')?.textContent).toBe('Streaming');
    await app.emit('capture:status', { sttStatus: 'Error', message: 'proxy refused' });
    expect(view.container.querySelector('[data-testid="stt-status"]')?.textContent).toBe('Error');
  });

  it('quick mode pauses and resumes the recording', async () => {
    let paused = false;
    const app = liveApp({ IsRecordingPaused: () => paused, ToggleRecordingPause: () => ((paused = !paused), null) });
    const view = await render({ name: 'session', batchId: 2, simpleMode: true });
    await view.settle();
    await view.click('Pause');
    await view.settle();
    expect(view.button('Resume')).toBeDefined();
    expect(app.tracked('recording.pause_toggle')).toEqual([{ ok: true }]);
    await view.click('End session');
    const ask = document.querySelector('[role="alertdialog"]');
    expect([ask?.querySelector('h2')?.textContent, ask?.querySelector('p')?.textContent]).toEqual(['End this recording?', 'Audio will be saved.']);
    expect(view.button('Keep recording')).toBeDefined();
  });
});
