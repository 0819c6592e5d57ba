// Whether the screen says what the app does, walked through browser mode on real
// components: a guide edit left behind, the feedback of a mark, one respondent choice
// per speaker, the keyboard after "Jump to latest", the guide's timers in a small
// window, what the saved interview says and keeps, the marks on the player's seek bar,
// the menus under axe-core, and the words every screen uses.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { axeFindings } from './a11y.mjs';
import { artifactsDir, researchWorker, rpc as callOp, startStack } from './support.mjs';

// Long turns, so that a few of them fill the live transcript in a small window.
const long = (words) => `${words} ${'We talk it through with the team, write it down, and check again the week after. '.repeat(4)}`.trim();
const script = [
  `A: ${long('Thanks for joining, tell me how a new client starts with you.')}`,
  `B: ${long('First there is a call, then a form that nobody reads.')}`,
  `A: ${long('What happens after the form?')}`,
  `B: ${long('Someone copies it into the planning sheet by hand.')}`,
  `A: ${long('And when that goes wrong?')}`,
].join('\n');

// Words that say nothing to a researcher, wherever they show.
const jargon = [/Monitor of /, /\bMCP\b/, /\bStep \d of \d\b/, /\bSessions\b/, /(^|\s)[+−-]\d\.\d\b/m, /loopback source/i];
// Names the app's own texts must keep, each with the words that explain it on the same screen.
const explained = [
  [/\bCore\b/, 'Velmora workspace on the web'],
  [/Sync all unsynced/, 'Sync all unsynced sends everything not there yet'],
  [/Universal streaming \(multilingual\)|Universal-3\.6 Pro/, /Lines appear fastest|more accurate words/],
  [/ left of \d+h/, 'Interview time:'],
  [/still being written/, 'what was recorded so far is kept'],
];

const sizes = [
  ['', { width: 1280, height: 800 }],
  ['small-', { width: 800, height: 600 }],
];

