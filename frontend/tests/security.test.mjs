// A page on another port of this computer, open in the same browser profile
// as Tamsell's own page (so the session cookie is there), tries to drive the
// application: a no-cors fetch, a text/plain form, a script tag, a frame and
// an EventSource. None of them may change anything.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, Scratch, callIn } from './harness.mjs';

let scratch, member, app, chrome, evil;

before(async () => {
  scratch = new Scratch();
  member = scratch.member('Ann', []);
  app = await scratch.app(member);
  chrome = await browser();
});

after(async () => {
  await chrome?.close();
  await app?.stop();
  evil?.close();
  scratch?.remove();
});

// The attacker's page: served from another loopback port, it fires every
// request it can at the bridge and reports what it could read.
function attackerPage(bridge) {
  const call = (method, args) => JSON.stringify({ method, args });
  return `<!doctype html><html><body>
<form id="f" method="POST" action="${bridge}/rpc" enctype="text/plain" target="sink">
  <input name='${call('SetName', ['Mallory']).slice(0, -3)}' value='"]}'>
</form>
<iframe name="sink"></iframe>
<iframe id="framed" src="${bridge}/"></iframe>
<script>
  window.report = { script: 'not loaded', events: 'none', read: 'nothing' };
  const s = document.createElement('script');
  s.src = '${bridge}/theme.js';
  s.onload = () => (window.report.script = 'loaded');
  s.onerror = () => (window.report.script = 'refused');
  document.body.appendChild(s);
  for (const [m, a] of [['SetName', ['Mallory']], ['SetLaunchAtLogin', [true]], ['OpenLink', ['https://evil.example/']], ['DismissHint', ['x']]]) {
    fetch('${bridge}/rpc', { method: 'POST', mode: 'no-cors', credentials: 'include', body: JSON.stringify({ method: m, args: a }) }).catch(() => {});
    fetch('${bridge}/rpc', { method: 'POST', mode: 'no-cors', credentials: 'include', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ method: m, args: a }) }).catch(() => {});
  }
  fetch('${bridge}/rpc', { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: '${call('GetState', [])}' })
    .then((r) => r.text()).then((t) => (window.report.read = t)).catch(() => (window.report.read = 'blocked'));
  const es = new EventSource('${bridge}/events', { withCredentials: true });
  es.onopen = () => (window.report.events = 'open');
  es.onerror = () => { if (window.report.events === 'none') window.report.events = 'refused'; };
  document.getElementById('f').submit();
</script></body></html>`;
}

test('a page on another loopback port can neither call, listen, frame nor load the application', { timeout: 90000 }, async () => {
  const config = join(member.data, 'config.json');
  const bridge = new URL(app.url).origin;
  const ctx = await chrome.newContext();
  // The owner's page opens the application: the session cookie is set in this profile.
  const own = await ctx.newPage();
  await own.goto(app.url);
  await own.locator('#app > *').first().waitFor({ timeout: 30000 });
  const ok = await callIn(own, 'GetState');
  assert.equal(ok.result?.userName, 'Ann', 'the page of its own origin still calls');
  const before = readFileSync(config);

  evil = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(attackerPage(bridge));
  });
  await new Promise((r) => evil.listen(0, '127.0.0.1', r));
  const page = await ctx.newPage();
  await page.goto(`http://127.0.0.1:${evil.address().port}/`);
  await page.waitForTimeout(3000);
  const report = await page.evaluate(() => window.report);

  assert.equal(report.script, 'refused', 'the theme script is not served to another site');
  assert.notEqual(report.events, 'open', 'the event stream is not opened for another site');
  assert.ok(!report.read.includes('Ann'), `another site read an answer: ${report.read}`);
  const framed = page.frames().find((f) => f.name() !== 'sink' && f !== page.mainFrame());
  assert.ok(!(await framed?.content().catch(() => ''))?.includes('id="app"'), 'the application shows in no frame of another site');
  assert.deepEqual(readFileSync(config), before, 'the configuration is byte for byte what it was');
  const after = await callIn(own, 'GetState');
  assert.equal(after.result?.userName, 'Ann');
  await ctx.close();
});
