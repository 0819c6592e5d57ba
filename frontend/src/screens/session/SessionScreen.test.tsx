// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { feedbackCountKey, setBlockAnchor } from '../../lib/storage';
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
    // The recording's own time line: 65 s recorded, as the call began 65 s ago.
    GetSessionClock: () => ({ callId: capturing ? 4 : 0, recordedMs: 65000, paused: false }),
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

  it('shows the conditions the session already had when the screen opened, until they clear', async () => {
    let down = [{ kind: 'microphone', down: true, message: 'Microphone disconnected — your voice is not being recorded' }];
    const app = liveApp({ GetSessionNotices: () => down });
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    const notice = () => view.container.querySelector('[data-testid="notice-microphone"]')?.textContent ?? null;
    expect(notice()).toBe('Microphone disconnected — your voice is not being recorded');
    expect(view.text()).not.toContain('Dismiss');

    down = [];
    await app.emit('session:notice', { kind: 'microphone', down: false });
    expect(notice()).toBeNull();
    const silent = { kind: 'call-audio-silent', down: true, message: 'Call audio is silent — check Call audio in Settings' };
    down = [silent];
    await app.emit('session:notice', silent);
    expect(view.container.querySelector('[data-testid="notice-call-audio-silent"]')?.textContent).toContain('Call audio');
  });

  it('outlines the guide: where the interview stands, jumps between blocks step by step, asked questions, time left and over', async () => {
    const outlined = JSON.stringify({
      intro: 'Hello',
      total_minutes: 30,
      blocks: [
        { id: 'a', title: 'Warm-up', minutes: 1, questions: [{ id: 'q1', text: 'Your role?' }, { id: 'q2', text: 'Your team?' }] },
        { id: 'b', title: 'Empty', minutes: 0, questions: [] },
        { id: 'c', title: 'Last checkout', minutes: 5, questions: [{ id: 'q3', text: 'When did you last buy?' }] },
      ],
    });
    // The cursor as the store moves it: intro, then each question in order.
    const path = [[0, -1], [0, 0], [0, 1], [2, 0]];
    let at = 2;
    setBlockAnchor(sessionStorage, 4, 0); // the block began with the interview, 65 s ago
    const app = liveApp({
      GetActiveCall: () => ({ active: true, callId: 4, startedAt: new Date(Date.now() - 65000).toISOString(), guideJson: outlined, guideBlockIndex: path[at][0], guideQuestionIndex: path[at][1] }),
      MoveCallGuide: (_id: number, step: number) => {
        at = Math.max(0, Math.min(path.length - 1, at + step));
        return { blockIndex: path[at][0], questionIndex: path[at][1] };
      },
    });
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    const tracker = () => view.container.querySelector('[data-testid="guide-tracker"]')!;
    const q = (sel: string) => tracker().querySelector(sel)?.textContent;
    expect(q('[data-testid="guide-position"]')).toBe('Block 1 of 3 · next: Empty');
    expect(q('[data-testid="timer-block"]')).toMatch(/^Block over by 00:0\d$/);
    expect(q('[data-testid="timer-interview"]')).toMatch(/^Interview 28:5\d left$/);
    expect(q('[aria-current="step"]')).toContain('Your team?');
    expect([...tracker().querySelectorAll('.guide-question.asked')].map((l) => l.textContent)).toEqual(['Your role? Asked']);
    expect(q('[data-testid="guide-overrun"]')).toContain('Move on to Empty?');

    const outline = () => [...tracker().querySelectorAll<HTMLButtonElement>('.outline-block')];
    expect(outline().map((b) => [b.textContent, b.disabled])).toEqual([
      ['1Warm-up1 min', true],
      ['2Empty', true], // nothing to land on
      ['3Last checkout5 min', false],
    ]);
    await act(async () => outline()[2].click());
    await view.settle();
    expect(app.argsOf('MoveCallGuide')).toEqual([[4, 1]]);
    expect(q('[data-testid="guide-position"]')).toBe('Block 3 of 3 · last block');
    expect(q('[aria-current="step"]')).toContain('When did you last buy?');
    expect(outline()[0].textContent).toBe('Done: Warm-up1 min');

    await act(async () => outline()[0].click());
    await view.settle();
    expect(app.argsOf('MoveCallGuide').slice(1)).toEqual([[4, -1], [4, -1]]);
    expect(q('[aria-current="step"]')).toContain('Your role?'); // a block is entered at its first question
  });

  it.each([
    ['outside the shell', {}, {}, []],
    ['idle', { hypothesisId: 0, probeId: 0, goal: '', question: '', rungIndex: 0, totalRungs: 3, rungLabel: '', status: 'idle' }, { callId: 4, hypotheses: [], activeProbe: null, activeProbes: [] }, []],
  ])('shows no live help while the worker has written none (%s)', async (_case, suggestion, snapshot, evidence) => {
    liveApp({ GetActiveSuggestion: () => suggestion, GetHypothesesSnapshot: () => snapshot, ListEvidenceForActiveCall: () => evidence });
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    expect(view.container.querySelector('[data-testid="guide-tracker"]')).not.toBeNull();
    expect(view.container.querySelector('[data-testid="live-suggestion"]')).toBeNull();
    expect(view.container.querySelector('[data-testid="live-hypotheses"]')).toBeNull();
  });

  it("shows the worker's suggestion with its actions and the hypotheses with quotes to star", async () => {
    const opening = { hypothesisId: 0, probeId: 7, goal: 'This week', question: "What's eating most of your time this week?", rungIndex: 0, totalRungs: 3, rungLabel: 'opening', status: 'active', upcoming: [{ probeId: 8, goal: 'Yesterday', question: 'What did you do yesterday?' }] };
    const rung = { hypothesisId: 3, probeId: 9, goal: 'Planning is done in spreadsheets', question: 'Which file do you open first?', rungIndex: 1, totalRungs: 3, rungLabel: 'deepen', status: 'active' };
    const own = { hypothesisId: 0, probeId: 10, goal: 'Your question', question: 'Any tools?', rungIndex: 0, totalRungs: 3, rungLabel: '', status: 'active' };
    let suggestion: object = opening;
    const evidence = [
      { id: 21, hypothesisId: 3, probeId: null, batchId: 'b1', quote: 'I keep a sheet per week', delta: 0.2, reasoning: '', scoreBefore: 0, scoreAfter: 0.2, saved: false, createdAt: '' },
      { id: 22, hypothesisId: 5, probeId: null, batchId: 'b1', quote: 'gone', delta: 0.1, reasoning: '', scoreBefore: 0, scoreAfter: 0.1, saved: false, createdAt: '' },
    ];
    const app = liveApp({
      GetActiveSuggestion: () => suggestion,
      ActOnSuggestion: (action: string) => {
        suggestion = action === 'skip_intro' ? rung : own;
        return null;
      },
      GetHypothesesSnapshot: () => ({
        callId: 4,
        hypotheses: [
          { id: 3, callId: 4, text: 'Planning is done in spreadsheets', priority: 5, score: 0.2, status: 'open', evidenceCount: 1 },
          { id: 5, callId: 4, text: 'Dropped idea', priority: 5, score: 0.1, status: 'archived', evidenceCount: 1 },
        ],
        activeProbe: null,
        activeProbes: [],
      }),
      ListEvidenceForActiveCall: () => evidence.map((e) => ({ ...e })), // fresh answers, as over the bridge
      ToggleEvidenceStar: (id: number) => {
        const e = evidence.find((x) => x.id === id)!;
        e.saved = !e.saved;
        return e.saved;
      },
    });
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    const card = () => view.container.querySelector('[data-testid="live-suggestion"]')!;
    const actions = () => [...card().querySelectorAll('button')].map((b) => b.textContent);
    expect(card().querySelector('h2')?.textContent).toBe('This week');
    expect(card().textContent).toContain("What's eating most of your time this week?");
    expect(card().textContent).toContain('Then: What did you do yesterday?');
    expect(actions()).toEqual(['I asked it', 'Already answered', 'Skip', 'Not now', 'Skip warm-up']);

    await view.click('Skip warm-up');
    await view.settle();
    expect(card().textContent).toContain('Which file do you open first?');
    expect(card().textContent).toContain('Going deeper (question 2 of 3 on this idea)');
    expect(actions()).toEqual(['I asked it', 'Already answered', 'Skip', 'Not now']);

    await view.click('I asked it');
    await view.settle();
    expect(app.argsOf('ActOnSuggestion')).toEqual([['skip_intro'], ['ask']]);
    expect(actions()).toEqual(['I asked it', 'Already answered', 'Not now']); // the interviewer's own question stays

    const hypotheses = view.container.querySelector('[data-testid="live-hypotheses"]')!;
    expect([...hypotheses.querySelectorAll('[data-testid="live-hypothesis"]')].map((h) => h.textContent)).toEqual([
      'Planning is done in spreadsheetsSome supportI keep a sheet per week',
    ]);
    const star = () => hypotheses.querySelector<HTMLButtonElement>('button[aria-label="Star quote"]')!;
    expect(star().getAttribute('aria-pressed')).toBe('false');
    await act(async () => star().click());
    await view.settle();
    expect(app.argsOf('ToggleEvidenceStar')).toEqual([[21]]);
    expect(star().getAttribute('aria-pressed')).toBe('true');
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
    expect(document.activeElement).toBe(box);

    // One choice per speaker, however many lines each has said.
    const pick = () => [...document.querySelectorAll('[data-testid="respondent-pick"] button')].map((b) => b.getAttribute('aria-label'));
    expect(pick()).toEqual(['Speaker A is the respondent', 'Speaker B is the respondent']);
    await view.click('Speaker B is the respondent');
    await view.settle();
    expect(app.argsOf('ConfirmRespondentSpeaker')).toEqual([['B']]);
    expect(speakers()).toEqual(['Interviewer', 'Respondent']);
    expect(pick()).toEqual([]);
  });

  it('gives speakers the letters of the whole call when a long call is reopened', async () => {
    const line = (n: number, speakerId: string) => ({ id: `b_${n}`, speaker: 'Speaker', speakerId, text: `line ${n}`, timestamp: '00:01' });
    // A spoke first, long before the last 80 lines, in which B speaks first.
    const whole = [line(1, 'A'), ...Array.from({ length: 80 }, (_, i) => line(i + 2, i % 2 ? 'A' : 'B'))];
    liveApp({ GetLiveTranscript: () => whole.slice(1), GetCallTranscript: () => whole });
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    const speakers = [...document.querySelectorAll('[data-testid="live-line"] .speaker')].map((s) => s.textContent);
    expect(speakers.slice(0, 2)).toEqual(['Speaker B', 'Speaker A']);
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

    // The saved interview opens with the notes as typed, not the template again.
    await view.click('End session');
    await view.click('End and save');
    await view.settle();
    expect(document.querySelector<HTMLTextAreaElement>('[data-testid="saved-session"] [data-testid="call-notes"] textarea')?.value).toBe(
      'Key pains: onboarding',
    );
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

  it('a failed upload says why in the dialog, in front of the screen, and can be tried again', async () => {
    let attempts = 0;
    const app = liveApp({
      UploadCallAudioToCore: () => (++attempts === 1 ? Promise.reject(new Error("Can't reach Velmora. Check your connection.")) : { interviewId: 'i1' }),
    });
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    await view.click('End session');
    await view.click('End and save');
    await view.settle();
    await view.click('Upload');
    await view.settle();
    const dialog = () => document.querySelector('[role="dialog"]');
    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toContain("Can't reach Velmora");
    await view.click('Upload');
    await view.settle();
    expect(app.argsOf('UploadCallAudioToCore')).toHaveLength(2);
    expect(dialog()).toBeNull();
    expect(view.text()).toContain('Uploaded to Core.');
    expect(view.text()).not.toContain("Can't reach Velmora");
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

  it('a page opened while the stream runs shows the state the app last announced, until the next one', async () => {
    const app = liveApp({ GetCaptureStatus: () => ({ sttStatus: 'Reconnecting', message: 'Transcript paused' }) });
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    const badge = () => view.container.querySelector('[data-testid="stt-status"]')?.textContent;
    expect(badge()).toBe('Reconnecting');
    await app.emit('capture:status', { sttStatus: 'Streaming', latencyMs: 40 });
    expect(badge()).toBe('Streaming');
  });

  it.each([
    ['an interview', false],
    ['a quick recording', true],
  ])('%s goes off the record and back: the badge, the clock and the note say so', async (_name, quick) => {
    let paused = false;
    let recordedMs = 91000;
    const app = liveApp({
      GetSessionClock: () => ({ callId: 4, recordedMs, paused }),
      ToggleRecordingPause: () => ((paused = !paused), null),
    });
    const view = await render({ name: 'session', batchId: 2, simpleMode: quick });
    await view.settle();
    const badge = () => view.container.querySelector('[data-testid="recording-badge"]')!;
    const clock = () => view.container.querySelector('[data-testid="elapsed"]')?.textContent;
    expect([badge().textContent, badge().className]).toEqual(['REC', 'badge badge-live']);
    expect(clock()).toMatch(/^01:3\d$/); // recorded time, not the 65 s since the call began
    expect(view.container.querySelector('[data-testid="mic-off-note"]')?.textContent).toContain('Your voice is not being recorded.');

    await view.click('Pause');
    await view.settle();
    expect(view.button('Resume')).toBeDefined();
    expect([badge().textContent, badge().className]).toEqual(['Paused', 'badge badge-paused']);
    expect(view.container.querySelector('[data-testid="paused-note"]')?.textContent).toContain('Off the record');
    expect(clock()).toBe('01:31');
    expect(app.tracked('recording.pause_toggle')).toEqual([{ ok: true }]);

    await view.click('Resume');
    recordedMs = 95000;
    await view.settle();
    expect(badge().textContent).toBe('REC');
    expect(view.container.querySelector('[data-testid="paused-note"]')).toBeNull();
  });

  it('quick mode asks before ending the recording', async () => {
    liveApp();
    const view = await render({ name: 'session', batchId: 2, simpleMode: true });
    await view.settle();
    await view.click('End session');
    const ask = document.querySelector('[role="alertdialog"]');
    expect([ask?.querySelector('h2')?.textContent, ask?.querySelector('p')?.textContent]).toEqual(['End this recording?', 'Audio will be saved.']);
    expect(view.button('Keep recording')).toBeDefined();
  });

  it.each([
    ['unsynced', 'kept on this computer only'],
    ['synced', 'is in Core'],
  ])('after "Not now" on the upload, an %s interview says where it is', async (syncState, words) => {
    const ended = { id: 4, name: '', profileJson: '{}', transcript: '[00:01] Speaker: Hi', startedAt: '', endedAt: new Date().toISOString(), syncState, hasAudio: true, recordingOnly: false, remoteOnly: false, trashed: false, transcriptFinalized: true };
    liveApp({ GetCall: () => ended });
    const view = await render({ name: 'session', batchId: 2 });
    await view.settle();
    await view.click('End session');
    await view.click('End and save');
    await view.settle();
    if (view.button('Not now')) await view.click('Not now');
    const next = view.container.querySelector('[data-testid="whats-next"]')?.textContent ?? '';
    expect(next).toContain(words);
    expect(next).not.toContain('reads the transcript');
  });
});
