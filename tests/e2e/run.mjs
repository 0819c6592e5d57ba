// End-to-end walk through the web UI served by `velmora-live --serve`, in Chromium,
// against the dev cloud and a private PulseAudio daemon. BUILD_DIR names the build
// folder; screenshots of every screen go to artifacts/.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { expectAccessible } from './a11y.mjs';
import { artifactsDir, binaryVersion, startStack } from './support.mjs';

describe('a researcher in browser mode', { timeout: 600000 }, () => {
  let stack;
  let cloud;
  let browser;
  let page;
  // Every screen the walk shows is kept as a picture and checked with axe-core.
  const shot = async (name) => {
    await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
    await expectAccessible(page, name);
  };
  const screen = (name) => page.locator(`[data-screen="${name}"]`);

  before(async () => {
    stack = await startStack();
    ({ cloud, browser, page } = stack);
  });

  after(() => stack?.stop());

  it('shows the app frame with the version of the binary on the window background', async () => {
    const version = page.getByTestId('app-version');
    await version.waitFor({ timeout: 10000 });
    assert.equal(await version.textContent(), `v${binaryVersion()}`);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(2, 6, 23)');
  });

  it('connects the account through the approval page, showing nothing else before', async () => {
    await page.getByRole('heading', { name: 'Connect Velmora Live' }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator('[data-screen="menu"]').count(), 0);
    await shot('account-gate');

    await page.getByRole('button', { name: 'Connect Velmora Live' }).click();
    await page.getByText('Complete authorization in your browser.').waitFor({ timeout: 10000 });
    const code = (await page.locator('.user-code').textContent()).trim();
    const link = page.getByRole('link', { name: 'Open in browser' });
    assert.match(await link.getAttribute('href'), new RegExp(`^${cloud.web.replace('127.0.0.1', '(127.0.0.1|localhost)')}`));
    await shot('account-device-code');

    const approval = await browser.context.newPage();
    await approval.goto(await link.getAttribute('href'));
    assert.equal(await approval.locator('input[name="user_code"]').inputValue(), code);
    await approval.getByRole('button', { name: 'Approve' }).click();
    // Closing the page before the cloud has answered could cancel the approval itself.
    await approval.getByText('Device connected.').waitFor({ timeout: 10000 });
    await approval.close();

    await screen('menu').waitFor({ timeout: 20000 });
    await shot('home');
  });

  it('a cloud that accepts but never answers: the gate says what it waits for, then offers Try again', async () => {
    await cloud.admin('faults', { body: { path: '/api/live-sync/account', kind: 'slow', delay_ms: 60000, times: 0 } });
    const reloaded = Date.now();
    await page.reload();
    await page.getByTestId('account-checking').waitFor({ timeout: 1000 });
    assert.ok(Date.now() - reloaded < 3000);
    await shot('account-checking');
    const failed = page.getByTestId('account-check-failed');
    await failed.waitFor({ timeout: 12000 });
    assert.match(await failed.textContent(), /Velmora did not answer in time\./);
    assert.doesNotMatch(await failed.textContent(), /call Velmora|Timeout|curl/i);
    await shot('account-check-failed');

    await cloud.admin('faults', { method: 'DELETE' });
    await page.getByRole('button', { name: 'Try again' }).click();
    await screen('menu').waitFor({ timeout: 20000 });
  });

  it('creates a project, names it and sets a goal; a failing rename shows its message', async () => {
    await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Home' }).click();
    await page.getByTestId('empty-projects').filter({ hasText: 'No projects yet. Start one above to begin your research.' }).waitFor();
    await page.getByRole('button', { name: 'Start project' }).click();
    await screen('batch-detail').waitFor();
    const name = page.getByLabel('Project name');
    assert.equal(await name.inputValue(), '');
    assert.equal(await name.getAttribute('placeholder'), 'Untitled project');
    await name.fill('Checkout study');
    await name.press('Enter');
    await page.getByLabel('Interviews planned').fill('0');
    await page.getByRole('button', { name: 'Set goal' }).click();
    await page.getByText('Enter a whole number between 1 and 10,000.').waitFor();
    await page.getByLabel('Interviews planned').fill('3');
    await page.getByRole('button', { name: 'Set goal' }).click();
    await page.getByText('3 interviews left to reach your goal.').waitFor();
    assert.match(await page.getByTestId('time-budget').innerText(), /10h 0m left of 10h 0m/);
    await shot('project');

    await cloud.admin('faults', { body: { path: '/api/live-sync/folders/*', method: 'PUT', kind: 'status', status: 502, times: 1 } });
    await name.fill('Checkout study 2');
    await name.press('Enter');
    const failure = page.getByRole('alert').filter({ hasText: '502' });
    await failure.waitFor({ timeout: 20000 });
    assert.equal(await name.inputValue(), 'Checkout study');
    await shot('project-rename-failed');
    await cloud.admin('faults', { method: 'DELETE' });
  });

  it('lists the project on Home with its badge, deletes it to the trash and restores it', async () => {
    await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Home' }).click();
    const row = page.getByTestId('project-row').filter({ hasText: 'Checkout study' });
    await row.waitFor();
    // A project in sync with the cloud carries no badge.
    await row.getByTestId('sync-badge').waitFor({ state: 'detached', timeout: 10000 });
    await page.getByRole('button', { name: 'Actions for Checkout study' }).click();
    await page.getByRole('menuitem', { name: 'Delete project' }).click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText('Delete "Checkout study"?').waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await row.waitFor({ state: 'detached', timeout: 20000 });
    await page.getByText('Trash (1)').click();
    await page.getByRole('button', { name: 'Restore' }).click();
    await row.waitFor({ timeout: 20000 });
    await shot('home-projects');
  });

  it('every top-level screen shows its content or a plain message, never a blank page', async () => {
    for (const [label, name] of [
      ['Settings', 'settings'],
      ['Interviews', 'history'],
      ['Home', 'menu'],
    ]) {
      await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: label }).click();
      await screen(name).waitFor();
      await page.waitForLoadState('networkidle');
      const text = (await screen(name).innerText()).trim();
      assert.ok(text.length > 20, `${name} shows something: ${text}`);
      await shot(`screen-${name}`);
    }
  });

  it('keeps the layout at 800x600 without horizontal scrolling', async () => {
    await page.setViewportSize({ width: 800, height: 600 });
    for (const label of ['Home', 'Settings']) {
      await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: label }).click();
      await page.waitForLoadState('networkidle');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `${label} overflows by ${overflow}px at 800x600`);
      await shot(`small-${label.toLowerCase()}`);
    }
    await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Home' }).click();
    await page.getByRole('button', { name: 'Checkout study' }).first().click();
    await screen('batch-detail').waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `the project overflows by ${overflow}px at 800x600`);
    await shot('small-project');
    await page.setViewportSize({ width: 1120, height: 760 });
  });

  it('reaches the controls by keyboard with a visible focus ring', async () => {
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    const outline = await page.evaluate(() => {
      const el = document.activeElement;
      return el && el !== document.body ? getComputedStyle(el).outlineStyle : 'none';
    });
    assert.notEqual(outline, 'none');
  });

  it('ran without script errors', () => {
    assert.deepEqual(stack.pageErrors, []);
  });
});

import './day.mjs';
import './diagnostics.mjs';
import './long_interview.mjs';
import './screen_says.mjs';
