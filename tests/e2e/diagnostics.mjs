// Analytics and diagnostics through browser mode: interface events are accepted
// (never "not available"), the bundle text is served, and each archive export
// lands in the export folder under a fresh name.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startServer } from './support.mjs';

describe('analytics and diagnostics in browser mode', { timeout: 60000 }, () => {
  let server;
  let browser;
  let page;
  const trackAnswers = [];

  // Calls an operation the way the page's bridge does, from inside the page.
  async function rpc(op, ...args) {
    return page.evaluate(
      async ({ op, args }) => {
        const token = new URL(location.href).searchParams.get('token');
        const res = await fetch(`/rpc/${op}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
        return { status: res.status, body: await res.json() };
      },
      { op, args },
    );
  }

  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on('response', async (res) => {
      if (res.url().includes('/rpc/TrackUIEvent')) trackAnswers.push(await res.json());
    });
    await page.goto(server.url);
    await page.getByRole('heading', { name: 'Connect Velmora Live' }).waitFor({ timeout: 10000 });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('accepts interface events, also before any database exists', async () => {
    const navigation = await rpc('TrackUIEvent', 'navigation.screen', '{"from":"menu","to":"settings"}');
    assert.deepEqual(navigation, { status: 200, body: { result: null } });
    const invalid = await rpc('TrackUIEvent', 'Not A Name', '42');
    assert.deepEqual(invalid, { status: 200, body: { result: null } });
    for (const answer of trackAnswers) assert.deepEqual(answer, { result: null });
  });

  it('serves the readable bundle of the logs', async () => {
    const { status, body } = await rpc('GetLogsBundleText');
    assert.equal(status, 200);
    assert.match(body.result, /^=== Velmora — session logs ===\n/);
  });

  it('exports each archive under a fresh name in the export folder', async () => {
    const first = await rpc('ExportLogsBundle');
    const second = await rpc('ExportLogsBundle');
    const downloads = join(server.home, 'Downloads');
    assert.equal(first.status, 200);
    assert.match(first.body.result, /velmora-diagnostics-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}\.zip$/);
    assert.notEqual(second.body.result, first.body.result);
    for (const path of [first.body.result, second.body.result]) {
      assert.ok(path.startsWith(downloads + '/'), path);
      assert.ok(existsSync(path) && statSync(path).size > 0, path);
    }
    assert.equal(readdirSync(downloads).length, 2);
  });
});
