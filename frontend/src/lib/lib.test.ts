import { describe, expect, it } from 'vitest';
import { callAudioLabel, looksLikeHeadset } from './audio';
import { interviewSeconds, interviewTitle } from './calls';
import { goalProgress, parseGoal } from './goal';
import { guideFromDraft, guideTotalMinutes, parseGuide, timerTone, type GuideDraft } from './guide';
import { rungWords } from './liveHelp';
import { markRows } from './marks';
import { bulkSyncMessage, emptyListText, projectBadge, syncBadge, visibleProjects, type ResearchBatchSummary } from './projects';
import { respondentName } from './profile';
import { autoTuneChanges, chooseLanguage, chooseModel, displayModel, emptySettings } from './speech';
import { countEndedSession } from './storage';
import { formatClock, formatDuration, parseStoreTime, timeBudget } from './time';
import {
  addLiveLine,
  clipAtWord,
  guessRoles,
  liveLineLimit,
  liveLineTime,
  speakerLooks,
  splitTranscriptLine,
  withSpeakers,
  type LiveLine,
} from './transcript';

describe('time budget of a project', () => {
  it.each([
    [[], '10h 0m left of 10h 0m', 'ok'],
    [[45 * 60], '9h 15m left of 10h 0m', 'ok'],
    [[8 * 3600, 59 * 60 + 59], '1h 1m left of 10h 0m', 'ok'], // the 59 s do not make a minute
    [[9 * 3600 + 1 * 60], '59m left of 10h 0m', 'warning'],
    [[9 * 3600 + 40 * 60], '20m left of 10h 0m', 'warning'],
    [[9 * 3600 + 41 * 60], '19m left of 10h 0m', 'critical'],
    [[11 * 3600], '0m left of 10h 0m', 'critical'],
  ])('durations %j leave %s (%s)', (durations, text, tone) => {
    expect(timeBudget(durations)).toMatchObject({ text, tone });
  });
});

describe('how an interview is named and how long it lasted', () => {
  const base = { id: 41, name: '', profileJson: '{}', startedAt: '2026-03-01T10:00:00Z', endedAt: '2026-03-01T10:01:57Z' };
  it.each([
    [{ number: 3 }, 'Interview 3'],
    [{}, 'Interview 41'],
    [{ profileJson: '{"full_name":"Ana Lima"}', number: 3 }, 'Ana Lima'],
    [{ name: 'Finance lead', profileJson: '{"full_name":"Ana Lima"}', number: 3 }, 'Finance lead'],
  ])('%j is titled %s', (extra, title) => {
    expect(interviewTitle({ ...base, ...extra })).toBe(title);
  });
  it.each([
    [{ recordedMs: 91400 }, 91.4],
    [{}, 117], // an interview whose recorded length was never kept: its span
  ])('%j lasted %s s', (extra, seconds) => {
    expect(interviewSeconds({ ...base, ...extra })).toBe(seconds);
  });
});

describe('clock and store times', () => {
  it.each([
    [0, '00:00'],
    [65, '01:05'],
    [3599, '59:59'],
    [3723, '1:02:03'],
  ])('%i s reads %s', (s, text) => expect(formatClock(s)).toBe(text));

  it.each([
    [0, '0 s'],
    [45, '45 s'],
    [120, '2 min'],
    [132, '2 min 12 s'],
    [34 * 60 + 59, '34 min'],
    [3600, '1 h'],
    [3600 + 5 * 60 + 30, '1 h 5 min'],
  ])('an interview of %i s lasted %s', (s, text) => expect(formatDuration(s)).toBe(text));

  it.each([
    ['2026-03-01T10:00:00.000Z', Date.UTC(2026, 2, 1, 10)],
    ['2026-03-01 10:00:00', Date.UTC(2026, 2, 1, 10)],
    ['', undefined],
    ['yesterday', undefined],
  ])('%j parses to %s', (text, ms) => expect(parseStoreTime(text)).toBe(ms));
});

