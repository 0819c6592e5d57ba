// A long interview through browser mode under every fault an interview meets, one
// after another, the interviewer speaking into the microphone and the respondent
// through the output device: access tokens that expire within the interview, the
// speech stream dropped, closed with 1011, stalled and refused for half a minute,
// the network to the cloud down (pulls and the upload fail, then recover), the
// default output device switched, the page reopened early and late, and the app
// killed with SIGKILL, restarted and the interview continued. At the end the
// recording holds every second the app captured, every turn the speech service sent
// is stored once and in order at the place of its words, the upload is the exported
// file byte for byte, and no log holds a token.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifactsDir, startServer, startStack } from './support.mjs';

// The service answers each turn with the next of these lines, whatever was said.
const script = Array.from({ length: 200 }, (_, i) => `${i % 2 ? 'B' : 'A'}: Scripted answer number ${i + 1}.`).join('\n');
// Turn by turn, the interviewer asks into the microphone and the respondent answers
// through the output device.
const sentences = [
  'Thanks for joining us today.',
  'Happy to help.',
  'Tell me how you plan your week.',
  'I start with a list of client calls.',
  'What happens when a call is cancelled?',
  'I move the work to the evening.',
  'How do you keep track of it?',
  'A paper notebook on my desk.',
  'Does anyone else see that notebook?',
  'No, only me.',
];
const microphone = { sink: 'velmora_mic', source: 'Velmora_microphone' };
const accessTTL = 20; // seconds an access token lives on the dev cloud
const stretchMs = 30000; // talk between two faults
const interviewMs = 6 * 60000; // the least the app captures over the whole interview

