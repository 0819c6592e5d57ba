// What every screen of the walks must give every user: axe-core finds no serious or
// critical problem on it, and a screen's main action can be reached without
// scrolling in a small window.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The serious and critical findings of axe-core on the page as it is now, each as
// "rule: help" with the first elements it names.
export async function axeFindings(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  return page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ['violations'] });
    return violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  });
}

export async function expectAccessible(page, where) {
  assert.deepEqual(await axeFindings(page), [], `axe-core on ${where}`);
}

// The element is inside the viewport and nothing covers it, with the page scrolled
// to its top and to its bottom.
export async function expectInView(page, locator, what) {
  const { width, height } = page.viewportSize();
  for (const end of ['top', 'bottom']) {
    await page.evaluate((e) => window.scrollTo(0, e === 'top' ? 0 : document.documentElement.scrollHeight), end);
    const box = await locator.boundingBox();
    assert.ok(box, `${what} is shown`);
    const inside = box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height;
    assert.ok(inside, `${what} in a ${width}x${height} window scrolled to the ${end}: ${JSON.stringify(box)}`);
    const onTop = await locator.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
    });
    assert.ok(onTop, `${what} is not covered when scrolled to the ${end}`);
  }
  await page.evaluate(() => window.scrollTo(0, 0));
}