describe('transcript line splitting', () => {
  it.each([
    ['[00:05] Respondent: We mostly use spreadsheets.', { time: '00:05', speaker: 'Respondent', text: 'We mostly use spreadsheets.' }],
    ['[75:03] Speaker: ok: then what?', { time: '75:03', speaker: 'Speaker', text: 'ok: then what?' }],
    ['[01:10] Interviewer:', { time: '01:10', speaker: 'Interviewer', text: '' }],
    ['Notes from the call', { text: 'Notes from the call' }],
    ['[1:2] Speaker: bad time', { text: '[1:2] Speaker: bad time' }],
  ])('%j', (line, want) => expect(splitTranscriptLine(line)).toEqual(want));
});

describe('live transcript lines', () => {
  const line = (id: string | undefined, text: string, timestamp = '00:01'): LiveLine => ({ id, text, timestamp, speaker: 'Speaker' });

  it.each([
    ['a new id is added', [line('utt-1', 'a')], line('utt-2', 'b'), 2],
    ['the same id is not shown twice', [line('utt-1', 'a')], line('utt-1', 'a'), 1],
    ['a line without id repeats by timestamp and text', [line(undefined, 'a')], line(undefined, 'a'), 1],
    ['same text at another time is a new line', [line(undefined, 'a')], line(undefined, 'a', '00:02'), 2],
  ])('%s', (_name, lines, next, count) => {
    expect(addLiveLine(lines, next)).toHaveLength(count);
  });

  it.each([
    [{ offsetMs: 61_999 }, '01:01'],
    [{ offsetMs: 3_723_400 }, '1:02:03'],
    [{ offsetMs: 0 }, '00:00'],
    [{}, '00:01'],
  ])('shows its place in the recording: %j', (extra, want) => {
    expect(liveLineTime({ ...line('b_1', 'a'), ...extra })).toBe(want);
  });

  it('keeps only the last 80 lines', () => {
    let lines: LiveLine[] = [];
    for (let i = 1; i <= 85; i++) lines = addLiveLine(lines, line(`utt-${i}`, `t${i}`));
    expect(lines).toHaveLength(liveLineLimit);
    expect(lines[0].id).toBe('utt-6');
    expect(lines.at(-1)?.id).toBe('utt-85');
  });

  it('keeps each speaker its letter while the lines it first spoke in leave the list', () => {
    const said = (speakerId: string) => ({ ...line(undefined, 'x'), speakerId });
    let order = withSpeakers([], [said('B'), said('A')]);
    // The window moved on: A speaks first in what is shown now, and C joins.
    order = withSpeakers(order, [said('A'), said('C'), said('B')]);
    const look = speakerLooks(order);
    expect(['A', 'B', 'C'].map((id) => look(said(id)))).toEqual([
      { slot: 1, label: 'Speaker B' },
      { slot: 0, label: 'Speaker A' },
      { slot: 2, label: 'Speaker C' },
    ]);
    expect(withSpeakers(order, [said('A')])).toBe(order);
  });
});

describe('speaker roles guessed from what each said', () => {
  const said = (speakerId: string, text: string): LiveLine => ({ speakerId, text, speaker: 'Speaker', timestamp: '' });
  it.each([
    [
      'many short questions do not make the interviewer the respondent',
      [said('A', 'How do you plan?'), said('B', 'Mostly in a spreadsheet that the whole team shares'), said('A', 'Why?'), said('A', 'And then?'), said('B', 'Then I copy it into the tracker by hand')],
      { respondent: 'B', interviewer: 'A' },
    ],
    [
      'three speakers: the one asking most is the interviewer',
      [said('C', 'Hi, sorry I am late'), said('A', 'What slows you down?'), said('B', 'Reviews take days because nobody owns them'), said('A', 'Who should?')],
      { respondent: 'B', interviewer: 'A' },
    ],
    ['lines without a service speaker say nothing', [{ ...said('', 'Hello there') }], { respondent: undefined, interviewer: undefined }],
  ])('%s', (_name, lines, want) => expect(guessRoles(lines)).toEqual(want));

  it.each([
    ['Short enough', 20, 'Short enough'],
    ['We mostly plan in a shared spreadsheet', 20, 'We mostly plan in a…'],
    ['Supercalifragilisticexpialidocious', 10, 'Supercalif…'],
    ['  padded words  ', 12, 'padded words'],
  ])('clips %j at %i on a word', (text, max, want) => expect(clipAtWord(text, max)).toBe(want));
});

