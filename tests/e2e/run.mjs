// End-to-end tests of the web UI served by `velmora-live --serve`, in Chromium.
// BUILD_DIR names the build folder; screenshots go to artifacts/.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifactsDir, binaryVersion, launchBrowser, startServer } from './support.mjs';

describe('browser mode', { timeout: 60000 }, () => {
  let server;
  let browser;
  let page;
  const pageErrors = [];

  before(async () => {
    mkdirSync(artifactsDir, { recursive: true });
    server = await startServer();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(server.url);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('shows the app frame with the version of the binary', async () => {
    const version = page.getByTestId('app-version');
    await version.waitFor({ timeout: 10000 });
    assert.equal(await version.textContent(), `v${binaryVersion()}`);
    assert.equal(await page.locator('.top-bar .brand').textContent(), 'Velmora Live');
    await page.screenshot({ path: join(artifactsDir, 'app-frame.png') });
  });

  it('keeps the screens behind the account gate while no account is connected', async () => {
    await page.getByRole('heading', { name: 'Connect Velmora Live' }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator('[data-screen="menu"]').count(), 0);
    await page.screenshot({ path: join(artifactsDir, 'account-gate.png') });
  });

  it('renders on the window background colour without script errors', async () => {
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, 'rgb(2, 6, 23)');
    assert.deepEqual(pageErrors, []);
  });
});
