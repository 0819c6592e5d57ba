// What the end-to-end tests stand on: velmora-live in browser mode inside a private
// home, the dev cloud on free ports, a private PulseAudio daemon with null sinks,
// and Debian's Chromium driven through playwright-core with a fresh profile.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const artifactsDir = new URL('./artifacts/', import.meta.url).pathname;

export function binaryPath() {
  const buildDir = process.env.BUILD_DIR;
  if (!buildDir) throw new Error('BUILD_DIR must name the build folder holding velmora-live');
  return join(buildDir, 'velmora-live');
}

// The same version the binary reports on its command line.
export function binaryVersion() {
  return execFileSync(binaryPath(), ['--version'], { encoding: 'utf8' }).trim();
}

// Starts `velmora-live --serve --port 0` with its data, config and working folder
// in a temporary home (or in `home`, left by a server that crashed), and resolves
// once it prints its address. `env` adds variables (the dev cloud's host, the
// PulseAudio server).
export async function startServer({ timeoutMs = 20000, env: extraEnv = {}, home: reused } = {}) {
  const home = reused ?? mkdtempSync(join(tmpdir(), 'velmora-e2e-'));
  const env = {
    ...process.env,
    ...extraEnv,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
  };
  mkdirSync(env.XDG_DATA_HOME, { recursive: true });
  mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  const child = spawn(binaryPath(), ['--serve', '--port', '0'], { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));

  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail(`no address printed within ${timeoutMs} ms`), timeoutMs);
    const lines = createInterface({ input: child.stdout });
    function fail(why) {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`velmora-live --serve: ${why}\n${stderr}`));
    }
    lines.on('line', (line) => {
      const m = line.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_-]+/);
      if (m) {
        clearTimeout(timer);
        child.stdout.resume(); // keep draining so the server never blocks on a full pipe
        resolve(m[0]);
      }
    });
    child.on('exit', (code, signal) => fail(`exited (${signal ?? code}) before printing its address`));
    child.on('error', (err) => fail(err.message));
  });

  return {
    url,
    home,
    // Ends the process at once, as a crash would, and keeps its home.
    async crash() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await exited;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(killer);
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A headless Chromium with a new, empty profile and no traffic of its own.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'velmora-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1120, height: 760 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const repoRoot = new URL('../../', import.meta.url).pathname;

// A port nobody listens on right now (the child binds it a moment later).
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitUntil(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check().catch(() => false)) return;
    if (Date.now() > deadline) throw new Error(`${what} within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The dev cloud on free ports, gone with this process. `admin` calls its admin API.
export async function startDevCloud({ args = [] } = {}) {
  for (let attempt = 0; ; attempt++) {
    const apiPort = await freePort();
    const webPort = await freePort();
    const child = spawn(
      '/usr/bin/python3',
      [join(repoRoot, 'tools/devcloud/devcloud.py'), '--api-port', String(apiPort), '--web-port', String(webPort), '--quiet', '--parent-pid', String(process.pid), ...args],
      { stdio: ['ignore', 'ignore', 'inherit'] },
    );
    const api = `http://127.0.0.1:${apiPort}`;
    try {
      await waitUntil(async () => child.exitCode === null && (await fetch(`${api}/__admin/health`)).ok, 15000, 'dev cloud did not come up');
    } catch (err) {
      child.kill('SIGKILL');
      if (attempt < 2) continue;
      throw err;
    }
    return {
      api,
      web: `http://127.0.0.1:${webPort}`,
      hostSpec: `local_${apiPort}|${webPort}`,
      async admin(path, { method = 'POST', body } = {}) {
        const res = await fetch(`${api}/__admin/${path}`, {
          method,
          headers: { 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        const text = await res.text();
        if (!res.ok) throw new Error(`dev cloud ${method} ${path}: ${res.status} ${text}`);
        return text ? JSON.parse(text) : null;
      },
      async stop() {
        if (child.exitCode !== null) return;
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      },
    };
  }
}

// A private PulseAudio daemon with a null output (its monitor is the call audio)
// and a null "microphone"; `play` speaks text into the output with espeak-ng.
export function startPulse() {
  const dir = join(mkdtempSync(join(tmpdir(), 'velmora-e2e-pulse-')), 'pulse');
  const script = join(repoRoot, 'scripts/pulse-private');
  execFileSync(script, ['start', dir], { stdio: 'inherit' });
  const env = { PULSE_SERVER: `unix:${dir}/native`, PULSE_RUNTIME_PATH: dir };
  const readers = [];
  return {
    env,
    // Speaks `text` into an output (the one the app captures as call audio by default;
    // "velmora_mic" is heard as the microphone); resolves when playback has finished.
    play(text, device = 'velmora_null') {
      const wav = join(dir, `speech-${Date.now()}.wav`);
      execFileSync('espeak-ng', ['-w', wav, text]);
      return new Promise((resolve, reject) => {
        const p = spawn('paplay', [`--device=${device}`, wav], { env: { ...process.env, ...env }, stdio: 'ignore' });
        p.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay exited ${code}`))));
      });
    },
    // Keeps a low-latency reader on a null sink's monitor: an idle null sink renders in
    // blocks of about 2 s, so a capture that starts on it would see its first audio late.
    listen(monitor) {
      readers.push(spawn('parec', ['-d', monitor, '--latency-msec=20'], { env: { ...process.env, ...env }, stdio: 'ignore' }));
    },
    // Runs pactl against this daemon (a new output, another default device).
    pactl(...args) {
      return execFileSync('pactl', args, { env: { ...process.env, ...env }, encoding: 'utf8' });
    },
    stop() {
      for (const r of readers) r.kill();
      execFileSync(script, ['stop', dir], { stdio: 'inherit' });
    },
  };
}

// The stand-in research worker (tests/support/research_worker.py) on the app's database
// under `home`: runs the commands, one JSON object each, and resolves with their results.
export function researchWorker(home, commands) {
  const [db] = readdirSync(home, { recursive: true }).filter((p) => p.split('/').at(-1) === 'talvo.sqlite');
  if (!db) throw new Error(`no database under ${home}`);
  const out = execFileSync('/usr/bin/python3', [join(repoRoot, 'tests/support/research_worker.py'), join(home, db)], {
    input: commands.map((c) => JSON.stringify(c)).join('\n') + '\n',
    encoding: 'utf8',
  });
  return out
    .trim()
    .split('\n')
    .map((line) => {
      const answer = JSON.parse(line);
      if (!answer.ok) throw new Error(`research worker: ${answer.error}`);
      return answer.result;
    });
}

// An operation called as the page calls it in browser mode, on the server of `stack`.
export async function rpc(stack, op, ...args) {
  const { origin, searchParams } = new URL(stack.server.url);
  const res = await fetch(`${origin}/rpc/${op}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${searchParams.get('token')}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const answer = await res.json();
  if ('error' in answer) throw new Error(`${op}: ${answer.error}`);
  return answer.result;
}

// Everything a walk through the interface stands on: the dev cloud, a private
// PulseAudio daemon, the app in browser mode reaching both, and a page open on it
// that keeps its script errors. `stop` ends whatever did start.
export async function startStack({ cloudArgs = [], env = {} } = {}) {
  mkdirSync(artifactsDir, { recursive: true });
  const stack = { pageErrors: [] };
  stack.stop = async () => {
    await stack.browser?.close();
    await stack.server?.stop();
    stack.pulse?.stop();
    await stack.cloud?.stop();
  };
  try {
    stack.cloud = await startDevCloud({ args: cloudArgs });
    stack.pulse = startPulse();
    stack.env = { VELMORA_LOCAL_HOST: stack.cloud.hostSpec, ...stack.pulse.env, ...env };
    stack.server = await startServer({ env: stack.env });
    stack.browser = await launchBrowser();
    stack.page = await stack.browser.context.newPage();
    stack.page.on('pageerror', (err) => stack.pageErrors.push(err.message));
    await stack.page.goto(stack.server.url);
    return stack;
  } catch (err) {
    await stack.stop();
    throw err;
  }
}