describe('headset detection', () => {
  it.each([
    ['Bluetooth Headset (HFP)', true],
    ['WH-1000XM4 Hands-Free AG Audio', true],
    ['Jabra hands free', true],
    ['Гарнитура Sony', true],
    ['Built-in Audio Analog Stereo', false],
    ['Monitor of Null Output', false],
    ['', false],
  ])('%j → %s', (description, want) => expect(looksLikeHeadset(description)).toBe(want));
});

describe('interview goal', () => {
  it.each([
    ['12', 12],
    [' 1 ', 1],
    ['10000', 10000],
    ['0', undefined],
    ['10001', undefined],
    ['2.5', undefined],
    ['-3', undefined],
    ['ten', undefined],
  ])('input %j gives %s', (input, want) => expect(parseGoal(input)).toBe(want));

  it.each([
    [3, 10, '3 / 10', 30, '7 interviews left to reach your goal.'],
    [9, 10, '9 / 10', 90, '1 interview left to reach your goal.'],
    [10, 10, '10 / 10', 100, 'Goal reached. You can keep collecting interviews.'],
    [12, 10, '12 / 10', 100, 'Goal reached. You can keep collecting interviews.'],
  ])('%i of %i', (done, goal, label, percent, message) => {
    expect(goalProgress(done, goal)).toEqual({ label, percent, message });
  });
});

describe('guide editor clean-up', () => {
  const draft: GuideDraft = {
    intro: '  Thanks for joining.  ',
    notesTemplate: ' ',
    blocks: [
      {
        id: 'b1',
        title: ' Warm-up ',
        minutes: '5',
        notes: '',
        questions: [
          { id: 'q1', text: ' Tell me about your role. ', note: '', key: true },
          { id: 'q2', text: '   ', note: 'dropped', key: false },
        ],
      },
      { id: '', title: '   ', minutes: '10', notes: 'untitled, dropped', questions: [] },
      { id: '', title: 'Workflow', minutes: '2.5', notes: ' watch for workarounds ', questions: [{ id: '', text: 'Walk me through it', note: ' probe ', key: false }] },
    ],
  };

  it('drops untitled blocks and empty questions, trims texts and reads minutes', () => {
    expect(guideFromDraft(draft)).toEqual({
      intro: 'Thanks for joining.',
      total_minutes: 0,
      blocks: [
        { id: 'b1', title: 'Warm-up', minutes: 5, questions: [{ id: 'q1', text: 'Tell me about your role.', key: true }] },
        {
          id: 'block-2',
          title: 'Workflow',
          minutes: 0,
          notes: 'watch for workarounds',
          questions: [{ id: 'block-2-q1', text: 'Walk me through it', note: 'probe' }],
        },
      ],
    });
  });

  it.each([
    ['{"intro":"","total_minutes":30,"blocks":[{"id":"a","title":"A","minutes":10,"questions":[]}]}', 30],
    ['{"intro":"","total_minutes":0,"blocks":[{"id":"a","title":"A","minutes":10},{"id":"b","title":"B","minutes":-5}]}', 10],
    ['{"intro":"x","blocks":[{"id":"a","title":"A"}]}', 0],
    ['', 0],
    ['not json', 0],
  ])('total minutes of %s is %i', (text, total) => expect(guideTotalMinutes(parseGuide(text))).toBe(total));

  it.each([
    [0, 10, 'ok'],
    [449, 10, 'ok'],
    [450, 10, 'warning'],
    [600, 10, 'critical'],
    [900, 0, 'ok'],
  ])('timer after %i s of %i min is %s', (elapsed, minutes, tone) => expect(timerTone(elapsed, minutes)).toBe(tone));
});

