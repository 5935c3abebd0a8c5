// The Settings tab against the real application and real group servers on
// workerd, the group server relaying to the Discord stand-in: the user's
// name, appearance, games, connecting Discord and what reaches the channel,
// and leaving a group. Updating a server needs the Cloudflare setup form and
// its stand-in, so it is not part of this flow. Screenshots go to the test
// artifacts.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, Scratch, shots, callIn } from './harness.mjs';
import { discord, serverWith } from './settings-harness.mjs';

const FARM = 'Coop_123456789';
const LONG = { timeout: 60000 };
let scratch, standin, clover, oak, ann, app, chrome, page, groups;
let invites = 0; // GetInvite calls the page made

const rpc = async (method, ...args) => {
  const r = await callIn(page, method, ...args);
  if (r.error) throw new Error(`${method}: ${r.error}`);
  return r.result;
};
const toast = (text) => page.locator('.toast', { hasText: text }).waitFor(LONG);
const section = (name) => page.locator('section.group', { has: page.getByRole('heading', { name, exact: true }) });
const sw = (scope, name) => scope.getByRole('switch', { name, exact: true });
// Polls until check() holds (up to 30 s).
async function until(check, what) {
  const end = Date.now() + 30000;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`${what} never happened`);
    await new Promise((r) => setTimeout(r, 250));
  }
}
// Screenshots down the page: the settings scroll inside the main area.
async function scrolledShots(name, tops) {
  for (const [i, top] of tops.entries()) {
    await page.locator('main').evaluate((m, y) => (m.scrollTop = y), top);
    await shots(page, `${name}-${i + 1}`);
  }
}

before(async () => {
  scratch = new Scratch();
  standin = await discord();
  [clover, oak] = await Promise.all([
    serverWith(scratch, 'clover', { DISCORD_API_BASE: standin.url }),
    serverWith(scratch, 'oak', { DISCORD_API_BASE: standin.url }),
  ]);
  // Ann is in Oak and Clover; Clover, added last, is shown.
  ann = scratch.member('Ann', [oak, clover], [FARM]);
  app = await scratch.app(ann);
  chrome = await browser();
  page = await (await chrome.newContext()).newPage();
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  page.on('request', (r) => r.url().endsWith('/rpc') && r.postData()?.includes('"GetInvite"') && invites++);
  await page.setViewportSize({ width: 1000, height: 760 });
  await page.goto(app.url);
  await page.getByRole('heading', { name: 'Farms', exact: true }).waitFor(LONG);
  groups = (await rpc('GetState')).groups;
  await rpc('UpdateGroup', groups[0].id, { name: 'Oak' });
  await rpc('UpdateGroup', groups[1].id, { name: 'Clover' });
  // Ann's farm is shared in Clover before she leaves it.
  await until(async () => (await rpc('GetState')).saves.some((s) => s.id === FARM), 'the farm showing');
  await rpc('Upload', groups[1].id, FARM, false);
  await page.keyboard.press('Control+3');
  await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
  await section('Clover').getByText('Connected', { exact: true }).waitFor(LONG);
});

after(async () => {
  await chrome?.close();
  await app?.stop();
  await Promise.all([clover?.stop(), oak?.stop()]);
  await standin?.close();
  if (!process.exitCode) scratch?.remove();
});

test('the name commits on Enter; an empty name goes back', async () => {
  const name = page.getByRole('textbox', { name: 'Your name' });
  assert.equal(await name.inputValue(), 'Ann');
  await name.fill('  ');
  await name.press('Enter');
  assert.equal(await name.inputValue(), 'Ann');
  await name.fill('Annie');
  await name.press('Enter');
  await toast('Name updated');
  assert.equal((await rpc('GetState')).userName, 'Annie');
  assert.equal(await page.locator('.side .me .gname').innerText(), 'Annie');
});

