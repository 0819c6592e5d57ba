// A researcher's whole day through browser mode, on real components: the guide of a
// cloud project, the audio settings, the check, a live interview whose speech comes
// from espeak-ng through the private PulseAudio daemon and the dev cloud's
// speech-to-text proxy, the upload, a quick recording, and the diagnostics archive.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { expectAccessible, expectInView } from './a11y.mjs';
import { artifactsDir, researchWorker, rpc as callOp, startServer, startStack } from './support.mjs';

// What the dev cloud "hears", one line per detected turn.
const script = [
  'A: Thanks for joining us today.',
  'B: Happy to help with the study.',
  'A: How do you plan your week?',
  'B: I start with a list of client calls.',
  'A: What gets in the way?',
  'B: Meetings that move around.',
  'A: Which calls come first?',
  'B: The ones with new clients.',
  'A: And after that?',
  'B: Paperwork, mostly.',
  'A: How long does it take?',
  'B: About an hour a day.',
].join('\n');
const spoken = (n) => script.split('\n')[n].slice(3);

describe("a researcher's day in browser mode", { timeout: 300000 }, () => {
  let stack;
  let cloud;
  let pulse;
  let page;
  // Every screen the walk shows is kept as a picture and checked with axe-core.
  const shot = async (name) => {
    await page.screenshot({ path: join(artifactsDir, `day-${name}.png`) });
    await expectAccessible(page, name);
  };
  const screen = (name) => page.locator(`[data-screen="${name}"]`);
  const go = (label) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: label }).click();
  const downloads = () => join(stack.server.home, 'Downloads');
  const rpc = (op, ...args) => callOp(stack, op, ...args);
  const notesTyped = 'Pains: meetings that move around\nWorkarounds: a list of client calls';
  const markNote = 'Meetings move around';
  const hypothesis = 'Weekly plans start from client calls';
  let starredQuote;
  // A row in sync says nothing about it: no badge, no sync button (once a poll has caught up).
  const syncedQuietly = async (row) => {
    await row.first().waitFor();
    await row.getByTestId('sync-badge').waitFor({ state: 'detached', timeout: 10000 });
    assert.equal(await row.getByRole('button', { name: 'Sync interview' }).count(), 0);
  };

  before(async () => {
    stack = await startStack({ cloudArgs: ['--auto-approve'] });
    ({ cloud, pulse, page } = stack);
    await cloud.admin('stt/config', { body: { script } });
    await page.getByRole('button', { name: 'Connect Velmora Live' }).click();
    await screen('menu').waitFor({ timeout: 20000 });
  });

  after(() => stack?.stop());

  it('writes the interview guide of a cloud project and finds it saved after a reload', async () => {
    await page.getByRole('button', { name: 'Start project' }).click();
    await screen('batch-detail').waitFor();
    const name = page.getByLabel('Project name');
    await name.fill('Planning habits');
    await name.press('Enter');

    const guide = page.getByTestId('guide-panel');
    await guide.getByRole('button', { name: 'Write guide' }).click({ timeout: 20000 });
    await guide.getByLabel('Introduction').fill('Thank them and ask for consent to record.');
    await guide.getByLabel('Block 1 title').fill('Warm-up');
    await guide.getByLabel('Block 1 minutes').fill('5');
    await guide.getByLabel('Block 1 question 1').fill('What is your role?');
    await guide.getByRole('button', { name: 'Add block' }).click();
    await guide.getByLabel('Block 2 title').fill('Planning');
    await guide.getByLabel('Block 2 minutes').fill('10');
    await guide.getByLabel('Block 2 question 1').fill('How do you plan your week?');
    await guide.getByRole('button', { name: 'Add question' }).nth(1).click();
    await guide.getByLabel('Block 2 question 2').fill('What gets in the way?');
    await guide.getByLabel('Notes template').fill('Pains:\nWorkarounds:');
    await shot('guide-editor');
    await guide.getByRole('button', { name: 'Save guide' }).click();
    await guide.getByTestId('guide-editor').waitFor({ state: 'detached' });

    await page.reload();
    await screen('menu').waitFor({ timeout: 20000 });
    await page.getByRole('button', { name: 'Planning habits' }).first().click();
    await screen('batch-detail').waitFor();
    const view = guide.getByTestId('guide-view');
    await view.waitFor();
    const shown = await view.innerText();
    for (const text of ['15 min in total', 'Warm-up · 5 min', 'Planning · 10 min', 'How do you plan your week?', 'What gets in the way?', 'Workarounds:']) {
      assert.ok(shown.includes(text), `the saved guide shows ${text}: ${shown}`);
    }
    assert.equal(await name.inputValue(), 'Planning habits');
    await shot('guide-saved');
  });

  it('chooses the audio sources in settings, saves them and finds them after a reload', async () => {
    await go('Settings');
    await screen('settings').waitFor();
    const callAudio = page.getByLabel('Call audio');
    const mic = page.getByLabel('Your microphone (optional)');
    // A first run records the system's default microphone, not the call audio alone.
    assert.equal(await mic.inputValue(), '@DEFAULT_SOURCE@');
    await callAudio.selectOption({ label: 'Sound playing on Velmora_null_output' });
    await mic.selectOption({ label: 'Off (system only)' });
    await page.getByRole('button', { name: 'Save settings' }).click();
    await page.getByTestId('settings-saved').filter({ hasText: 'Settings saved successfully.' }).waitFor();
    await page.reload();
    await screen('menu').waitFor({ timeout: 20000 });
    await go('Settings');
    await page.getByTestId('check-panel').waitFor();
    assert.equal(await callAudio.inputValue(), 'velmora_null.monitor');
    assert.equal(await mic.inputValue(), '');
    await shot('settings-saved');
  });

  it('checks the audio: the test shows committed lines, the sample has a duration and plays', async () => {
    const check = page.getByTestId('check-panel');
    await check.getByRole('button', { name: 'Start check' }).click();
    await check.locator('[data-testid="check-status"][data-status="Streaming"]').waitFor({ timeout: 20000 });
    // The system level meter moves while the respondent speaks.
    const levelMoved = page.waitForFunction(
      () => Number(document.querySelector('[data-testid="level-system"]')?.getAttribute('aria-valuenow')) > 0,
      null,
      { timeout: 20000 },
    );
    await pulse.play('Thanks for joining us today.');
    await levelMoved;
    await check.getByTestId('check-transcript').getByText('Thanks for joining us today.').waitFor({ timeout: 20000 });
    // Once the speech has ended the levels are back at nothing, and the check still
    // says what it heard rather than asking for input beside the line it wrote.
    await page.waitForFunction(() => document.querySelector('[data-testid="level-system"]')?.getAttribute('aria-valuenow') === '0', null, {
      timeout: 20000,
    });
    assert.equal(await check.getByTestId('hearing-system').innerText(), 'Hearing call audio ✓');
    assert.equal(await check.getByTestId('hearing-mic').innerText(), 'Microphone off');
    assert.equal(await check.getByText('No input yet').count(), 0);
    await shot('check-lines');
    await check.getByRole('button', { name: 'Stop check' }).click();
    const sample = check.getByTestId('check-sample');
    await sample.waitFor({ timeout: 10000 });
    assert.match(await sample.innerText(), /Recorded sample · \d+\.\d s/);
    await sample.getByRole('button', { name: 'Play sample' }).click();
    await sample.getByRole('button', { name: 'Stop' }).click({ timeout: 5000 });
    await sample.getByRole('button', { name: 'Play sample' }).waitFor({ timeout: 5000 });
    await shot('check-sample');
  });

  it('keeps the main action in view in an 800x600 window: Start project, Start interview on the project and on its preparation', async () => {
    await page.setViewportSize({ width: 800, height: 600 });
    try {
      await go('Home');
      await expectInView(page, page.getByRole('button', { name: 'Start project' }), 'Start project on Home');
      await page.getByRole('button', { name: 'Planning habits' }).first().click();
      await screen('batch-detail').waitFor();
      const startOnProject = page.getByTestId('project-footer').getByRole('button', { name: 'Start interview' });
      await expectInView(page, startOnProject, 'Start interview on the project');
      await shot('small-project');
      await startOnProject.click();
      await screen('call-setup').waitFor();
      await page.getByTestId('call-length').getByText('15 min').waitFor();
      const start = page.getByTestId('start-button');
      assert.equal((await start.innerText()).trim(), 'Start interview');
      await expectInView(page, start, 'Start interview on the preparation');
      await shot('small-prepare');
    } finally {
      await page.setViewportSize({ width: 1120, height: 760 });
    }
  });

  it('interviews live: streaming, spoken turns become lines, the guide moves, live settings apply, the end saves transcript and audio', async () => {
    await go('Home');
    await page.getByRole('button', { name: 'Planning habits' }).first().click();
    await page.getByTestId('project-footer').getByRole('button', { name: 'Start interview' }).click();
    await screen('call-setup').waitFor();
    await page.getByTestId('call-length').getByText('15 min').waitFor();
    await page.getByTestId('start-button').filter({ hasText: 'Start interview' }).click();
    await screen('session').waitFor();
    await page.getByTestId('stt-status').filter({ hasText: 'Streaming' }).waitFor({ timeout: 20000 });

    const live = page.getByTestId('live-transcript');
    for (const line of ['Thanks for joining us today.', 'Happy to help with the study.']) {
      await pulse.play(line);
      await live.getByText(line).waitFor({ timeout: 20000 });
    }
    // The microphone is off in the settings, so loud call audio is no reason to warn about it.
    assert.equal(await page.getByText('Microphone is quiet — check your mic source in Settings').count(), 0);
    await shot('live-lines');

    // The two service speakers look different at once, each with a letter of its own.
    const lineOf = (text) => live.getByTestId('live-line').filter({ hasText: text });
    const looks = (text) => lineOf(text).locator('.speaker').evaluate((el) => [el.textContent, getComputedStyle(el).color]);
    const [first, second] = [await looks(spoken(0)), await looks(spoken(1))];
    assert.deepEqual([first[0], second[0]], ['Speaker A', 'Speaker B']);
    assert.notEqual(first[1], second[1]);

    // The service ends the stream and refuses the first reconnect: the transcript pauses
    // with a notice while the recording goes on, and the next ready clears it.
    await cloud.admin('stt/refuse', { body: { times: 1 } });
    await cloud.admin('stt/terminate');
    const paused = page.getByTestId('notice-stt');
    await paused.filter({ hasText: 'Transcript paused. Recording continues.' }).waitFor({ timeout: 10000 });
    await shot('live-paused');
    await paused.waitFor({ state: 'detached', timeout: 20000 });
    await page.getByTestId('stt-status').filter({ hasText: 'Streaming' }).waitFor({ timeout: 20000 });

    const tracker = page.getByTestId('guide-tracker');
    await tracker.getByTestId('guide-intro').filter({ hasText: 'Thank them and ask for consent to record.' }).waitFor();
    await tracker.getByTestId('timer-interview').waitFor();
    const current = tracker.locator('[aria-current="step"]');
    for (const [key, question] of [
      ['ArrowRight', 'What is your role?'],
      ['ArrowRight', 'How do you plan your week?'],
      ['ArrowRight', 'What gets in the way?'],
      ['ArrowLeft', 'How do you plan your week?'],
    ]) {
      await page.keyboard.press(key);
      await current.filter({ hasText: question }).waitFor({ timeout: 5000 });
    }
    await tracker.getByTestId('guide-position').filter({ hasText: 'Block 2 of 2 · last block' }).waitFor();

    // A new interview opens with warm-up questions suggested beside the guide; skipping
    // one brings the next.
    const suggestion = page.getByTestId('live-suggestion');
    const suggested = suggestion.locator('.suggested-question');
    const firstCard = await suggested.textContent({ timeout: 5000 });
    await suggestion.getByRole('button', { name: 'Skip', exact: true }).click();
    await suggested.filter({ hasNotText: firstCard }).waitFor({ timeout: 5000 });
    await shot('live-guide');

    // Words show while the line is still being spoken.
    const speaking = pulse.play(spoken(2));
    await live.getByTestId('live-partial').filter({ hasText: /^how do/i }).waitFor({ timeout: 20000 });
    await speaking;
    await lineOf(spoken(2)).waitFor({ timeout: 20000 });

    // In a smaller window the transcript fills up; a user who scrolled up to re-read
    // stays there while lines arrive, told how many wait below.
    await page.setViewportSize({ width: 1120, height: 440 });
    const atEnd = () => live.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 32);
    let next = 3;
    while (!(await live.evaluate((el) => el.scrollHeight > el.clientHeight + 30))) {
      assert.ok(next < 11, 'the transcript never filled its box');
      await pulse.play(spoken(next));
      await lineOf(spoken(next++)).waitFor({ timeout: 20000 });
    }
    assert.ok(await atEnd(), 'the transcript follows the newest line');
    await live.hover();
    await page.mouse.wheel(0, -2000);
    await page.waitForFunction(() => document.querySelector('[data-testid="live-transcript"]').scrollTop === 0);
    await pulse.play(spoken(next));
    await lineOf(spoken(next)).waitFor({ state: 'attached', timeout: 20000 });
    const jump = page.getByRole('button', { name: 'Jump to latest (1 new)' });
    await jump.waitFor({ timeout: 5000 });
    assert.equal(await live.evaluate((el) => el.scrollTop), 0);
    await shot('live-scrolled-up');
    await jump.click();
    await jump.waitFor({ state: 'detached' });
    assert.ok(await atEnd(), 'Jump to latest shows the newest line');
    await page.setViewportSize({ width: 1120, height: 760 });

    // The user says which speaker is the respondent: the labels become the roles.
    const pick = page.getByTestId('respondent-pick');
    await pick.getByRole('button', { name: 'Speaker B is the respondent' }).click();
    await lineOf(spoken(1)).locator('.speaker').filter({ hasText: 'Respondent' }).waitFor({ timeout: 10000 });
    assert.equal(await lineOf(spoken(0)).locator('.speaker').textContent(), 'Interviewer');
    await pick.waitFor({ state: 'detached' });
    await shot('live-roles');
    await page.setViewportSize({ width: 800, height: 600 });
    try {
      await shot('small-live');
    } finally {
      await page.setViewportSize({ width: 1120, height: 760 });
    }

    // Once the research worker has written a hypothesis, its evidence and a question to
    // test it, the question follows the warm-up and the quote can be starred.
    const [help] = researchWorker(stack.server.home, [{ op: 'live_help', hypothesis, question: 'Which client calls come first in your week?' }]);
    await suggestion.getByRole('button', { name: 'Skip warm-up' }).click();
    await suggested.filter({ hasText: 'Which client calls come first in your week?' }).waitFor({ timeout: 10000 });
    await suggestion.getByRole('heading', { name: hypothesis }).waitFor();
    const tested = page.getByTestId('live-hypotheses').getByTestId('live-hypothesis').filter({ hasText: hypothesis });
    await tested.getByText(help.quote).waitFor({ timeout: 10000 });
    await tested.getByRole('button', { name: 'Star quote' }).click();
    await tested.getByRole('button', { name: 'Star quote', pressed: true }).waitFor({ timeout: 10000 });
    starredQuote = help.quote;
    await shot('live-help');
    // Answered already: the question leaves the card.
    await suggestion.getByRole('button', { name: 'Already answered' }).click();
    await suggested.filter({ hasText: 'Which client calls come first in your week?' }).waitFor({ state: 'detached', timeout: 10000 });

    // A moment marked with the M key, another with a note, and the notes typed.
    const notes = page.getByTestId('call-notes');
    const marks = notes.getByTestId('call-mark');
    await page.keyboard.press('m');
    await marks.first().waitFor({ timeout: 5000 });
    await notes.getByLabel('Note for this moment').fill(markNote);
    await notes.getByRole('button', { name: 'Mark moment' }).click();
    await marks.nth(1).waitFor({ timeout: 5000 });
    await notes.locator('textarea').fill(notesTyped);
    await notes.getByText('Your notes · saved').waitFor({ timeout: 5000 });
    await shot('live-marks');

    // Russian is only transcribed by the pro model, so choosing it switches the model along.
    await page.getByRole('button', { name: 'Live settings' }).click();
    const liveSettings = page.getByRole('dialog', { name: 'Live settings' });
    await liveSettings.getByRole('button', { name: 'Russian' }).click();
    assert.equal(await liveSettings.getByLabel('Speech model').inputValue(), 'universal-3-6-pro');
    await liveSettings.getByRole('button', { name: 'Apply' }).click();
    await liveSettings.waitFor({ state: 'detached', timeout: 10000 });
    await page.getByTestId('stt-status').filter({ hasText: 'Streaming' }).waitFor({ timeout: 20000 });

    // Leaving the running interview asks first; staying keeps it as it was.
    await go('Home');
    const leave = page.getByRole('alertdialog').filter({ hasText: 'The file is still being written. Leave and stop the recording?' });
    await leave.getByRole('button', { name: 'Stay' }).click();
    await leave.waitFor({ state: 'detached' });
    await live.getByText('Happy to help with the study.').waitFor();

    await page.getByRole('button', { name: 'End session' }).click();
    const endAsk = page.getByRole('alertdialog', { name: 'End this session?' });
    await endAsk.getByText('Transcript and audio will be saved.', { exact: true }).waitFor();
    await endAsk.getByRole('button', { name: 'Keep interviewing' }).waitFor();
    await shot('live-end-ask');
    await endAsk.getByRole('button', { name: 'End and save' }).click();
    // The saved interview offers its upload at once, in a dialog over the saved screen.
    await page.getByRole('dialog', { name: 'Upload this recording to Core?' }).waitFor({ timeout: 20000 });
    await page.getByRole('heading', { name: 'Interview saved', includeHidden: true }).waitFor();
    const saved = page.getByTestId('saved-session').getByTestId('transcript');
    for (const line of ['Thanks for joining us today.', 'Happy to help with the study.']) await saved.getByText(line).waitFor();
    // The saved transcript names and colours each speaker as the live one did.
    const savedLook = (text) =>
      saved.locator('.transcript-line').filter({ hasText: text }).evaluate((el) => [el.querySelector('.speaker').textContent, getComputedStyle(el.querySelector('.speaker')).color]);
    assert.deepEqual([await savedLook(spoken(0)), await savedLook(spoken(1))], [['Interviewer', first[1]], ['Respondent', second[1]]]);
    // The marks and notes are kept with the interview.
    const savedNotes = page.getByTestId('saved-session').getByTestId('call-notes');
    await savedNotes.getByTestId('call-mark').nth(1).waitFor();
    assert.deepEqual(await savedNotes.getByTestId('call-mark').locator('input').evaluateAll((els) => els.map((e) => e.value)), ['', markNote]);
    assert.equal(await savedNotes.locator('textarea').inputValue(), notesTyped);
    await shot('interview-saved');
  });

  it('uploads the interview to the cloud and keeps a copy of its audio', async () => {
    const offer = page.getByRole('dialog', { name: 'Upload this recording to Core?' });
    await offer.getByLabel('Title (optional)').fill('Planning habits, first call');
    await offer.getByRole('button', { name: 'Upload', exact: true }).click();
    await page.getByText('Uploaded to Core.').waitFor({ timeout: 30000 });
    const progress = page.getByTestId('upload-progress');
    assert.equal(await progress.getByRole('progressbar', { name: 'Upload progress' }).getAttribute('aria-valuenow'), '100');
    assert.match(await progress.innerText(), /Upload: done 100%/);

    await page.getByRole('button', { name: 'Save audio' }).click();
    const savedTo = page.getByText(/^Saved to /);
    await savedTo.waitFor({ timeout: 10000 });
    const path = (await savedTo.textContent()).replace(/^Saved to /, '');
    assert.ok(path.startsWith(downloads() + '/'), path);
    // The cloud got the whole recording: the same bytes as the copy saved here.
    const [upload] = await cloud.admin('uploads', { method: 'GET' });
    const field = (name) => upload.parts.find((p) => p.name === name);
    assert.equal(field('title').value, 'Planning habits, first call');
    assert.equal(field('language').value, 'ru'); // as switched in the live settings
    assert.equal(field('audio').sha256, createHash('sha256').update(readFileSync(path)).digest('hex'));
    assert.equal(readFileSync(path).subarray(0, 4).toString(), 'OggS');
    await shot('interview-uploaded');

    await page.getByRole('button', { name: 'Back to project' }).click();
    const row = page.getByTestId('session-row');
    // An uploaded interview needs nothing more: no badge, no sync button, over the project too.
    await syncedQuietly(row);
    assert.equal(await page.locator('[data-screen="batch-detail"] .screen-head [data-testid="sync-badge"]').count(), 0);
    assert.match(await row.innerText(), /\d{4} · \d+ (s|min)/);
    await row.getByRole('button').first().click();
    await screen('history-detail').waitFor();
    await page.getByTestId('transcript').getByText('Happy to help with the study.').waitFor();
    await page.getByRole('button', { name: 'Save audio' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Sync interview' }).count(), 0);
    await shot('interview-detail');

    // The roles confirmed live come back as the dialog's choice, each speaker by its transcript letter.
    await page.getByRole('button', { name: 'Edit speaker roles' }).click();
    const respondent = page.getByRole('combobox', { name: 'Respondent' });
    await respondent.waitFor();
    assert.match(await respondent.locator('option:checked').innerText(), /^Speaker B — “Happy to help/);
    assert.match(await page.getByRole('combobox', { name: 'Interviewer' }).locator('option:checked').innerText(), /^Speaker A — /);
    await shot('interview-roles');
    await page.keyboard.press('Escape');
    await respondent.waitFor({ state: 'detached' });

    await page.setViewportSize({ width: 800, height: 600 });
    try {
      await shot('small-interview-detail');
    } finally {
      await page.setViewportSize({ width: 1120, height: 760 });
    }

    // A line's time plays the recording from that line.
    const heard = page.getByTestId('transcript').locator('.transcript-line').filter({ hasText: 'Happy to help with the study.' });
    await heard.getByRole('button', { name: /^Play from / }).click();
    await page.waitForFunction(
      () => {
        const audio = document.querySelector('[data-testid="recording-player"] audio');
        return audio && !audio.paused && audio.currentTime > 0.5;
      },
      null,
      { timeout: 15000 },
    );

    // A word said in the interview is found from Home, and the hit opens the interview.
    await go('Home');
    const searchBox = page.getByLabel('Search transcripts');
    // A word typed only in the notes is found, named as the notes.
    await searchBox.fill('workarounds');
    await page.getByTestId('search-hit').filter({ hasText: 'Notes' }).first().waitFor({ timeout: 10000 });
    // A long query is echoed shortened: the page stays as wide as the window.
    await searchBox.fill('zq'.repeat(1000));
    await page.getByTestId('search-empty').waitFor({ timeout: 10000 });
    for (const size of [{ width: 800, height: 600 }, { width: 1280, height: 800 }]) {
      await page.setViewportSize(size);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `no wide page at ${size.width}`);
      await page.screenshot({ path: join(artifactsDir, `day-search-long-query-${size.width}.png`) });
    }
    await expectAccessible(page, 'search-long-query');
    await page.setViewportSize({ width: 1120, height: 760 });
    await searchBox.fill('study');
    const hit = page.getByTestId('search-hit').filter({ hasText: 'Happy to help' }).first();
    await hit.waitFor({ timeout: 10000 });
    await hit.click();
    await screen('history-detail').waitFor();
    await page.getByTestId('transcript').getByText('Happy to help with the study.').waitFor();
  });

  it('records quickly from Home: pause, resume, stop, and the kept recording syncs later from its project', async () => {
    await go('Home');
    await page.getByRole('button', { name: 'Quick recording' }).click();
    const notice = page.getByRole('alertdialog');
    await notice.getByText('This is a simple recording mode. It saves the audio without the project question list.').waitFor();
    await notice.getByRole('button', { name: 'Continue recording' }).click();
    await screen('session').getByRole('heading', { name: 'Recording' }).waitFor({ timeout: 20000 });
    const badge = page.getByTestId('recording-badge');
    await badge.filter({ hasText: 'REC' }).waitFor({ timeout: 10000 });
    await page.getByRole('button', { name: 'Pause' }).click();
    await badge.filter({ hasText: 'Paused' }).waitFor({ timeout: 5000 });
    await shot('quick-paused');
    await page.getByRole('button', { name: 'Resume' }).click();
    await badge.filter({ hasText: 'REC' }).waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: 'End session' }).click();
    const endAsk = page.getByRole('alertdialog', { name: 'End this recording?' });
    await endAsk.getByText('Audio will be saved.', { exact: true }).waitFor();
    await endAsk.getByRole('button', { name: 'End and save' }).click();
    await page.getByRole('dialog', { name: 'Upload this recording to Core?' }).getByRole('button', { name: 'Not now' }).click({ timeout: 20000 });
    await page.getByRole('heading', { name: 'Recording saved' }).waitFor();
    await page.getByRole('button', { name: 'Save audio' }).waitFor();
    // A recording made without transcription never waits for a transcript.
    await page.getByTestId('saved-session').getByText('Recorded without a transcript.').waitFor();
    assert.equal(await page.getByText('Finalizing transcript…').count(), 0);
    await shot('quick-saved');

    await page.getByRole('button', { name: 'Back to project' }).click();
    const row = page.getByTestId('session-row');
    await row.getByRole('button', { name: 'Sync interview' }).click();
    await page.getByText('Interview synced.').waitFor({ timeout: 30000 });
    await syncedQuietly(row);
    assert.equal((await cloud.admin('uploads', { method: 'GET' })).length, 2);
    await shot('quick-synced');

    await go('Interviews');
    const interviews = page.getByTestId('interview-row');
    await interviews.filter({ hasText: 'Planning habits, first call' }).waitFor();
    await interviews.filter({ hasText: 'recording only' }).waitFor();
    assert.equal(await interviews.getByTestId('sync-badge').count(), 0);
    await shot('interviews');
  });

  it('saves the diagnostics archive from the support panel', async () => {
    await go('Settings');
    const support = page.getByTestId('support-panel');
    await support.getByRole('button', { name: 'Save diagnostics (zip)…' }).click();
    const note = support.getByTestId('support-note');
    await note.filter({ hasText: /^Diagnostics saved to / }).waitFor({ timeout: 20000 });
    const path = (await note.textContent()).replace(/^Diagnostics saved to /, '');
    assert.ok(path.startsWith(downloads() + '/') && existsSync(path), path);
    // The archive holds the logs and a snapshot of the database with the day's two calls.
    const inspect = `
import sqlite3, sys, tempfile, zipfile
z = zipfile.ZipFile(sys.argv[1])
with tempfile.TemporaryDirectory() as d:
    db = z.extract("database/talvo.sqlite", d)
    calls = sqlite3.connect(db).execute("SELECT count(*) FROM calls WHERE ended_at IS NOT NULL").fetchone()[0]
print(" ".join(sorted(n for n in z.namelist() if n.startswith("logs/latest") or n.startswith("logs/bundle"))), calls)
`;
    assert.equal(execFileSync('/usr/bin/python3', ['-c', inspect, path], { encoding: 'utf8' }).trim(), 'logs/bundle.txt logs/latest.log 2');
    await shot('diagnostics');
  });

  it('sends the notes, the marked moments and the starred quote with an interview created in the cloud', async () => {
    const [call] = (await rpc('ListEndedCalls')).filter((c) => !c.recordingOnly);
    await rpc('UploadCallToVelmora', call.id, 'Planning habits, with notes', '', '', 'Planning notes');
    const created = (await cloud.admin('interviews', { method: 'GET' })).find((i) => i.title === 'Planning habits, with notes');
    assert.ok(created, 'the cloud has the interview');
    // The researcher's notes, then the marks in their order, then the starred quote.
    const [own, moments, quotes] = created.notes.split(/\n\n(?=## )/);
    assert.equal(own, notesTyped);
    assert.match(moments, new RegExp(`^## Marked moments\\n\\n- \\[\\d\\d:\\d\\d\\] Marked moment\\n- \\[\\d\\d:\\d\\d\\] ${markNote}$`));
    assert.equal(quotes, `## Star quotes\n\n- ${starredQuote}`);
  });

  it('goes off the record, outlives a crash, and every screen says what the app does', async () => {
    // Whatever this interview hears is said with angle brackets that form no tag.
    await cloud.admin('stt/config', { body: { script: ['A: Costs went from <10 to >20 a week.', 'B: I <3 my tools -> mostly.'].join('\n') } });
    const shots = async (name) => {
      for (const [width, height] of [[1280, 800], [800, 600]]) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: join(artifactsDir, `truth-${name}-${width}x${height}.png`) });
      }
      await page.setViewportSize({ width: 1120, height: 760 });
      await expectAccessible(page, name);
    };
    const seconds = (clock) => clock.split(':').reduce((total, part) => total * 60 + Number(part), 0);
    const receivedBytes = async () =>
      Object.values((await cloud.admin('stt/received', { method: 'GET' })) ?? {}).reduce((sum, v) => sum + (v.audio_bytes ?? 0), 0);

    // The guide's 15 minutes stay 15, and the missing microphone is said before the start.
    await go('Home');
    await page.getByRole('button', { name: 'Planning habits' }).first().click();
    await page.getByTestId('project-footer').getByRole('button', { name: /^Start (another )?interview$/ }).click();
    await screen('call-setup').waitFor();
    await page.getByTestId('call-length-note').filter({ hasText: "The guide's own timing." }).waitFor();
    await page.getByTestId('mic-off-note').filter({ hasText: 'Your voice is not being recorded.' }).waitFor();
    await shots('prepare');
    await page.getByTestId('start-button').filter({ hasText: 'Start interview' }).click();
    await screen('session').waitFor();
    await page.getByTestId('stt-status').filter({ hasText: 'Streaming' }).waitFor({ timeout: 20000 });
    await page.getByTestId('mic-off-note').waitFor();
    const { callId } = await rpc('GetSessionClock');
    assert.ok(callId > 0, 'the session records a call');

    const lines = page.getByTestId('live-transcript').getByTestId('live-line');
    await pulse.play('Costs went from ten to twenty a week.');
    await lines.first().waitFor({ timeout: 20000 });
    const heard = await lines.count();

    // Off the record: an amber Paused badge, a note that stays, a clock that stands still,
    // and nothing of what is said reaches the speech service or the transcript.
    const badge = page.getByTestId('recording-badge');
    const colour = () => badge.evaluate((el) => getComputedStyle(el).backgroundColor);
    const recording = await colour();
    await page.getByRole('button', { name: 'Pause' }).click();
    await badge.filter({ hasText: 'Paused' }).waitFor({ timeout: 5000 });
    assert.notEqual(await colour(), recording, 'Paused looks unlike REC');
    await page.getByTestId('paused-note').waitFor();
    const clock = page.getByTestId('elapsed');
    const stoodAt = seconds(await clock.innerText());
    const sent = await receivedBytes();
    await pulse.play('This part is off the record and stays out of everything.');
    await shots('live-paused');
    assert.ok(seconds(await clock.innerText()) - stoodAt <= 1, 'the clock stands still while paused');
    assert.ok((await receivedBytes()) - sent < 16000, 'paused speech went to the speech service');
    await page.getByRole('button', { name: 'Resume' }).click();
    await badge.filter({ hasText: 'REC' }).waitFor({ timeout: 5000 });
    await pulse.play('I love my tools, mostly.');
    await lines.nth(heard).waitFor({ timeout: 20000 });
    assert.equal(await lines.count(), heard + 1, 'the paused speech became no line');

    // The app dies: the page says so in words, and Home after the restart says Interrupted.
    await stack.server.crash();
    await page.getByText('Velmora Live has stopped — your recording is kept; start it again to continue').first().waitFor({ timeout: 15000 });
    await shots('live-stopped');
    stack.server = await startServer({ env: stack.env, home: stack.server.home });
    await page.goto(stack.server.url);
    await screen('menu').waitFor({ timeout: 20000 });
    const projectRow = page.getByTestId('project-row').filter({ hasText: 'Planning habits' });
    await projectRow.getByText('Interrupted').waitFor({ timeout: 10000 });
    assert.equal(await projectRow.getByText('Live', { exact: true }).count(), 0);
    await shots('home-interrupted');

    // Continued, the clock goes on from the recording, not from when the call began.
    await page.getByTestId('interrupted-notice').getByRole('button', { name: 'Continue it' }).click();
    await screen('session').waitFor();
    await badge.filter({ hasText: 'REC' }).waitFor({ timeout: 20000 });
    await page.getByTestId('stt-status').filter({ hasText: 'Streaming' }).waitFor({ timeout: 20000 });
    const resumed = await rpc('GetSessionClock');
    assert.equal(resumed.callId, callId);
    assert.ok(Math.abs(seconds(await clock.innerText()) - resumed.recordedMs / 1000) <= 2, 'the clock reads recorded time');

    await page.getByRole('button', { name: 'End session' }).click();
    await page.getByRole('alertdialog', { name: 'End this session?' }).getByRole('button', { name: 'End and save' }).click();
    await page.getByRole('dialog', { name: 'Upload this recording to Core?' }).getByRole('button', { name: 'Not now' }).click({ timeout: 20000 });
    await page.getByTestId('saved-session').getByTestId('transcript-pause').filter({ hasText: /^Off the record for / }).waitFor({ timeout: 10000 });
    await go('Home');
    await projectRow.waitFor();
    assert.equal(await projectRow.getByText('Interrupted').count(), 0, 'an ended interview is no longer interrupted');

    // Numbered within its project; its length is the recording's, as ffprobe reads the file.
    const { number } = await rpc('GetCall', callId);
    assert.ok(number >= 2 && number < callId, `numbered ${number} in its project, not by its id ${callId}`);
    await page.getByRole('button', { name: 'Planning habits' }).first().click();
    await page.getByTestId('session-row').filter({ hasText: `Interview ${number}` }).getByRole('button').first().click();
    await screen('history-detail').waitFor();
    const [file] = execFileSync('find', [stack.server.home, '-name', `call_${callId}.*`], { encoding: 'utf8' }).trim().split('\n');
    const probed = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' }));
    const [, min = '0', sec = '0'] = (await page.locator('[data-screen="history-detail"] p.muted').first().innerText()).match(/(?:(\d+) min)? ?(?:(\d+) s)?$/);
    assert.ok(Math.abs(Number(min) * 60 + Number(sec) - Math.floor(probed)) <= 1, `the header shows ${min} min ${sec} s for ${probed} s of audio`);

    // Renamed in place; a copied quote has typographic quotes and the interview's name.
    await page.getByRole('button', { name: 'Rename interview' }).click();
    await page.getByLabel('Interview name').fill('Planning habits, off the record');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('heading', { name: 'Planning habits, off the record' }).waitFor();
    await page.evaluate(() => {
      window.copiedQuotes = [];
      navigator.clipboard.writeText = async (text) => void window.copiedQuotes.push(text);
    });
    const quoted = page.getByTestId('transcript').locator('.transcript-line').first();
    await quoted.hover();
    await quoted.getByRole('button', { name: 'Copy quote' }).click();
    await page.getByText('Quote copied.').waitFor();
    assert.match((await page.evaluate(() => window.copiedQuotes))[0], /^\u201c.+\u201d — [^,]+, Planning habits, off the record, \d\d:\d\d$/);
    await shots('interview-detail');

    // The exports: subtitles keep what was said with < and >, Markdown names speakers one way.
    const exported = {};
    for (const [label, ext] of [['Markdown (.md)', 'md'], ['Subtitles (.srt)', 'srt']]) {
      await page.getByRole('button', { name: 'Save transcript' }).click();
      await page.getByRole('menuitem', { name: label }).click();
      const savedTo = page.getByText(new RegExp(`^Saved to .*\\.${ext}$`));
      await savedTo.waitFor({ timeout: 10000 });
      exported[ext] = readFileSync((await savedTo.textContent()).replace(/^Saved to /, ''), 'utf8');
    }
    assert.match(exported.srt, /<10 to >20|<3 my tools ->/);
    assert.doesNotMatch(exported.srt, /[\u2039\u203a]/);
    const listed = [...exported.md.split('## Speakers\n\n')[1].split('\n\n')[0].matchAll(/^- ([^—\n]+?)(?: — .*)?$/gm)].map((m) => m[1]);
    const speaking = [...new Set([...exported.md.matchAll(/\] \*\*(.+?):\*\*/g)].map((m) => m[1]))];
    assert.deepEqual([...new Set(listed)].sort(), speaking.sort(), exported.md);
  });

  it('ran without script errors', () => {
    assert.deepEqual(stack.pageErrors, []);
  });
});
