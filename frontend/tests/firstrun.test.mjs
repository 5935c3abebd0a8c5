// New users, each with the real application headless on an empty data folder:
// Ann sets a group up on her Cloudflare account (the API stand-in deploys the
// real server on workerd) and gets an invite code from the invite directory;
// Bo joins with that code. Then setups on accounts that already run groups,
// and the invite dialog. Screenshots of every step go to the test artifacts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { cloudflare, directory, freshApp, newUser } from './firstrun-harness.mjs';
import { ARTIFACTS, browser, CTL, Scratch, shots, STARDEW, callIn } from './harness.mjs';

const LONG = { timeout: 60000 };
let scratch, cf, dir, ann, bo, annApp, boApp, chrome, annPage, boPage, code;

const env = () => ({ ...cf.env, TAMSELL_DIRECTORY_URL: dir.url });
const rpc = (page, method, ...args) =>
  callIn(page, method, ...args);
const heading = (page, name) => page.getByRole('heading', { name, exact: true }).waitFor(LONG);
const button = (page, name) => page.getByRole('button', { name, exact: true });
const config = (user) => JSON.parse(readFileSync(join(user.data, 'config.json'), 'utf8'));

async function open(url, name) {
  const ctx = await chrome.newContext({ viewport: { width: 900, height: 720 } });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  const page = await ctx.newPage();
  page.on('pageerror', (e) => console.error(`page error (${name}): ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && console.error(`console (${name}): ${m.text()}`));
  await page.goto(url);
  return page;
}

before(async () => {
  scratch = new Scratch();
  [cf, dir] = await Promise.all([cloudflare(scratch.dir), directory(scratch.dir)]);
  // Ann has played Stardew Valley on this computer; Bo has no saves at all.
  ann = newUser(scratch.dir, 'ann');
  bo = newUser(scratch.dir, 'bo');
  const saves = join(ann.config, 'StardewValley/Saves');
  mkdirSync(saves, { recursive: true });
  cpSync(join(STARDEW, 'Coop_123456789'), join(saves, 'Coop_123456789'), { recursive: true });
  [annApp, boApp] = await Promise.all([freshApp(ann, env()), freshApp(bo, env())]);
  chrome = await browser();
  [annPage, boPage] = await Promise.all([open(annApp.url, 'Ann'), open(boApp.url, 'Bo')]);
});

// What each page showed when a test ended, for when one fails.
afterEach(async () => {
  for (const [who, page] of [['ann', annPage], ['bo', boPage]]) {
    await page?.screenshot({ path: join(ARTIFACTS, `firstrun-end-${who}.png`) }).catch(() => {});
  }
});

after(async () => {
  await chrome?.close();
  await Promise.all([annApp?.stop(), boApp?.stop()]);
  await Promise.all([cf?.stop(), dir?.stop()]);
  if (!process.exitCode) scratch?.remove();
  else console.error(`kept for a look: ${scratch?.dir}`);
});

test('Ann sets up a group for her friends, then names herself and picks her games', async () => {
  const p = annPage;
  await heading(p, 'Your farm. Your own time.');
  await p.getByText('Share a Stardew Valley farm, a Terraria world or a Valheim world').waitFor();
  await shots(p, 'firstrun-welcome');
  await button(p, 'Get started').click();
  await heading(p, 'How are you joining?');
  await p.getByText('Your group, step 2 of 6').waitFor();
  await shots(p, 'firstrun-choose');

  await p.getByRole('button', { name: /Set up for my group/ }).click();
  await heading(p, 'Set up your group');
  const token = p.getByLabel('API token');
  assert.equal(await token.getAttribute('type'), 'password');
  await token.fill('  too-short-token  ');
  assert.equal(await button(p, 'Set it up').isDisabled(), true, 'a token under 20 characters');
  await button(p, 'Show token').click();
  assert.equal(await token.getAttribute('type'), 'text');
  await p.getByLabel('Group name').fill('Clover Crew');
  await p.getByLabel('Group name').press('Enter');
  await p.getByRole('radio', { name: 'Clear Sky' }).focus();
  await p.keyboard.press('ArrowRight');
  assert.equal(await p.getByRole('radio', { name: 'Lake' }).getAttribute('aria-checked'), 'true');
  await token.fill(cf.token);
  await shots(p, 'firstrun-setup');
  await token.press('Enter');
  await heading(p, 'Setting up your group…');
  await p.getByText('Finding your Cloudflare account').waitFor();
  await shots(p, 'firstrun-setup-running');

  await heading(p, 'Your group is ready');
  const shown = p.getByRole('group', { name: /^Invite code [A-Z0-9 ]+$/ });
  await shown.waitFor();
  code = `TAM-${(await shown.getAttribute('aria-label')).slice('Invite code '.length).replaceAll(' ', '')}`;
  assert.match(code, /^TAM-[23456789ABCDEFGHJKMNPQRSTUVWXYZ]{8}$/);
  await button(p, 'Copy code').click();
  await button(p, 'Copied').waitFor();
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), code);
  await shots(p, 'firstrun-ready');
  await button(p, 'Copy code').waitFor({ timeout: 4000 });
  const group = (await rpc(p, 'GetState')).result.groups[0];
  assert.deepEqual([group.name, group.color], ['Clover Crew', 'lake']);

  await button(p, 'Continue').click();
  await heading(p, 'What should we call you?');
  await p.getByText('Friends in Clover Crew see this next to your saves and posts.').waitFor();
  await p.getByLabel('Your name').fill('  ');
  assert.equal(await button(p, 'Continue').isDisabled(), true);
  await p.getByLabel('Your name').fill('Ann');
  await shots(p, 'firstrun-name');
  await p.getByLabel('Your name').press('Enter');

  await heading(p, 'Which games do you play?');
  const stardew = p.getByRole('checkbox', { name: /Stardew Valley/ });
  await p.getByText('1 farm: Tamsell Acres', { exact: true }).waitFor();
  assert.equal(await stardew.isChecked(), true, 'found with a farm');
  await p.getByText('Not found on this computer').first().waitFor();
  await stardew.uncheck();
  await p.getByText('Pick at least one game.').waitFor();
  assert.equal(await button(p, 'Continue').isDisabled(), true);
  await stardew.check();
  await p.getByRole('checkbox', { name: /Valheim/ }).check();
  await shots(p, 'firstrun-games');
  await button(p, 'Continue').click();

  // Valheim wasn't found: its folder page; the headless app's chooser answers nothing.
  await heading(p, 'Where is your Valheim folder?');
  await button(p, 'Choose…').click();
  // Without a chooser the folder can be typed in, and is checked at once.
  writeFileSync(join(ann.home, 'not-a-folder'), 'x');
  const typed = p.getByLabel('Folder path');
  await typed.fill(join(ann.home, 'not-a-folder'));
  await button(p, 'Use this folder').click();
  await p.getByRole('alert').getByText("That's a file, not a folder.").waitFor();
  await typed.fill(join(ann.home, 'Valheim'));
  await button(p, 'Use this folder').click();
  await p.locator('.where-dir', { hasText: join(ann.home, 'Valheim') }).waitFor();
  assert.equal(config(ann).games.valheim.savesDir, join(ann.home, 'Valheim'));
  await shots(p, 'firstrun-folder');
  await button(p, 'Continue').click();

  // Headless and run from the build folder: where to open Tamsell rather than
  // a tray, and no login item unless asked for.
  await heading(p, "You're all set, Ann");
  await p.getByText('Tamsell runs without a window here.').waitFor();
  const address = `${new URL(p.url()).origin}/`;
  await p.getByRole('link', { name: address }).waitFor();
  assert.equal(await p.getByText('system tray').count(), 0);
  const login = p.getByRole('switch', { name: 'Start Tamsell when I log in' });
  assert.equal(await login.isChecked(), false);
  await login.check();
  await shots(p, 'firstrun-done');
  await button(p, 'Go to my worlds').click();
  await heading(p, 'Worlds');
  await p.locator('article.card').first().waitFor(LONG);
  const cfg = config(ann);
  assert.equal(cfg.onboarded, true);
  assert.equal(cfg.launchAtLogin, true, 'the switch wins over the default');
  assert.equal(existsSync(join(ann.config, 'autostart/com.tamsell.app.qa.desktop')), true);
  assert.deepEqual([cfg.games.stardew.enabled, cfg.games.terraria?.enabled ?? false, cfg.games.valheim.enabled], [true, false, true]);
});

test('Bo joins with the code: a wrong one shows the service\'s message, a pasted one joins at once', async () => {
  const p = boPage;
  await button(p, 'Get started').click();
  await p.getByRole('button', { name: /I have an invite code/ }).click();
  await heading(p, 'Enter your invite code');
  const field = p.getByLabel('Invite code');
  const tick = p.getByLabel('Complete code');
  // An older long code cut short: it looks complete until the application
  // refuses it; then the refusal alone is shown, capitalised.
  await field.fill('TAM-eyJ1IjoiaHR0cHM6Ly9leGFtcGxlLmNvbSIs');
  await p.getByText("That's an older, longer code. It still works.").waitFor();
  await tick.waitFor();
  await button(p, 'Join group').click();
  await p.getByRole('alert').filter({ hasText: /^That invite code doesn't look right$/ }).waitFor(LONG);
  assert.equal(await p.getByText("That's an older, longer code. It still works.").count(), 0);
  assert.equal(await tick.count(), 0, 'no tick beside a refusal');
  await shots(p, 'firstrun-join-refused');
  await field.fill('');
  await field.pressSequentially('tam 2345 67o8');
  assert.equal(await field.inputValue(), 'TAM-2345678');
  await p.getByText('Codes never use 0, O, 1, I or L, so those were skipped.').waitFor();
  assert.equal(await button(p, 'Join group').isDisabled(), true);
  await field.pressSequentially('9');
  assert.equal(await field.inputValue(), 'TAM-23456789');
  await button(p, 'Join group').click();
  await p.getByRole('alert').filter({ hasText: "That invite code wasn't found. Check it with whoever sent it." }).waitFor(LONG);
  assert.equal(await tick.count(), 0, 'no tick beside a refusal');
  assert.equal(await p.getByText('Codes never use 0, O, 1, I or L').count(), 0);
  await shots(p, 'firstrun-join-wrong');
  // A new code typed over the skipped one: no hint about skipped characters.
  await field.fill('');
  await field.pressSequentially('tam 2345 67o8');
  await p.getByText('Codes never use 0, O, 1, I or L, so those were skipped.').waitFor();
  await field.selectText();
  await field.pressSequentially('TAM-2345');
  assert.equal(await p.getByText('Codes never use 0, O, 1, I or L').count(), 0, 'the hint went with the code it was about');

  await p.evaluate((c) => navigator.clipboard.writeText(c.toLowerCase().replace('-', ' ')), code);
  await button(p, 'Paste').click();
  await heading(p, 'What should we call you?');
  await p.getByText('Friends in Clover Crew see this').waitFor();
  await p.getByLabel('Your name').fill('Bo');
  await button(p, 'Continue').click();
  await heading(p, 'Which games do you play?');
  // Nothing found: the first game is ticked, and its folder is asked for.
  assert.equal(await p.getByRole('checkbox', { name: /Stardew Valley/ }).isChecked(), true);
  await shots(p, 'firstrun-games-nothing-found');
  await button(p, 'Continue').click();
  await heading(p, 'Where are your Stardew Valley saves?');
  await button(p, 'Continue').click();
  await button(p, 'Go to my farms').click();
  await heading(p, 'Farms');
  const [annState, boState] = await Promise.all([rpc(annPage, 'GetState'), rpc(p, 'GetState')]);
  assert.equal(boState.result.groups.length, 1);
  assert.equal(boState.result.groups[0].name, 'Clover Crew');
  assert.equal(new URL(boState.result.groups[0].serverUrl).host, new URL(annState.result.groups[0].serverUrl).host);
  await shots(p, 'firstrun-bo-joined');

  // The same code again, from the add-a-group dialog: already in that group.
  await p.getByRole('button', { name: 'Clover Crew menu' }).click();
  await p.getByRole('menuitem', { name: 'Add another group' }).click();
  await heading(p, 'Add a group');
  await shots(p, 'dialog-add-group');
  // Each step of the dialog takes the focus: the choice, then the code field.
  assert.equal(await p.evaluate(() => document.activeElement?.textContent?.trim().startsWith('Join a group')), true);
  await p.getByRole('button', { name: /Join a group/ }).click();
  await heading(p, 'Join a group');
  await p.waitForFunction(() => document.activeElement?.getAttribute('placeholder') === 'TAM-XXXXXXXX');
  await button(p, 'Back').click();
  await heading(p, 'Add a group');
  await p.waitForFunction(() => document.activeElement?.textContent?.trim().startsWith('Join a group'));
  await p.getByRole('button', { name: /Join a group/ }).click();
  await heading(p, 'Join a group');
  await p.getByLabel('Invite code').fill(code);
  await shots(p, 'dialog-join');
  await button(p, 'Join group').click();
  await p.locator('.toast', { hasText: "You're already in Clover Crew on this computer." }).waitFor(LONG);
  assert.equal(await p.getByRole('dialog').count(), 0);
});

test('someone already in a group (joined from another window) starts at the name, counting only the steps left', async () => {
  const cy = newUser(scratch.dir, 'cy');
  const cyApp = await freshApp(cy, env());
  try {
    const p = await open(cyApp.url, 'Cy');
    await heading(p, 'Your farm. Your own time.');
    const joined = await rpc(p, 'JoinGroup', code);
    assert.equal(joined.error, undefined, joined.error);
    await p.reload();
    await heading(p, 'What should we call you?');
    await p.getByText('Your name, step 1 of 4').waitFor();
    await shots(p, 'firstrun-joined-name');
    await p.getByLabel('Your name').fill('Cy');
    await button(p, 'Continue').click();
    await heading(p, 'Which games do you play?');
    await p.getByText('Your games, step 2 of 4').waitFor();
    await p.close();
  } finally {
    await cyApp.stop();
  }
});

test('setting up on accounts that already run groups offers what each allows', async () => {
  const p = annPage;
  const addGroup = async () => {
    await p.getByRole('button', { name: 'Clover Crew menu' }).click();
    await p.getByRole('menuitem', { name: 'Add another group' }).click();
    await p.getByRole('button', { name: /Set up a new group/ }).click();
    await heading(p, 'Set up a group');
  };
  // Ann's own account runs Clover Crew's suffixed server: a new group only.
  await addGroup();
  await shots(p, 'dialog-setup');
  await p.getByLabel('API token').fill(cf.token);
  await button(p, 'Set it up').click();
  await heading(p, 'This account already has a group');
  await p.getByText(/^This Cloudflare account already runs a Tamsell group\. A new group/).waitFor();
  assert.equal(await button(p, 'Replace the existing group…').count(), 0);
  await button(p, 'Make a new group').waitFor();
  await shots(p, 'dialog-setup-has-groups');
  // A new group beside it, whose upload Cloudflare refuses: the step that was
  // running is crossed out; trying again asks the account again.
  await cf.control('/standin/faults', { call: 'upload', status: 400, code: 10021, message: 'Uncaught Error: stand-in refusal' });
  await button(p, 'Make a new group').click();
  await heading(p, "Setup didn't finish");
  await p.getByRole('alert').filter({ hasText: 'stand-in refusal' }).waitFor();
  assert.equal(await p.locator('.steps li.failed').innerText(), "Deploying your group's server");
  assert.equal(await p.locator('.steps li.done').count(), 2);
  await shots(p, 'dialog-setup-failed');
  await button(p, 'Try again').click();
  await heading(p, 'This account already has a group');
  await button(p, 'Back').click();
  await heading(p, 'Set up a group');
  assert.equal(await p.getByLabel('API token').inputValue(), '', 'Back clears the token');
  await p.keyboard.press('Escape');

  // Another account where an older setup made the first, unsuffixed server
  // (tamsellctl, on a data folder of its own): it can be replaced.
  const other = `other-${cf.token}`;
  await cf.control('/standin/tokens', { token: other, accounts: [{ name: 'Farm account', r2: true }] });
  const tokenFile = join(scratch.dir, 'other-token');
  writeFileSync(tokenFile, other, { mode: 0o600 });
  const old = newUser(scratch.dir, 'old');
  execFileSync(CTL, ['group', 'setup', tokenFile, '--mode', 'replace'], { env: { ...process.env, ...env(), TAMSELL_HOME: old.data } });
  await addGroup();
  await p.getByLabel('API token').fill(other);
  await button(p, 'Set it up').click();
  await heading(p, 'This account already has a group');
  await button(p, 'Replace the existing group…').click();
  await heading(p, 'Replace the existing group?');
  await shots(p, 'dialog-setup-replace');
  await button(p, 'Replace it').click();
  await heading(p, 'Your group is ready');
  await p.getByRole('group', { name: /^Invite code / }).waitFor();
  await shots(p, 'dialog-setup-ready');
  await button(p, 'Done').click();
  const state = (await cf.control('/standin/state')).accounts;
  const farm = state.find((a) => a.name === 'Farm account');
  assert.equal(farm.scripts.tamsell.uploads, 2, 'the existing server was replaced');
  const groups = (await rpc(p, 'GetState')).result.groups;
  assert.equal(groups.length, 2);

  // The invite dialog shows the active group's code.
  await p.getByRole('button', { name: 'Invite friends' }).first().click();
  await p.getByRole('group', { name: /^Invite code / }).waitFor(LONG);
  await shots(p, 'dialog-invite');
  await button(p, 'Done').click();
});

// Last, since it leaves the invite directory not hearing this computer for a
// while: past its limit of wrong codes, Join says how long to wait.
test('a network that tried too many wrong codes is told how long to wait', async () => {
  const p = boPage;
  for (let i = 0; i < 21; i++) await rpc(p, 'JoinGroup', 'TAM-23456789');
  await p.getByRole('button', { name: 'Clover Crew menu' }).click();
  await p.getByRole('menuitem', { name: 'Add another group' }).click();
  await p.getByRole('button', { name: /Join a group/ }).click();
  await heading(p, 'Join a group');
  await p.getByLabel('Invite code').fill('TAM-23456789');
  await button(p, 'Join group').click();
  const alert = p.getByRole('alert').filter({ hasText: /^Too many wrong invite codes were tried from your network, so the invite directory isn't answering it for now\. Try again in / });
  await alert.waitFor(LONG);
  await shots(p, 'dialog-join-throttled');
  await p.keyboard.press('Escape');
  await p.getByRole('dialog').waitFor({ state: 'detached' });
});
