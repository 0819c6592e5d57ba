// What the end-to-end tests stand on: velmora-live in browser mode inside a private
// home, and Debian's Chromium driven through playwright-core with a fresh profile.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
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
// in a temporary home, and resolves once it prints its address.
export async function startServer({ timeoutMs = 20000 } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'velmora-e2e-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
  };
  mkdirSync(env.XDG_DATA_HOME);
  mkdirSync(env.XDG_CONFIG_HOME);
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
