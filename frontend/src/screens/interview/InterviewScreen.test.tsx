// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { connected, fakeApp, screenHarness } from '../../testing/harness';

const call = (extra = {}) => ({
  id: 9,
  name: '',
  profileJson: '{"name":"Ana","surname":"Lima"}',
  transcript: '',
  startedAt: '2026-03-01T10:00:00.000Z',
  endedAt: '2026-03-01T10:30:00.000Z',
  syncState: 'synced',
  hasAudio: true,
  recordingOnly: false,
  remoteOnly: false,
  trashed: false,
  transcriptFinalized: true,
  ...extra,
});

describe('interview detail', () => {
  const render = screenHarness();

  it.each([
    ['an interview in Core only', call({ remoteOnly: true, coreWebUrl: 'http://core/i/1' }), 'This interview lives in Core. Live only opens the Core page in the browser.'],
    ['a finalized empty transcript', call(), 'No transcript lines were captured.'],
    ['a transcript never finalized', call({ transcriptFinalized: false }), 'Transcript not available for this session.'],
    ['an interview that just ended', call({ endedAt: new Date().toISOString() }), 'Finalizing transcript…'],
    ['a recording without transcription that just ended', call({ recordingOnly: true, endedAt: new Date().toISOString() }), 'Recorded without a transcript.'],
  ])('%s', async (_name, detail, text) => {
    fakeApp({ ...connected, GetCall: () => detail });
    const view = await render({ name: 'history-detail', callId: 9 });
    await view.settle();
    expect(view.text()).toContain(text);
    expect(view.text()).toContain('Ana Lima');
  });

  it.each([
    ['synced', [], false],
    ['unsynced', ['Unsynced'], true],
    ['error', ['Error'], true],
  ])('a %s interview shows badges %j and offers syncing: %s', async (syncState, badges, offered) => {
    fakeApp({ ...connected, GetCall: () => call({ syncState, transcript: '[00:03] A: Hi' }) });
    const view = await render({ name: 'history-detail', callId: 9 });
    await view.settle();
    expect([...view.container.querySelectorAll('[data-testid="sync-badge"]')].map((b) => b.textContent)).toEqual(badges);
    expect(view.text().includes('Sync interview')).toBe(offered);
    expect(view.text()).toContain('Mar 1, 2026 · 30 min');
  });

  it('shows the recorded length, not the span from start to end, and renames the interview in place', async () => {
    let name = '';
    const app = fakeApp({
      ...connected,
      GetCall: () => call({ name, profileJson: '{}', number: 2, recordedMs: 91000 }),
      RenameCall: (_id: number, next: string) => ((name = next), null),
    });
    const view = await render({ name: 'history-detail', callId: 9 });
    await view.settle();
    const heading = () => view.container.querySelector('h1')?.textContent;
    expect(heading()).toBe('Interview 2'); // its number in the project, not the call's id
    expect(view.text()).toContain('Mar 1, 2026 · 1 min 31 s');

    await view.click('Rename interview');
    const input = view.container.querySelector<HTMLInputElement>('input[aria-label="Interview name"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, '  Ana, finance lead ');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await view.click('Save');
    await view.settle();
    expect(app.argsOf('RenameCall')).toEqual([[9, 'Ana, finance lead']]);
    expect(heading()).toBe('Ana, finance lead');
  });

  it('shows where the interview went off the record, between the lines around it', async () => {
    fakeApp({
      ...connected,
      GetCall: () => call({ transcript: '[00:03] Interviewer: Hi\n[01:05] Respondent: Monthly.\n[02:10] Interviewer: Thanks' }),
      ListCallPauses: () => [
        { id: 1, offsetMs: 66000, pausedAt: '2026-03-01T10:01:06.000Z', resumedAt: '2026-03-01T10:03:11.000Z' },
        { id: 2, offsetMs: 131000, pausedAt: '2026-03-01T10:05:00.000Z' },
      ],
    });
    const view = await render({ name: 'history-detail', callId: 9 });
    await view.settle();
    const rows = [...view.container.querySelectorAll('.transcript-line, [data-testid="transcript-pause"]')].map((r) =>
      r.getAttribute('data-testid') === 'transcript-pause' ? r.textContent : r.querySelector('.time')?.textContent,
    );
    expect(rows).toEqual(['00:03', '01:05', 'Off the record for 2 min 5 s', '02:10', 'Off the record until the end']);
  });

  it('splits stored lines, edits speaker roles and saves the audio', async () => {
    const app = fakeApp({
      ...connected,
      GetCall: () => call({ transcript: '[00:03] Interviewer: Hi\nA loose line' }),
      ListCallSpeakers: () => [
        { speakerId: 'A', role: 'unknown', sampleText: 'Hi', batchCount: 3, avgConfidence: 0.9 },
        { speakerId: 'B', role: 'unknown', sampleText: 'Hello', batchCount: 4, avgConfidence: 0.8 },
      ],
      UpdateCallSpeakerRoles: () => null,
      ExportCallAudio: () => '/home/u/Downloads/call_9.ogg',
    });
    const view = await render({ name: 'history-detail', callId: 9 });
    await view.settle();
    const rows = [...view.container.querySelectorAll('.transcript-line')];
    expect(rows.map((r) => [...r.children].map((c) => c.textContent))).toEqual([['00:03', 'Interviewer', 'Hi', ''], []]);
    expect(rows[1].textContent).toBe('A loose line');

    await view.click('Edit speaker roles');
    await view.settle();
    await view.click('Save roles');
    await view.settle();
    expect(app.argsOf('UpdateCallSpeakerRoles')).toEqual([[9, 'A', 'B']]);
    expect(app.tracked('speaker.roles_updated')).toEqual([{ call_id: 9, respondent_speaker_id: 'A', interviewer_speaker_id: 'B', ok: true }]);

    await view.click('Save audio');
    await view.settle();
    expect(view.text()).toContain('Saved to /home/u/Downloads/call_9.ogg');
    expect(app.tracked('audio.export')).toEqual([{ call_id: 9, ok: true }]);
  });

  it('offers the speaker who answers as the respondent, each by its transcript letter with a sample cut on a word', async () => {
    const said = (n: number, speakerId: string, text: string) => ({ id: `b_${n}`, speakerId, text, offsetMs: n * 1000, timestamp: '', speaker: 'Speaker' });
    const app = fakeApp({
      ...connected,
      GetCall: () => call({ transcript: '' }),
      GetCallTranscript: () => [
        said(1, 'spk_2', 'How do you plan your week?'),
        said(2, 'spk_1', 'Mostly in a spreadsheet that the whole team shares and edits on Mondays'),
        said(3, 'spk_2', 'Why?'),
        said(4, 'spk_2', 'Who edits it?'),
      ],
      // More lines from the interviewer, as short questions make.
      ListCallSpeakers: () => [
        { speakerId: 'spk_2', role: 'unknown', sampleText: 'How do you plan your week?', batchCount: 3, avgConfidence: 0.9 },
        { speakerId: 'spk_1', role: 'unknown', sampleText: 'Mostly in a spreadsheet that the whole team shares and edits on Mondays', batchCount: 1, avgConfidence: 0.9 },
      ],
      UpdateCallSpeakerRoles: () => null,
    });
    const view = await render({ name: 'history-detail', callId: 9 });
    await view.settle();
    await view.click('Edit speaker roles');
    await view.settle();
    const picked = [...document.querySelectorAll('select')].map((s) => s.selectedOptions[0]?.textContent);
    expect(picked).toEqual([
      'Speaker B — “Mostly in a spreadsheet that the whole team shares and edits…”',
      'Speaker A — “How do you plan your week?”',
    ]);
    await view.click('Save roles');
    await view.settle();
    expect(app.argsOf('UpdateCallSpeakerRoles')).toEqual([[9, 'spk_1', 'spk_2']]);
  });

  it('shows each service speaker with the letter and colour it had live, and its role once known', async () => {
    let respondent = '';
    const label = (id: string) => (!respondent ? 'Speaker' : id === respondent ? 'Respondent' : 'Interviewer');
    const lines = () =>
      [
        ['b_1', 'B', 'Thanks for joining', 1000],
        ['b_2', 'A', 'Happy to help', 3000],
        ['b_3', 'B', 'How do you plan?', 65000],
      ].map(([id, speakerId, text, offsetMs]) => ({ id, speakerId, text, offsetMs, timestamp: '', speaker: label(speakerId as string) }));
    fakeApp({
      ...connected,
      GetCall: () => call({ transcript: lines().map((l) => `[00:00] ${l.speaker}: ${l.text}`).join('\n') }),
      GetCallTranscript: lines,
      ListCallSpeakers: () => [],
    });
    const shown = () =>
      [...view.container.querySelectorAll('.transcript-line')].map((r) => [r.className.match(/speaker-\d/)?.[0], r.querySelector('.time')?.textContent, r.querySelector('.speaker')?.textContent]);
    let view = await render({ name: 'history-detail', callId: 9 });
    await view.settle();
    expect(shown()).toEqual([
      ['speaker-0', '00:01', 'Speaker A'],
      ['speaker-1', '00:03', 'Speaker B'],
      ['speaker-0', '01:05', 'Speaker A'],
    ]);

    respondent = 'A';
    view = await render({ name: 'history-detail', callId: 9 });
    await view.settle();
    expect(shown().map(([slot, , speaker]) => [slot, speaker])).toEqual([
      ['speaker-0', 'Interviewer'],
      ['speaker-1', 'Respondent'],
      ['speaker-0', 'Interviewer'],
    ]);
  });

  it('opens at a moment, copies a line as a quote and saves the transcript as subtitles', async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    Object.defineProperty(window, 'isSecureContext', { value: true, configurable: true });
    const app = fakeApp({
      ...connected,
      GetCall: () => call({ transcript: '[00:03] Interviewer: Hi\n[01:05] Respondent: Monthly, by card.\n[02:10] Interviewer: Thanks' }),
      ListCallSpeakers: () => [],
      ExportCallTranscript: () => '/home/u/Downloads/transcript-9.srt',
    });
    // Current Chromium answers scrollIntoView with a promise, as the page scrolls to the line.
    const scroll = vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(() => Promise.resolve() as unknown as void);
    const view = await render({ name: 'history-detail', callId: 9, atMs: 65400 });
    await view.settle();
    const focused = view.container.querySelector('.transcript-line.focused');
    expect(focused?.textContent).toContain('Monthly, by card.');
    expect(scroll).toHaveBeenCalled();

    await act(async () => focused!.querySelector<HTMLButtonElement>('button[aria-label="Copy quote"]')!.click());
    await view.settle();
    expect(writeText).toHaveBeenCalledWith('\u201cMonthly, by card.\u201d — Respondent, Ana Lima, 01:05');
    expect(view.text()).toContain('Quote copied.');

    await act(async () => view.button('Save transcript')!.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0 })));
    await view.settle();
    const item = [...document.querySelectorAll('[role="menuitem"]')].find((m) => m.textContent === 'Subtitles (.srt)');
    await act(async () => (item as HTMLElement).click());
    await view.settle();
    expect(app.argsOf('ExportCallTranscript')).toEqual([[9, 'srt']]);
    expect(view.text()).toContain('Saved to /home/u/Downloads/transcript-9.srt');
    scroll.mockRestore();
  });

  it('plays the recording from a line, at the chosen speed, stepping with the arrow keys', async () => {
    fakeApp({
      ...connected,
      GetCall: () => call({ transcript: '[00:03] Interviewer: Hi\n[01:05] Respondent: Monthly, by card.' }),
      ListCallSpeakers: () => [],
      ListCallMarks: () => [{ id: 1, callId: 9, offsetMs: 30000, note: 'pricing', createdAt: '' }],
    });
    const view = await render({ name: 'history-detail', callId: 9 });
    await view.settle();
    const audio = view.container.querySelector('audio')!;
    expect(audio.getAttribute('src')).toBe('http://127.0.0.1:1/media/calls/9/audio?token=t');

    await view.click('Play from 01:05');
    expect(audio.currentTime).toBe(65);
    await view.click('1.5×');
    expect(audio.playbackRate).toBe(1.5);
    await act(async () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' })));
    expect(audio.currentTime).toBe(60);

    await act(async () => audio.dispatchEvent(new Event('timeupdate')));
    expect(view.container.querySelector('.transcript-line.focused')?.textContent).toContain('Hi');

    // Once the recording's length is known, its marks sit on the strip and play from their moment.
    Object.defineProperty(audio, 'duration', { configurable: true, value: 120 });
    await act(async () => audio.dispatchEvent(new Event('loadedmetadata')));
    const mark = view.container.querySelector<HTMLButtonElement>('.player-mark')!;
    expect(mark.getAttribute('aria-label')).toBe('Play the mark at 00:30: pricing');
    expect(mark.style.left).toBe('25%');
    await act(async () => mark.click());
    expect(audio.currentTime).toBe(30);
  });

  it('shows the starred quotes and the hypotheses the worker kept for the interview', async () => {
    const quote = (id: number, hypothesisId: number, text: string, saved: boolean, createdAt: string) =>
      ({ id, hypothesisId, probeId: null, batchId: 'b1', quote: text, delta: 0.2, reasoning: '', scoreBefore: 0, scoreAfter: 0.2, saved, createdAt });
    const app = fakeApp({
      ...connected,
      GetCall: () => call({ transcript: '[00:03] Respondent: Hi' }),
      ListCallSpeakers: () => [],
      ListCallMarks: () => [],
      GetCallNotes: () => '',
      ListHypothesesForCall: () => [
        { id: 3, callId: 9, text: 'Planning lives in spreadsheets', priority: 5, score: 0.6, status: 'confirmed', evidenceCount: 2 },
        { id: 4, callId: 9, text: 'Price decides', priority: 5, score: -0.2, status: 'open', evidenceCount: 1 },
        { id: 5, callId: 9, text: 'Dropped idea', priority: 5, score: 0, status: 'archived', evidenceCount: 0 },
      ],
      ListEvidenceForHypothesis: (id: number) =>
        ({
          3: [quote(31, 3, 'I keep a sheet per week', true, '2026-03-01 10:20:00'), quote(32, 3, 'Not starred', false, '2026-03-01 10:21:00')],
          4: [quote(41, 4, 'We never compare prices', true, '2026-03-01 10:05:00')],
        })[id] ?? [],
    });
    const view = await render({ name: 'history-detail', callId: 9 });
    await view.settle();
    const findings = view.container.querySelector('[data-testid="call-findings"]')!;
    expect([...findings.querySelectorAll('[data-testid="starred-quotes"] li')].map((l) => l.textContent)).toEqual([
      'We never compare prices · Price decides',
      'I keep a sheet per week · Planning lives in spreadsheets',
    ]);
    expect([...findings.querySelectorAll('[data-testid="call-hypotheses"] li')].map((l) => l.textContent)).toEqual([
      'Planning lives in spreadsheetsConfirmedStrong support',
      'Price decidesSome evidence against',
    ]);
    expect(app.argsOf('ListEvidenceForHypothesis')).toEqual([[3], [4]]);
  });
});
