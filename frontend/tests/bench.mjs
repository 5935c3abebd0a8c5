// Front-end figures: the bundle's size (script and style, raw and gzip), and
// the main window's first paint with 50 worlds, from the start of the page's
// load to the first frame that shows all 50 cards (Chromium's timing, the
// application from TAMSELL_BUILD, default build/release).
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { browser, copyFarm, REPO, Scratch } from './harness.mjs';

const dist = join(REPO, 'frontend/dist/assets');
const sizes = { js: [0, 0], css: [0, 0], font: [0, 0] };
for (const f of readdirSync(dist)) {
  const bytes = readFileSync(join(dist, f));
  const kind = f.endsWith('.js') ? 'js' : f.endsWith('.css') ? 'css' : 'font';
  sizes[kind][0] += bytes.length;
  sizes[kind][1] += gzipSync(bytes).length;
}
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
console.log(`bundle: script ${kb(sizes.js[0])} (${kb(sizes.js[1])} gzip; aim under 250 KB gzip), style ${kb(sizes.css[0])} (${kb(sizes.css[1])} gzip), fonts ${kb(sizes.font[0])}`);

const scratch = new Scratch();
const server = await scratch.server('bench');
const member = scratch.member('Ann', [server]);
// 50 farms on this computer, made from the co-op test farm.
for (let i = 1; i <= 50; i++) copyFarm(member.saves, `Farm${i}_${100000000 + i}`, `Meadow ${i}`);
const app = await scratch.app(member);
const chrome = await browser();
try {
  const page = await chrome.newPage({ viewport: { width: 960, height: 680 } });
  await page.goto(app.url); // sets the session cookie
  await page.waitForFunction(() => document.querySelectorAll('article.card').length >= 50, null, { timeout: 120000 });
  // Each run: a fresh load of the page; the first frame with all 50 cards is recorded by the page itself.
  await page.addInitScript(() => {
    const check = () => {
      if (document.querySelectorAll('article.card').length >= 50) window.__painted50 = performance.now();
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  const runs = [];
  for (let i = 0; i < 7; i++) {
    await page.goto(new URL('/', app.url).href);
    await page.waitForFunction(() => window.__painted50 !== undefined, null, { timeout: 30000 });
    runs.push(await page.evaluate(() => ({
      worlds: window.__painted50,
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
    })));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const w = median(runs.map((r) => r.worlds));
  console.log(`first paint with 50 worlds: ${w.toFixed(0)} ms median of ${runs.length} loads (aim under 300 ms); first contentful paint ${median(runs.map((r) => r.fcp)).toFixed(0)} ms`);
} finally {
  await chrome.close();
  await app.stop();
  await server.stop();
  scratch.remove();
}