describe('what the screen says is what the app does', { timeout: 400000 }, () => {
  let stack;
  let cloud;
  let pulse;
  let page;
  let callId = 0;
  const screen = (name) => page.locator(`[data-screen="${name}"]`);
  const go = (label) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: label }).click();
  const openProject = async () => {
    await go('Home');
    await page.getByRole('button', { name: 'Onboarding study' }).first().click();
    await screen('batch-detail').waitFor();
  };
  const rpc = (op, ...args) => callOp(stack, op, ...args);
  // What the screens said, gathered along the walk and judged at its end, so that one
  // word does not hide the other faults.
  const words = [];
  const faintPlaceholders = [];
  // The screen's words, in both window sizes, with a picture of each; none of the
  // jargon, and every fixed name with its explanation.
  const scan = async (name) => {
    const before = page.viewportSize();
    for (const [prefix, size] of sizes) {
      await page.setViewportSize(size);
      await page.screenshot({ path: join(artifactsDir, `says-${prefix}${name}.png`) });
    }
    await page.setViewportSize(before);
    const text = await page.evaluate(() => {
      const options = [...document.querySelectorAll('option')].map((o) => o.textContent);
      const titles = [...document.querySelectorAll('[title], [placeholder]')].map((e) => `${e.getAttribute('title') ?? ''} ${e.getAttribute('placeholder') ?? ''}`);
      return [document.body.innerText, ...options, ...titles].join('\n');
    });
    for (const word of jargon) if (word.test(text)) words.push(`${name} says ${word}`);
    for (const [fixed, why] of explained) {
      const explains = typeof why === 'string' ? text.includes(why) : why.test(text);
      if (fixed.test(text) && !explains) words.push(`${name} leaves ${fixed} unexplained`);
    }
  };
  // A menu open in front of the page leaves no serious axe-core finding.
  const axeWithMenu = async (trigger, where) => {
    await trigger.click();
    await page.getByRole('menu').waitFor();
    try {
      assert.deepEqual(await axeFindings(page), [], `axe-core with ${where} open`);
    } finally {
      await page.keyboard.press('Escape');
      await page.getByRole('menu').waitFor({ state: 'detached' });
    }
  };
  // Every placeholder on the page keeps 4.5:1 against the field it sits in.
  const placeholdersReadable = async (where) => {
    const low = await page.evaluate(() => {
      const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
      const lum = ([r, g, b]) => {
        const ch = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
      };
      const background = (el) => {
        for (let e = el; e; e = e.parentElement) {
          const c = rgb(getComputedStyle(e).backgroundColor);
          if (c.length >= 3 && (c[3] ?? 1) > 0) return c;
        }
        return [255, 255, 255];
      };
      return [...document.querySelectorAll('input[placeholder], textarea[placeholder]')].flatMap((el) => {
        const style = getComputedStyle(el, '::placeholder');
        const c = rgb(style.color);
        const alpha = (c[3] ?? 1) * Number(style.opacity || 1);
        const bg = background(el);
        const seen = c.slice(0, 3).map((v, i) => v * alpha + bg[i] * (1 - alpha));
        const [a, b] = [lum(seen), lum(bg)].sort((x, y) => y - x);
        const ratio = (a + 0.05) / (b + 0.05);
        return ratio < 4.5 ? [`${el.getAttribute('placeholder')}: ${ratio.toFixed(2)}:1`] : [];
      });
    });
    faintPlaceholders.push(...low.map((p) => `${where}: ${p}`));
  };

  before(async () => {
    stack = await startStack({ cloudArgs: ['--auto-approve'] });
    ({ cloud, pulse, page } = stack);
    await page.setViewportSize(sizes[0][1]);
    await cloud.admin('stt/config', { body: { script } });
    await page.getByRole('button', { name: 'Connect Velmora Live' }).click();
    await screen('menu').waitFor({ timeout: 20000 });
  });

  after(() => stack?.stop());

  it('Home', () => scan('home'));

  it('keeps a guide edit left behind by a top tab, and asks about it before an interview starts', async () => {
    await page.getByRole('button', { name: 'Start project' }).click();
    await screen('batch-detail').waitFor();
    const name = page.getByLabel('Project name');
    await name.fill('Onboarding study');
    await name.press('Enter');
    // The guide as saved; the walk is about what becomes of an edit of it.
    const guide = page.getByTestId('guide-panel');
    await guide.getByRole('button', { name: 'Write guide' }).waitFor({ timeout: 20000 }); // linked to the cloud
    const [project] = await rpc('ListResearchBatches');
    const batchId = project.id;
    await rpc('SaveProjectGuide', batchId, JSON.stringify({
      intro: '',
      total_minutes: 0,
      blocks: [
        { id: 'b1', title: 'Warm-up', minutes: 1, questions: [{ id: 'q1', text: 'What is your role?' }] },
        { id: 'b2', title: 'Wrap-up and thanks for the time given', minutes: 1, questions: [{ id: 'q2', text: 'Anything else?' }] },
      ],
    }));
    await page.reload();
    await screen('menu').waitFor({ timeout: 20000 });
    await openProject();
    await guide.getByTestId('guide-view').waitFor({ timeout: 10000 });
    await placeholdersReadable('the project');
    await scan('project');

    await guide.getByRole('button', { name: 'Edit guide' }).click();
    await guide.getByLabel('Block 1 question 1').fill('What is your role today?');
    await placeholdersReadable('the guide editor');
    await go('Interviews');
    await screen('history').waitFor();
    await scan('interviews');
    await openProject();
    const question = guide.getByLabel('Block 1 question 1');
    await question.waitFor({ timeout: 10000 });
    assert.equal(await question.inputValue(), 'What is your role today?');
    await scan('project-guide-draft');

    await page.getByTestId('project-footer').getByRole('button', { name: 'Start interview' }).click();
    const ask = page.getByRole('alertdialog', { name: 'Save changes to the guide?' });
    await ask.waitFor();
    await scan('project-guide-ask');
    await ask.getByRole('button', { name: 'Save and start' }).click();
    await screen('call-setup').waitFor({ timeout: 10000 });
    assert.match(await rpc('GetProjectGuide', batchId), /What is your role today\?/);
  });

  it('live: one respondent choice per speaker, not one per line', async () => {
    if (!(await screen('call-setup').isVisible())) {
      await openProject();
      await page.getByTestId('project-footer').getByRole('button', { name: 'Start interview' }).click();
      const ask = page.getByRole('alertdialog', { name: 'Save changes to the guide?' });
      if (await ask.isVisible()) await ask.getByRole('button', { name: 'Save and start' }).click();
      await screen('call-setup').waitFor();
    }
    await page.getByLabel('Call audio').selectOption('velmora_null.monitor');
    await page.getByLabel('Your microphone (optional)').selectOption('');
    await scan('prepare');
    await page.getByTestId('start-button').filter({ hasText: 'Start interview' }).click();
    await screen('session').waitFor();
    await page.getByTestId('stt-status').filter({ hasText: 'Streaming' }).waitFor({ timeout: 20000 });
    callId = (await rpc('GetActiveCall')).callId;

    const live = page.getByTestId('live-transcript');
    const lines = live.getByTestId('live-line');
    for (let n = 1; n <= 3; n++) {
      await pulse.play(n % 2 ? 'Tell me more about that.' : 'Yes, of course.');
      await lines.nth(n - 1).waitFor({ timeout: 20000 });
    }
    const choices = page.locator('.live-transcript-frame').getByRole('button', { name: /respondent/i });
    assert.equal(await choices.count(), 2, 'one respondent choice for each of the two speakers, not one per line');
  });

  it('live: Enter on "Jump to latest" keeps the keyboard in the transcript', async () => {
    const live = page.getByTestId('live-transcript');
    // Read above, a new line arrives; Enter on "Jump to latest" keeps the keyboard in the transcript.
    await page.setViewportSize(sizes[1][1]);
    await page.waitForFunction(() => {
      const box = document.querySelector('[data-testid="live-transcript"]');
      return box.scrollHeight > box.clientHeight + 40;
    });
    await live.hover();
    await page.mouse.wheel(0, -5000);
    await page.waitForFunction(() => document.querySelector('[data-testid="live-transcript"]').scrollTop === 0);
    await pulse.play('Tell me more about that.');
    const jump = page.getByRole('button', { name: /^Jump to latest/ });
    await jump.waitFor({ timeout: 20000 });
    await jump.focus();
    await page.keyboard.press('Enter');
    await jump.waitFor({ state: 'detached' });
    assert.ok(
      await page.evaluate(() => !!document.activeElement?.closest('.live-transcript-frame')),
      `focus stays in the transcript, not on ${await page.evaluate(() => document.activeElement?.tagName)}`,
    );
    await page.setViewportSize(sizes[0][1]);
  });

  it('live: M on the page and Ctrl+M in the notes mark, and say so in the window', async () => {
    await page.setViewportSize(sizes[0][1]);
    // M on the page and Ctrl+M in the notes each mark, with "Marked mm:ss" in the window.
    const notes = page.getByTestId('call-notes');
    const marks = notes.getByTestId('call-mark');
    const marked = async (count) => {
      await marks.nth(count - 1).waitFor({ timeout: 5000 });
      const sign = page.getByText(/^Marked \d\d:\d\d$/).last();
      await sign.waitFor({ timeout: 5000 });
      const box = await sign.boundingBox();
      const { width, height } = page.viewportSize();
      assert.ok(box && box.y >= 0 && box.y + box.height <= height && box.x + box.width <= width, `"Marked" in the window: ${JSON.stringify(box)}`);
    };
    await page.getByRole('heading', { name: 'Live session' }).click();
    await page.keyboard.press('m');
    await marked(1);
    const typed = notes.locator('textarea');
    await typed.fill('Pains: the form');
    await typed.focus();
    await page.keyboard.press('Control+m');
    await marked(2);
    assert.equal(await typed.inputValue(), 'Pains: the form');
    await scan('live-marked');
  });

  it('live: hypotheses in words, placeholders readable', async () => {
    // A quote the research worker found, starred; its score stays out of sight.
    const [help] = researchWorker(stack.server.home, [{ op: 'live_help', hypothesis: 'New clients wait on the form', question: 'Who reads the form?' }]);
    const tested = page.getByTestId('live-hypotheses').getByTestId('live-hypothesis').first();
    await tested.getByRole('button', { name: 'Star quote' }).click({ timeout: 10000 });
    await tested.getByRole('button', { name: 'Star quote', pressed: true }).waitFor({ timeout: 10000 });
    await placeholdersReadable('the live screen');
    await scan('live');
    // Leaving asks first, in words that say what becomes of the recording.
    await go('Home');
    const leave = page.getByRole('alertdialog', { name: 'Recording in progress' });
    await leave.waitFor();
    await scan('live-leave-ask');
    await leave.getByRole('button', { name: 'Stay' }).click();
    await leave.waitFor({ state: 'detached' });
    assert.ok(help.quote);
  });

  it('live: the guide\'s timer and the note to move on are readable at 800x600', async () => {
    // The first block ran over: its timer and the note to move on are read whole at 800x600.
    await page.evaluate((id) => sessionStorage.setItem(`velmora.guideBlockAnchor.${id}`, '-600'), callId);
    await page.reload();
    await page.setViewportSize(sizes[1][1]);
    const tracker = page.getByTestId('guide-tracker');
    await tracker.getByTestId('guide-overrun').waitFor({ timeout: 20000 });
    const cut = await tracker.evaluate((el) =>
      [...el.querySelectorAll('[data-testid="timer-block"] span, [data-testid="guide-overrun"] span')]
        .filter((s) => s.scrollWidth > s.clientWidth + 1 || getComputedStyle(s).textOverflow === 'ellipsis')
        .map((s) => s.textContent),
    );
    assert.deepEqual(cut, [], 'guide texts cut off at 800x600');
    assert.match(await tracker.getByTestId('guide-overrun').innerText(), /Move on to Wrap-up and thanks for the time given\?/);
    assert.match(await tracker.getByTestId('timer-block').innerText(), /Block over by \d\d:\d\d/);
    await page.setViewportSize(sizes[0][1]);
    await scan('live-guide-over');
    await page.setViewportSize(sizes[0][1]);
  });

  it('the saved interview says where it is and shows the starred quote', async () => {
    await page.getByRole('button', { name: 'End session' }).click();
    await page.getByRole('alertdialog', { name: 'End this session?' }).getByRole('button', { name: 'End and save' }).click();
    const offer = page.getByRole('dialog', { name: 'Upload this recording to Core?' });
    await offer.getByRole('button', { name: 'Not now' }).click({ timeout: 20000 });
    const next = await page.getByTestId('whats-next').innerText();
    assert.doesNotMatch(next, /reads the transcript/);
    assert.match(next, /kept on this computer/);
    await page.getByTestId('starred-quotes').getByText('New clients wait on the form').waitFor({ timeout: 10000 });
    await scan('saved');
  });

  it('the player: every mark a second apart reachable, each chip over its moment; a removed mark comes back', async () => {
    for (const [at, note] of [[4000, 'one'], [5000, 'two'], [6000, 'three']]) await rpc('AddCallMark', callId, at, note);
    await go('Interviews');
    await screen('history').waitFor();
    await page.locator(`[data-testid="interview-row"][data-call-id="${callId}"] button`).first().click();
    await screen('history-detail').waitFor();
    const player = page.getByTestId('recording-player');
    const chips = player.locator('.player-mark');
    await chips.nth(4).waitFor({ timeout: 20000 });
    for (const [, size] of sizes) {
      await page.setViewportSize(size);
      const placed = await player.evaluate((el) => {
        const audio = el.querySelector('audio');
        const seek = el.querySelector('input[type="range"]');
        if (!seek) return { error: 'no seek bar of our own' };
        const bar = seek.getBoundingClientRect();
        const thumb = 14;
        return {
          chips: [...el.querySelectorAll('.player-mark')].map((chip) => {
            const r = chip.getBoundingClientRect();
            const at = Number(/\d+/.exec(chip.getAttribute('data-offset-ms') ?? '')?.[0]);
            const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
            const want = bar.left + thumb / 2 + Math.min(1, at / (audio.duration * 1000)) * (bar.width - thumb);
            return { label: chip.textContent, reachable: chip === hit || chip.contains(hit), off: Math.abs(r.x + r.width / 2 - want) };
          }),
        };
      });
      assert.equal(placed.error, undefined, placed.error);
      for (const chip of placed.chips) {
        assert.ok(chip.reachable, `the chip ${chip.label} is covered at ${size.width}x${size.height}`);
        assert.ok(chip.off <= 3, `the chip ${chip.label} is ${chip.off}px off its moment at ${size.width}x${size.height}`);
      }
    }
    await page.setViewportSize(sizes[0][1]);
    await scan('interview');

    const notes = page.getByTestId('call-notes');
    await notes.getByRole('button', { name: /^Remove the mark at 00:05/ }).click();
    await notes.getByRole('button', { name: 'Undo' }).click({ timeout: 5000 });
    await notes.getByLabel('Note at 00:05').waitFor({ timeout: 5000 });
    assert.equal(await notes.getByLabel('Note at 00:05').inputValue(), 'two');
  });

  it('the menus leave no serious axe-core finding while open', async () => {
    await axeWithMenu(page.getByRole('button', { name: 'Save transcript' }), '"Save transcript"');
    await openProject();
    await axeWithMenu(page.getByRole('button', { name: 'Project actions' }), '"Project actions"');
  });

  it('settings say it in plain words', async () => {
    await go('Settings');
    await page.getByTestId('check-panel').waitFor();
    await scan('settings');
  });

  it('every screen says it in plain words', () => assert.deepEqual(words, []));

  it('every placeholder keeps 4.5:1 against its field', () => assert.deepEqual(faintPlaceholders, []));

  it('ran without script errors', () => {
    assert.deepEqual(stack.pageErrors, []);
  });
});