describe('a long interview under every fault', { timeout: 900000 }, () => {
  let stack;
  let cloud;
  let pulse;
  let page;
  let spoken = 0;
  const runs = []; // per run: the wall-clock window in which the app captured, in ms
  const screen = (name) => page.locator(`[data-screen="${name}"]`);
  const live = () => page.getByTestId('live-transcript');
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const sentTurns = async () =>
    (await cloud.admin('stt/sessions', { method: 'GET' })).flatMap((s) => s.turns.map((t) => t.text));
  // Speaks the next sentence, a question into the microphone or an answer into the
  // output device the call audio comes from, and waits until the service's turn for
  // it shows live.
  let output = 'velmora_null';
  const speak = async ({ timeoutMs = 30000 } = {}) => {
    const before = (await sentTurns()).length;
    const sentence = sentences[spoken % sentences.length];
    await pulse.play(sentence, spoken % 2 ? output : microphone.sink);
    spoken++;
    const deadline = Date.now() + timeoutMs;
    let turns = [];
    while ((turns = await sentTurns()).length <= before) {
      assert.ok(Date.now() < deadline, `no turn for "${sentence}" within ${timeoutMs} ms`);
      await sleep(200);
    }
    const text = turns.at(-1);
    while ((await live().getByText(text, { exact: true }).count()) === 0) {
      assert.ok(Date.now() < deadline, `"${text}" does not show live`);
      await sleep(200);
    }
  };
  // Speaks turn after turn for at least `ms`.
  const talk = async (ms = stretchMs) => {
    const until = Date.now() + ms;
    do await speak();
    while (Date.now() < until);
  };
  const streaming = (timeout = 60000) => page.getByTestId('stt-status').filter({ hasText: 'Streaming' }).waitFor({ timeout });
  const sttSessions = async () => (await cloud.admin('stt/sessions', { method: 'GET' })).length;
  // Waits for the stream to come back on a connection after `count`.
  const reconnected = async (count, timeoutMs = 60000) => {
    const deadline = Date.now() + timeoutMs;
    while ((await sttSessions()) <= count) {
      assert.ok(Date.now() < deadline, 'the stream did not come back');
      await sleep(200);
    }
    await streaming();
  };

  // Calls one of the app's operations as the page does.
  const operation = async (name, ...args) => {
    const url = new URL(stack.server.url);
    const res = await fetch(`${url.origin}/rpc/${name}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${url.searchParams.get('token')}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      signal: AbortSignal.timeout(10000),
    });
    const body = await res.json();
    assert.ok(res.ok && !body.error, `${name}: ${res.status} ${body.error ?? ''}`);
    return body.result;
  };
  const waitFor = async (check, timeoutMs, what) => {
    const deadline = Date.now() + timeoutMs;
    while (!(await check())) {
      assert.ok(Date.now() < deadline, `${what} within ${timeoutMs} ms`);
      await sleep(500);
    }
  };
  // The network to the cloud goes down: every request to it is cut off unanswered.
  const networkDown = () => cloud.admin('faults', { body: { path: '/*', kind: 'drop', times: 0 } });
  const networkUp = () => cloud.admin('faults', { method: 'DELETE' });

  // A page opened anew during the interview lands on it, with the stream's state shown.
  // When it does not, the failure says what the page and the app were doing: whether
  // the page's script still answers, its requests still in flight or failed, what it
  // logged, the app's answer and the page's text.
  const reopen = async (name) => {
    await page.close();
    page = await stack.browser.context.newPage();
    page.on('pageerror', (err) => stack.pageErrors.push(err.message));
    const openedAt = Date.now();
    const since = () => `${Date.now() - openedAt} ms`;
    const inFlight = new Map();
    const happened = [];
    const path = (req) => new URL(req.url()).pathname;
    page.on('request', (req) => inFlight.set(req, since()));
    page.on('requestfinished', (req) => inFlight.delete(req));
    page.on('requestfailed', (req) => {
      inFlight.delete(req);
      happened.push(`${req.method()} ${path(req)} failed at ${since()}: ${req.failure()?.errorText}`);
    });
    page.on('crash', () => happened.push(`the page crashed at ${since()}`));
    page.on('console', (msg) => happened.push(`console ${msg.type()} at ${since()}: ${msg.text()}`));
    page.on('websocket', (ws) => {
      happened.push(`events socket opened at ${since()}`);
      ws.on('close', () => happened.push(`events socket closed at ${since()}`));
    });
    const failed = await page
      .goto(stack.server.url)
      .then(() => Promise.all([screen('session').waitFor({ timeout: 30000 }), streaming(30000)]))
      .then(
        () => null,
        (err) => err,
      );
    const pictured = await page.screenshot({ path: join(artifactsDir, `long-${name}.png`), timeout: 5000 }).then(
      () => 'a screenshot was taken',
      (err) => `no screenshot: ${err.message.split('\n')[0]}`,
    );
    if (!failed) return;
    const within = (promise, ms) => Promise.race([promise, sleep(ms).then(() => `no answer within ${ms} ms`)]);
    const running = await within(
      page.evaluate('1').then(
        () => 'the page runs script',
        (err) => `the page runs no script: ${err.message.split('\n')[0]}`,
      ),
      5000,
    );
    const asked = Date.now();
    const app = await operation('IsCaptureActive').then(
      (capturing) => `the app answers IsCaptureActive (${capturing}) in ${Date.now() - asked} ms`,
      (err) => `the app does not answer: ${err.message}`,
    );
    const requests = [...inFlight].map(([req, at]) => `${req.method()} ${path(req)} in flight since ${at}`);
    const text = await within(page.locator('body').innerText({ timeout: 5000 }).catch((err) => err.message), 6000);
    throw new Error(
      [failed.message, `${since()} after opening: ${pictured}; ${running}`, app, ...requests, ...happened, text].join('\n'),
    );
  };

  before(async () => {
    stack = await startStack({
      cloudArgs: ['--auto-approve'],
      env: { AUDIO_SOURCE: '@DEFAULT_SYSTEM@' },
    });
    ({ cloud, pulse, page } = stack);
    pulse.listen('velmora_null.monitor');
    pulse.listen(`${microphone.sink}.monitor`);
    await cloud.admin('config', { body: { access_ttl: accessTTL } });
    await cloud.admin('stt/config', { body: { script, ping_interval: 0.5 } });
    await page.getByRole('button', { name: 'Connect Velmora Live' }).click();
    await screen('menu').waitFor({ timeout: 20000 });
  });

  after(() => stack?.stop());

  it('interviews through expired tokens, a dropped, closed, stalled and refused stream, the network down, another output and pages reopened early and late', async (t) => {
    await page.getByRole('button', { name: 'Start project' }).click();
    await screen('batch-detail').waitFor();
    await page.getByLabel('Project name').fill('Long study');
    await page.getByLabel('Project name').press('Enter');
    await page.getByTestId('project-footer').getByRole('button', { name: 'Start interview' }).click();
    await screen('call-setup').waitFor();
    await page.getByLabel('Your microphone (optional)').selectOption({ label: microphone.source });
    const startedAt = Date.now();
    await page.getByTestId('start-button').filter({ hasText: 'Start interview' }).click();
    await screen('session').waitFor({ timeout: 20000 });
    runs.push({ from: startedAt, ready: Date.now() });
    await streaming();
    await talk();

    // Reopening the page lands on the live interview, which goes on.
    await reopen('reopened-early');
    await talk();

    const faults = [
      {
        name: 'the socket drops after the access token expired',
        async inject() {
          await sleep(accessTTL * 1000 + 1000);
          await cloud.admin('stt/drop');
        },
      },
      { name: 'the service closes the stream with 1011', inject: () => cloud.admin('stt/close', { body: { code: 1011 } }) },
      {
        name: 'the stream stalls for 20 s while the cloud REST side is unreachable',
        sameStream: true, // no new speech connection is awaited
        async inject() {
          await cloud.admin('faults', { body: { path: '/api/live-sync/*', kind: 'drop', times: 0 } });
          await cloud.admin('stt/stall', { body: { seconds: 20 } });
        },
        async after() {
          await cloud.admin('faults', { method: 'DELETE' });
        },
      },
      {
        name: 'reconnects are refused with 503 for 30 s',
        async inject() {
          await cloud.admin('stt/refuse', { body: { times: 0 } });
          await cloud.admin('stt/drop');
          setTimeout(() => void cloud.admin('stt/accept'), 30000);
        },
      },
      {
        name: 'the network to the cloud is down for 40 s: pulls fail, then recover',
        sameStream: true, // no new speech connection is awaited
        async inject() {
          // What the cloud gains meanwhile reaches the app with the first pull after.
          await cloud.admin('folders', { body: { name: 'Planned while offline' } });
          this.upAt = Date.now() + 40000;
          await networkDown();
        },
        async after() {
          await waitFor(
            async () => ['offline', 'error', 'stale'].includes((await operation('GetLiveSyncStatus')).status),
            60000,
            'a pull fails while the network is down',
          );
          await sleep(this.upAt - Date.now());
          await networkUp();
          await waitFor(
            async () => (await operation('ListResearchBatches')).some((p) => p.name === 'Planned while offline'),
            90000,
            "a pull brings the cloud's new folder",
          );
        },
      },
    ];
    // Faults come between turns, so no turn is in flight when one hits.
    for (const fault of faults) {
      await t.test(fault.name, async () => {
        const connections = await sttSessions();
        await fault.inject();
        // Spoken while the stream is down or stalled: the backlog brings it to the service later.
        await speak({ timeoutMs: 90000 });
        await fault.after?.();
        if (!fault.sameStream) await reconnected(connections);
        await talk();
      });
    }

    // The respondent's sound moves to a new default output device; the call audio follows it.
    pulse.pactl('load-module', 'module-null-sink', 'sink_name=velmora_alt', 'sink_properties=device.description=Headset');
    pulse.listen('velmora_alt.monitor');
    pulse.pactl('set-default-sink', 'velmora_alt');
    output = 'velmora_alt';
    await sleep(1500);
    await talk();

    // After all of that, a reopened page still lands on the interview.
    await reopen('reopened-late');
    await speak();

    assert.equal(await page.locator('[data-testid^="notice-"]').count(), 0, 'no notice is left down');
  });

  it('a killed app tells of the interrupted interview at the next start and continues it', async () => {
    runs.at(-1).to = Date.now();
    await stack.server.crash();
    runs.at(-1).killed = Date.now();
    stack.server = await startServer({ env: stack.env, home: stack.server.home });
    await page.goto(stack.server.url);
    await screen('menu').waitFor({ timeout: 20000 });
    const notice = page.getByTestId('interrupted-notice');
    await notice.getByRole('heading', { name: 'An interview was interrupted' }).waitFor({ timeout: 20000 });
    assert.match(await notice.innerText(), /recorded · \d+ transcript lines/);
    // The continued call's new lease starts the service's script again: new lines keep every turn's text its own.
    await cloud.admin('stt/config', { body: { script: script.replaceAll('Scripted', 'Continued') } });
    const continuedAt = Date.now();
    await notice.getByRole('button', { name: 'Continue it' }).click();
    await screen('session').waitFor({ timeout: 20000 });
    runs.push({ from: continuedAt, ready: Date.now() });
    await streaming();
    await talk();
    assert.equal(await page.locator('[data-testid^="notice-"]').count(), 0, 'no notice is left down');

    await page.getByRole('button', { name: 'End session' }).click();
    runs.at(-1).to = Date.now();
    await page.getByRole('alertdialog', { name: 'End this session?' }).getByRole('button', { name: 'End and save' }).click();
    runs.at(-1).ended = Date.now();
    await page.getByRole('dialog', { name: 'Upload this recording to Core?' }).waitFor({ timeout: 30000 });
  });

  it('keeps every second of every run, every turn once and in place, uploads the same bytes and logs no token', async () => {
    // An upload while the network is down fails and says so; once it is back it goes through.
    const offer = page.getByRole('dialog', { name: 'Upload this recording to Core?' });
    const uploadButton = offer.getByRole('button', { name: 'Upload', exact: true });
    await networkDown();
    await uploadButton.click();
    await offer.getByRole('alert').filter({ hasText: "Can't reach Velmora" }).waitFor({ timeout: 60000 });
    await networkUp();
    await uploadButton.click();
    await page.getByText('Uploaded to Core.').waitFor({ timeout: 60000 });
    await page.getByRole('button', { name: 'Save audio' }).click();
    const savedTo = page.getByText(/^Saved to /);
    await savedTo.waitFor({ timeout: 10000 });
    const exported = (await savedTo.textContent()).replace(/^Saved to /, '');

    // The recording lasts as long as the app captured: each run from its start until the
    // kill or the end, within a second per run.
    const seconds = Number(
      execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'default=nw=1:nk=1', exported], { encoding: 'utf8' }),
    );
    const shortest = runs.reduce((s, r) => s + ((r.to ?? r.killed) - r.ready) / 1000, 0) - runs.length;
    assert.ok(shortest * 1000 >= interviewMs, `the app captured at least ${interviewMs / 60000} minutes: ${shortest} s`);
    const longest = runs.reduce((s, r) => s + ((r.killed ?? r.ended) - r.from) / 1000, 0) + runs.length;
    const captureLog = findFiles(stack.server.home, (n) => n.startsWith('run-') && n.endsWith('.log'))
      .flatMap((f) => readFileSync(f, 'utf8').split('\n'))
      .filter((l) => /capture|recording|default|session started|stop requested|finalized|join/.test(l))
      .map((l) => l.slice(0, 260));
    assert.ok(seconds >= shortest && seconds <= longest, `recording of ${seconds} s, captured ${shortest}..${longest} s\n${JSON.stringify(runs)}\n${captureLog.join('\n')}`);

    // Every turn the service sent, over every connection of both runs, is stored exactly
    // once and in order, at the place in the recording where its words begin.
    const sent = await sentTurns();
    const stored = storedLines(findFile(stack.server.home, 'talvo.sqlite'));
    assert.deepEqual(
      stored.map((l) => l.text),
      sent,
    );
    const onsets = speechOnsets(exported);
    for (const line of stored) {
      const nearest = Math.min(...onsets.map((o) => Math.abs(o - line.offsetMs)));
      assert.ok(nearest <= 1000, `"${line.text}" at ${line.offsetMs} ms is ${nearest} ms from the nearest words`);
    }

    const [upload] = await cloud.admin('uploads', { method: 'GET' });
    const audio = upload.parts.find((p) => p.name === 'audio');
    assert.equal(audio.sha256, createHash('sha256').update(readFileSync(exported)).digest('hex'));

    const tokens = new Set();
    for (const r of await cloud.admin('requests', { method: 'GET' })) {
      if (r.authorization.startsWith('Bearer ')) tokens.add(r.authorization.slice(7));
      if (r.form?.refresh_token) tokens.add(r.form.refresh_token);
    }
    assert.ok(tokens.size > 2, 'the tokens were refreshed during the interview');
    for (const log of findFiles(stack.server.home, (n) => n.endsWith('.log'))) {
      const text = readFileSync(log, 'utf8');
      for (const token of tokens) assert.ok(!text.includes(token), `${log} holds a token`);
    }
    assert.deepEqual(stack.pageErrors, []);
  });
});

function findFiles(dir, match) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && match(e.name))
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

function findFile(dir, name) {
  const [found] = findFiles(dir, (n) => n === name);
  assert.ok(found, `no ${name} under ${dir}`);
  return found;
}

// The last call's lines as stored, in the order they were stored, with their offsets.
function storedLines(db) {
  const query = `
import json, sqlite3, sys
c = sqlite3.connect(sys.argv[1])
rows = c.execute("""SELECT b.text, o.offset_ms FROM batches b JOIN transcript_line_offsets o ON o.batch_id = b.id
                    WHERE b.call_id = (SELECT max(id) FROM calls) ORDER BY b.rowid""").fetchall()
print(json.dumps([{"text": t, "offsetMs": o} for t, o in rows]))
`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', query, db], { encoding: 'utf8' }));
}

// Where speech begins in a recording (ms): a loud 10 ms frame after at least 400 ms
// of quiet.
function speechOnsets(file) {
  const pcm = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 's16le', '-ac', '1', '-ar', '16000', '-'], {
    maxBuffer: 1 << 30,
  });
  const frame = 160;
  const onsets = [];
  let quiet = 40; // the start of the file counts as quiet
  for (let at = 0; at + frame * 2 <= pcm.length; at += frame * 2) {
    let sum = 0;
    for (let i = 0; i < frame; i++) sum += pcm.readInt16LE(at + i * 2) ** 2;
    const loud = Math.sqrt(sum / frame) > 500;
    if (loud && quiet >= 40) onsets.push((at / 2 / 16000) * 1000);
    quiet = loud ? 0 : quiet + 1;
  }
  return onsets;
}