test('checking for updates in a build without the updater says how to update it', async () => {
  await page.getByRole('button', { name: 'Check for updates…' }).click();
  await toast("Couldn't check for updates. This copy was built from source; update it with git pull and make run.");
});

test('dark mode is applied to the page and stored, and back', async () => {
  const root = () => page.evaluate(() => document.documentElement.dataset.theme);
  assert.equal(await root(), 'light');
  await page.getByRole('radio', { name: 'Dark' }).check();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await until(async () => (await rpc('GetTheme')).appearance === 'dark', 'the dark mode stored');
  // The arrow keys move along the palettes and the page follows.
  await page.getByRole('group', { name: 'Color' }).getByRole('radio', { name: 'Clear Sky' }).focus();
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.documentElement.dataset.palette === 'lake');
  await until(async () => (await rpc('GetTheme')).palette === 'lake', 'the palette stored');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.documentElement.dataset.palette === 'clearSky');
  await page.getByRole('radio', { name: 'System' }).check();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  await until(async () => (await rpc('GetTheme')).appearance === 'system', 'the system mode stored');
});

test('a second game turns on and off; the last one stays on', async () => {
  const stardew = sw(page, 'Play Stardew Valley');
  const terraria = sw(page, 'Play Terraria');
  assert.equal(await stardew.isDisabled(), true);
  await page.getByText('Tamsell keeps at least one game on.').waitFor();
  await page.getByText('Turn this on if you play Terraria with your group.').waitFor();
  await terraria.click();
  await page.waitForFunction(() => document.querySelector('[role=switch][aria-label="Play Terraria"]')?.getAttribute('aria-checked') === 'true');
  assert.equal(await stardew.isDisabled(), false);
  assert.equal(await page.getByText('Tamsell keeps at least one game on.').count(), 0);
  await sw(page, 'Open Terraria with Steam').waitFor();
  // Its folder isn't on this computer yet: said once, under the path.
  await page.getByText("This folder doesn't exist yet. It's created when you download a world.").waitFor();
  assert.equal((await rpc('GetState')).games.find((g) => g.id === 'terraria').enabled, true);
  await terraria.click();
  await page.getByText('Tamsell keeps at least one game on.').waitFor();
  assert.equal(await stardew.isDisabled(), true);
  assert.equal((await rpc('GetState')).games.find((g) => g.id === 'terraria').enabled, false);
  assert.equal(invites, 2, 'each group asked for its invite code once, not with every new state');
  await scrolledShots('settings', [0, 700, 1500, 2300, 3100, 99999]);
});

test('Discord: connect, choose what to post, test once in 10 s, disconnect', async () => {
  const group = section('Clover');
  const hook = await standin.webhook();
  const field = group.getByRole('textbox', { name: 'Channel webhook URL' });
  await field.scrollIntoViewIfNeeded();
  await shots(page, 'settings-discord-not-connected');
  // Not a webhook address: the server's words under the field.
  await field.fill('https://example.com/not-a-webhook');
  await group.getByRole('button', { name: 'Connect' }).click();
  await group.getByRole('alert').waitFor();
  await field.fill(`  ${hook.url}  `);
  await group.getByRole('button', { name: 'Connect' }).click();
  await toast('Discord is connected. Tamsell posted a message to say so.');
  await group.locator('.pill').filter({ hasText: /^On$/ }).waitFor();
  await group.getByText('Posting with the webhook “tamsell-updates”. Set by Annie').waitFor();
  await until(async () => (await standin.titles()).includes('Tamsell is connected'), 'the connection message');

  const notes = sw(group, 'Notes');
  assert.equal(await notes.getAttribute('aria-checked'), 'false');
  await notes.click();
  await until(async () => (await rpc('GetDiscord', groups[1].id)).events.notes === true, 'notes turned on');
  assert.equal((await rpc('GetDiscord', groups[1].id)).events.sessions, true, 'the other switches stay');
  assert.equal(await notes.getAttribute('aria-checked'), 'true');

  const send = group.getByRole('button', { name: 'Send test message' });
  await send.click();
  await group.getByText('Sent. Check the channel.').waitFor(LONG);
  assert.equal(await send.isDisabled(), true);
  await send.click({ force: true }).catch(() => {});
  await page.waitForTimeout(1500);
  assert.equal((await standin.titles()).filter((t) => t === 'Test message from Tamsell').length, 1);
  await group.locator('.card', { hasText: 'Discord updates' }).scrollIntoViewIfNeeded();
  await shots(page, 'settings-discord-connected');

  // Replacing offers a new field; Cancel goes back.
  await group.getByRole('button', { name: 'Replace webhook…' }).click();
  await group.getByRole('textbox', { name: 'New webhook URL' }).waitFor();
  await group.getByRole('button', { name: 'Cancel' }).click();
  await group.getByRole('button', { name: 'Disconnect…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Turn off Discord updates for Clover?' });
  await dialog.getByRole('button', { name: 'Disconnect' }).click();
  await toast('Discord updates are off. Tamsell told the channel.');
  assert.equal((await standin.titles()).at(-1), 'Tamsell updates turned off');
  await group.getByRole('textbox', { name: 'Channel webhook URL' }).waitFor();
  assert.equal((await rpc('GetDiscord', groups[1].id)).connected, false);
});

