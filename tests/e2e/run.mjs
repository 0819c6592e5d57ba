// Runs the end-to-end walks (BUILD_DIR names the build folder; screenshots of every
// screen go to artifacts/). Each walk starts an app, dev cloud, sound server and
// browser of its own, so they share nothing; most of a walk's time is spent waiting
// on speech played in real time, so walks run side by side, each in its own process.
// The long walk goes first: it is the longest, and the others fill the second slot.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const walks = ['long_interview.mjs', 'browser_mode.mjs', 'day.mjs', 'screen_says.mjs', 'diagnostics.mjs'];
const only = process.argv.slice(2);
const files = (only.length ? only : walks).map((f) => fileURLToPath(new URL(f, import.meta.url)));
const concurrency = process.env.E2E_CONCURRENCY || '2';

const child = spawn(process.execPath, ['--test', `--test-concurrency=${concurrency}`, '--test-reporter=spec', ...files], {
  stdio: 'inherit',
});
child.on('exit', (code, signal) => process.exit(signal ? 1 : code));