describe('Home list', () => {
  const now = Date.UTC(2026, 2, 31);
  const p = (id: number, name: string, updatedAt: string): ResearchBatchSummary => ({
    id, name, updatedAt, interviewGoal: 0, hypothesesCount: 0, sessionsCount: 0, activeCallId: null, createdAt: '', syncState: 'unsynced', questionPackVersion: 0,
  });
  const list = [p(1, 'Onboarding study', '2026-03-01T10:00:00.000Z'), p(2, 'Pricing', '2026-03-29T10:00:00.000Z'), p(3, '', 'garbled')];

  it.each([
    ['', 'any', [2, 1, 3]],
    ['', '7d', [2, 3]],
    ['', '30d', [2, 1, 3]],
    ['PRIC', 'any', [2]],
    ['untitled', 'any', [3]],
    ['zzz', 'any', []],
  ] as const)('search %j, period %s', (search, period, ids) => {
    expect(visibleProjects(list, search, period, now).map((x) => x.id)).toEqual(ids);
  });

  it.each([
    [0, '', 'any', 'No projects yet. Start one above to begin your research.'],
    [3, 'x', '7d', 'No projects match that search.'],
    [3, '', '7d', 'No projects were updated in this period.'],
  ] as const)('empty list with %i projects, %j, %s', (all, search, period, text) => {
    expect(emptyListText(all, search, period)).toBe(text);
  });

  it.each([
    [{ syncState: 'synced' }, 'ok', undefined],
    [{ syncState: 'synced' }, 'stale', 'Stale'],
    [{ syncState: 'unsynced' }, 'ok', 'Unsynced'],
    [{ syncState: 'error' }, 'ok', 'Error'],
    [{ syncState: 'synced', deletedAt: '2026-03-01' }, 'ok', 'Trash'],
  ])('badge of %j while the pull is %s', (item, pull, badge) => expect(syncBadge(item, pull)).toBe(badge));

  it.each([
    ['a synced project of synced interviews', { syncState: 'synced' }, [{ syncState: 'synced' }], undefined],
    ['a synced project over an unsynced interview', { syncState: 'synced' }, [{ syncState: 'synced' }, { syncState: 'unsynced' }], 'Unsynced'],
    ['a synced project over a failed interview', { syncState: 'synced' }, [{ syncState: 'unsynced' }, { syncState: 'error' }], 'Error'],
    ['a synced project whose summary counts unsynced interviews', { syncState: 'synced', unsyncedInterviews: 2 }, undefined, 'Unsynced'],
    ['a synced project with an interview that lives in Core', { syncState: 'synced' }, [{ syncState: 'unsynced', remoteOnly: true }], undefined],
    ['a project in the trash', { syncState: 'synced', deletedAt: '2026-03-01' }, [{ syncState: 'unsynced' }], 'Trash'],
  ] as const)('%s shows %s', (_name, project, calls, badge) => expect(projectBadge(project, calls ? [...calls] : undefined, 'ok')).toBe(badge));

  it.each([
    [{ uploaded: 1, failed: 0 }, 'Synced 1 item.'],
    [{ uploaded: 3, failed: 0 }, 'Synced 3 items.'],
    [{ uploaded: 0 }, 'Synced 0 items.'],
    [{ uploaded: 2, failed: 1, lastError: 'velmora: HTTP 502: bad gateway' }, 'velmora: HTTP 502: bad gateway'],
    [{ uploaded: 0, failed: 2 }, 'Some items could not sync. Local recordings were kept.'],
  ])('bulk sync %j says %s', (result, text) => expect(bulkSyncMessage(result)).toBe(text));
});