test('leaving a group keeps its worlds here and shows the other group', async () => {
  const group = section('Clover');
  await group.getByText('Shown now').waitFor();
  await group.getByRole('button', { name: 'Leave…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Leave Clover on this computer?' });
  await dialog.getByText('To come back, you\'ll need the invite code.').waitFor();
  await shots(page, 'settings-leave-dialog');
  // Shortcuts wait while the dialog is open.
  await page.keyboard.press('Control+1');
  await page.waitForTimeout(300);
  assert.equal(await dialog.count(), 1, 'the dialog stays open');
  await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await group.getByRole('button', { name: 'Leave…' }).click();
  await dialog.getByRole('button', { name: 'Leave group' }).click();
  await toast('You left Clover. Its farms are still on this computer.');
  const state = await rpc('GetState');
  assert.deepEqual(state.groups.map((g) => g.name), ['Oak']);
  assert.equal(state.activeGroup, groups[0].id);
  assert.ok(state.saves.some((s) => s.id === FARM), 'the farm is still listed');
  assert.ok(existsSync(join(ann.saves, FARM, FARM)), 'the save files stay');
  await page.getByRole('heading', { name: 'Your group', exact: true }).waitFor();
  assert.equal(await page.getByText('Shown now').count(), 0);
  await page.getByRole('button', { name: 'Add another group' }).waitFor();
  await page.locator('.jump').getByRole('button', { name: 'Troubleshooting' }).click();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Troubleshooting');
  await shots(page, 'settings-troubleshooting');
});

test("opened for a group, Settings goes to that group's part; without groups it says so", async () => {
  await page.locator('main').evaluate((m) => (m.scrollTop = 0));
  await rpc('OpenMainWindow', `group:${groups[0].id}/settings`);
  await page.waitForFunction(() => document.activeElement?.textContent === 'Oak');
  assert.ok(await page.locator('main').evaluate((m) => m.scrollTop > 500), 'scrolled down to the group');
  await section('Oak').getByRole('button', { name: 'Leave…' }).click();
  await page.getByRole('dialog', { name: 'Leave Oak on this computer?' }).getByRole('button', { name: 'Leave group' }).click();
  await toast('You left Oak. Its farms are still on this computer.');
  await page.getByText("You're not in a group on this computer.").waitFor();
  await page.getByRole('button', { name: 'Add a group' }).click();
  await page.getByRole('dialog', { name: 'Add a group' }).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('main').evaluate((m) => (m.scrollTop = 99999));
  await shots(page, 'settings-no-group');
});