describe('language and model', () => {
  it('Russian switches to the pro model; another model then switches back to English', () => {
    const ru = chooseLanguage({ ...emptySettings }, 'ru');
    expect(ru.settings.sttModel).toBe('universal-3-6-pro');
    const back = chooseModel(ru.settings, ru.language, 'universal-streaming-multilingual');
    expect(back).toMatchObject({ language: 'en', settings: { sttModel: 'universal-streaming-multilingual' } });
    expect(chooseModel(ru.settings, 'de', 'universal-streaming-multilingual').language).toBe('de');
  });

  it.each([
    ['u3-rt-pro', 'universal-3-6-pro'],
    ['universal-3-6-pro', 'universal-3-6-pro'],
    ['universal-streaming-multilingual', 'universal-streaming-multilingual'],
    ['', 'universal-streaming-multilingual'],
  ])('model %j shows as %s', (stored, shown) => expect(displayModel(stored)).toBe(shown));

  it('auto-tune card lists each changed value with its signed change', () => {
    const base = { sttModel: 'm', maxSpeakers: 2, eotConfidence: 0.55, minTurnSilenceMs: 450, maxTurnSilenceMs: 1500 };
    expect(autoTuneChanges({ baseline: base, current: { ...base, minTurnSilenceMs: 600, eotConfidence: 0.5 } })).toEqual([
      { label: 'End-of-turn confidence', text: '0.55 → 0.5 (-0.05)' },
      { label: 'Minimum silence', text: '450 ms → 600 ms (+150 ms)' },
    ]);
    expect(autoTuneChanges(undefined)).toEqual([]);
  });
});

describe('respondent and feedback', () => {
  it.each([
    ['{"full_name":"Ana Lima","name":"x"}', 'Ana Lima'],
    ['{"name":"Ana","surname":"Lima"}', 'Ana Lima'],
    ['{"name":"Ana"}', 'Ana'],
    ['{}', ''],
  ])('profile %s names %j', (json, name) => expect(respondentName(JSON.parse(json))).toBe(name));

  it('asks for feedback on every third ended session', () => {
    const store = new Map<string, string>();
    const kv = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    expect([1, 2, 3, 4, 5, 6].map(() => countEndedSession(kv))).toEqual([false, false, true, false, false, true]);
  });
});

describe('mark chips on the seek bar', () => {
  // A 10-minute recording on a 600 px bar: 1 px a second; chips 56 px wide.
  it.each([
    ['far apart share the first row', [60000, 300000], [0, 0]],
    ['one second apart take rows of their own', [60000, 61000, 62000], [0, 1, 2]],
    ['a row is reused once clear', [60000, 61000, 120000], [0, 1, 0]],
    ['order of the list does not matter', [61000, 60000], [1, 0]],
    ['past the end sits at the end', [900000, 599000], [1, 0]],
  ])('%s', (_name, offsets, rows) => expect(markRows(offsets, 600000, 600, 56)).toEqual(rows));
});

describe('words a researcher reads', () => {
  it.each([
    [{ name: 'alsa_output.pci.monitor', description: 'Monitor of Built-in Audio Analog Stereo' }, 'Sound playing on Built-in Audio Analog Stereo'],
    [{ name: 'null.monitor', description: '' }, 'null.monitor'],
    [{ name: 'x.monitor', description: 'System audio (default output)' }, 'System audio (default output)'],
  ])('call audio %j reads %j', (source, label) => expect(callAudioLabel({ ...source, isMonitor: true })).toBe(label));

  it.each([
    ['open', 0, 'Opening the topic (question 1 of 3 on this idea)'],
    ['confirm', 2, 'Checking it holds (question 3 of 3 on this idea)'],
    ['', 0, ''],
    ['unknown', 1, ''],
  ])('a follow-up on step %j (%i) reads %j', (label, index, words) => expect(rungWords(label, index, 3)).toBe(words));
});
