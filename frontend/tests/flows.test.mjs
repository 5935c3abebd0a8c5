// Two friends, each with the real application running headless on their own
// data and save folders, against real group servers on workerd, in Chromium:
// sharing, choosing a farmer, downloading, conflicts, the tray panel and a
// server going away and coming back. Screenshots go to the test artifacts.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, copyFarm, Scratch, shots, callIn } from './harness.mjs';

const FARM = 'Coop_123456789';
const CARD = 'article.card[aria-label="Tamsell Acres Farm"]';
const LONG = { timeout: 60000 };
let scratch, s1, s2, ann, bo, annApp, boApp, chrome, annCtx, boCtx, annMain, boMain, annTray, unnamedColours;

// A new in-game day in a member's copy of the farm (as sleeping in the game would write it).
function playDay(member, day) {
  const file = join(member.saves, FARM, FARM);
  const xml = readFileSync(file, 'utf8');
  writeFileSync(file, xml.replace(/<dayOfMonth>\d+<\/dayOfMonth>/, `<dayOfMonth>${day}</dayOfMonth>`));
}
const dayOf = (member) => /<dayOfMonth>(\d+)<\/dayOfMonth>/.exec(readFileSync(join(member.saves, FARM, FARM), 'utf8'))?.[1];
const rpc = (page, method, ...args) =>
  callIn(page, method, ...args);
// Waits for something to show; when it doesn't, says what the page showed instead.
async function shows(page, locator, what) {
  try {
    await locator.waitFor(LONG);
  } catch (e) {
    const seen = await page.locator('.toast, article.card .status, .row .status').allInnerTexts().catch(() => []);
    throw new Error(`${what} never showed; the page showed: ${JSON.stringify(seen)}`, { cause: e });
  }
}
const toast = (page, text) => shows(page, page.locator('.toast', { hasText: text }), `the toast "${text}"`);
const status = (page, text) => shows(page, page.locator(CARD).locator('.status', { hasText: text }), `the status "${text}"`);

async function open(ctx, url, fragment = '', size = { width: 960, height: 680 }) {
  const page = await ctx.newPage();
  page.on('pageerror', (e) => console.error(`page error (${fragment || 'main'}): ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && console.error(`console (${fragment || 'main'}): ${m.text()}`));
  await page.setViewportSize(size);
  await page.goto(url + fragment);
  return page;
}

before(async () => {
  scratch = new Scratch();
  [s1, s2] = await Promise.all([scratch.server('clover'), scratch.server('oak')]);
  // Cy shares another farm in the second group and never opens Tamsell.
  const cy = scratch.member('Cy', [s2]);
  copyFarm(cy.saves, 'Meadow_987654321', 'Meadow');
  scratch.ctl(cy.home, 'sync', 'upload', 'Meadow_987654321', '--force');
  // Ann hosts the co-op farm; Bo is one of its farmhands. Both are in both
  // groups, the second added (and active) first in neither's order.
  ann = scratch.member('Ann', [s2, s1], [FARM]);
  bo = scratch.member('Bo', [s2, s1]);
  [annApp, boApp] = await Promise.all([scratch.app(ann), scratch.app(bo)]);
  chrome = await browser();
  annCtx = await chrome.newContext();
  boCtx = await chrome.newContext();
  [annMain, boMain] = await Promise.all([open(annCtx, annApp.url), open(boCtx, boApp.url)]);
  // The groups' colours while nobody has named or coloured them, as each sees them.
  const colours = async (page) => {
    const icons = page.locator('nav[aria-label="Groups"] .gi');
    await icons.nth(1).waitFor(LONG);
    return icons.evaluateAll((els) => els.map((e) => e.dataset.colour));
  };
  unnamedColours = await Promise.all([colours(annMain), colours(boMain)]);
  // Names the groups go by, set through the application itself.
  const groups = (await rpc(annMain, 'GetState')).result.groups;
  await rpc(annMain, 'UpdateGroup', groups[1].id, { name: 'Clover' });
  await rpc(annMain, 'UpdateGroup', groups[0].id, { name: 'Oak' });
});

after(async () => {
  await chrome?.close();
  await Promise.all([annApp?.stop(), boApp?.stop()]);
  await Promise.all([s1?.stop(), s2?.stop()]);
  if (!process.exitCode) scratch?.remove();
});

test('a group nobody has given a look has the same colour for every member', () => {
  const [annSees, boSees] = unnamedColours;
  assert.deepEqual(annSees, boSees);
});

test('Ann shares her farm and Bo sees it appear without reloading', async () => {
  await annMain.locator(CARD).waitFor(LONG);
  await status(annMain, 'Only on this computer');
  await annMain.getByRole('heading', { name: 'Farms', exact: true }).waitFor();
  await shots(annMain, 'worlds-before-sharing');
  await annMain.getByRole('button', { name: 'Share to Clover: Tamsell Acres Farm' }).click();
  await toast(annMain, 'Tamsell Acres Farm is shared. Friends in your group can play it now.');
  await status(annMain, 'Up to date');
  // Bo's page was open all along.
  await status(boMain, 'Ready to download');
  assert.equal(await boMain.locator(CARD).getByRole('button', { name: 'Choose character: Tamsell Acres Farm' }).count(), 1);
  await shots(boMain, 'worlds-friend-shared');
});

test('Bo picks his farmer and downloads, the dialog keeping the focus inside', async () => {
  const choose = boMain.getByRole('button', { name: 'Choose character: Tamsell Acres Farm' });
  await choose.click();
  const dialog = boMain.getByRole('dialog', { name: 'Who are you on Tamsell Acres Farm?' });
  await dialog.waitFor();
  assert.equal(await dialog.getByRole('radio', { name: 'Bo' }).isChecked(), true, 'Bo is suggested by name');
  assert.match(await dialog.locator('label', { hasText: 'Bo' }).innerText(), /Looks like you/);
  assert.match(await dialog.locator('label', { hasText: 'Ann' }).innerText(), /Played by Ann/);
  assert.equal(await dialog.getByRole('radio', { name: 'Ann' }).isDisabled(), true);
  assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true);
  await shots(boMain, 'dialog-character');
  // Escape closes it and gives the focus back to the card's button.
  await boMain.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await choose.evaluate((b) => b === document.activeElement), true);

  await choose.click();
  await dialog.getByRole('button', { name: 'Play as Bo' }).click();
  await toast(boMain, 'Ready. Open Stardew Valley. Load Tamsell Acres Farm when it opens.');
  await status(boMain, 'Up to date');
  assert.equal(dayOf(bo), '14');
  await boMain.locator(CARD).getByText('Playing as Bo').waitFor();
});

test('Ann and Bo play in parallel: keeping the shared version and keeping one\'s own both work', async () => {
  // Round one: Ann's day 15 reaches the group first, then Bo saves day 16.
  playDay(ann, 15);
  await boMain.locator(CARD).getByText('New from Ann').waitFor(LONG);
  playDay(bo, 16);
  await status(boMain, 'Needs a decision');
  await boMain.getByRole('button', { name: 'Choose a version: Tamsell Acres Farm' }).click();
  let dialog = boMain.getByRole('dialog', { name: 'Which version should everyone keep?' });
  await dialog.waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Pick a version' }).isDisabled(), true);
  await dialog.getByText('Nothing is lost either way').waitFor();
  await dialog.getByText('Tamsell Acres was played on two computers since it was last shared.').waitFor();
  assert.match(await dialog.locator('label', { hasText: 'Your version' }).innerText(), /1 day further along/);
  await shots(boMain, 'dialog-version');
  await dialog.getByRole('radio', { name: /Shared version/ }).check();
  await dialog.getByText('Your copy is backed up on this computer first').waitFor();
  await dialog.getByRole('button', { name: 'Keep shared version' }).click();
  await toast(boMain, 'Switched to the shared version. Your copy is in Backups.');
  await status(boMain, 'Up to date');
  assert.equal(dayOf(bo), '15', "Bo's copy is the shared one");

  // Round two: the same again, and Bo keeps his own this time.
  playDay(ann, 17);
  await boMain.locator(CARD).getByText('New from Ann').waitFor(LONG);
  playDay(bo, 18);
  await status(boMain, 'Needs a decision');
  await boMain.getByRole('button', { name: 'Choose a version: Tamsell Acres Farm' }).click();
  dialog = boMain.getByRole('dialog', { name: 'Which version should everyone keep?' });
  await dialog.getByRole('radio', { name: /Your version/ }).check();
  await dialog.getByText("Ann's version stays in the group's history, so nothing is lost.").waitFor();
  await dialog.getByRole('button', { name: 'Keep my version' }).click();
  await toast(boMain, 'Your version is now the one everyone plays.');
  await status(boMain, 'Up to date');
  await annMain.locator(CARD).getByText('New from Bo').waitFor(LONG);
});

test('the decision dialogs: from a section, from the menu, and after saying there is no farmer', async () => {
  for (const [query, title, name] of [
    ['coop', /^Join \w+'s game once$/, ''],
    ['duplicate', 'Your group already has a Tamsell Acres Farm', 'dialog-duplicate'],
  ]) {
    await rpc(boMain, 'OpenMainWindow', `farm:${FARM}?dialog=${query}`);
    const dialog = boMain.getByRole('dialog', { name: title });
    await dialog.waitFor();
    if (name) await shots(boMain, name);
    await boMain.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  }
  // The world page, then its "More" menu's remove dialog (cancelled).
  await boMain.getByRole('button', { name: 'More for Tamsell Acres Farm' }).click();
  await boMain.getByRole('menuitem', { name: 'Remove from group…' }).click();
  const remove = boMain.getByRole('dialog', { name: 'Remove Tamsell Acres Farm from the group?' });
  await remove.getByText('Shared by Ann. This deletes its shared copies').waitFor();
  await shots(boMain, 'dialog-remove');
  await remove.getByRole('button', { name: 'Cancel' }).click();
  await remove.waitFor({ state: 'detached' });

  // A section in the other group switches to it first: Cy's farm in Oak.
  const oak = (await rpc(boMain, 'GetState')).result.groups.find((g) => g.name === 'Oak');
  await rpc(boMain, 'OpenMainWindow', `group:${oak.id}/farm:Meadow_987654321?dialog=wronghost`);
  const wrong = boMain.getByRole('dialog', { name: "You played as Cy's character" });
  await wrong.waitFor(LONG);
  await wrong.getByText('Tamsell held back your last session on Meadow. Choose what everyone keeps.').waitFor();
  assert.equal(await boMain.locator('nav[aria-label="Groups"] button[aria-current="true"]').getAttribute('title'), 'Oak');
  await wrong.getByRole('radio', { name: /Share my session anyway/ }).check();
  await wrong.getByRole('button', { name: 'Share anyway' }).waitFor();
  await shots(boMain, 'dialog-wrong-host');
  await wrong.getByRole('button', { name: 'Decide later' }).click();
  await wrong.waitFor({ state: 'detached' });
  // Ctrl+1 goes back to the worlds page.
  await boMain.keyboard.press('Control+1');
  await boMain.getByRole('heading', { name: 'Farms', exact: true }).waitFor();

  // Bo says he has no farmer there: the co-op dialog follows, and playing as
  // Cy is offered.
  const meadow = boMain.locator('article.card[aria-label="Meadow Farm"]');
  await meadow.getByRole('button', { name: 'Choose character: Meadow Farm' }).click(LONG);
  const character = boMain.getByRole('dialog', { name: 'Who are you on Meadow Farm?' });
  await character.getByRole('radio', { name: "I don't have a farmer here yet" }).check();
  await character.getByRole('button', { name: 'Continue' }).click();
  const coop = boMain.getByRole('dialog', { name: "Join Cy's game once" });
  await coop.waitFor(LONG);
  await coop.getByText('Your farmer is created the first time you join Meadow through Co-op while Cy hosts it.').waitFor();
  await shots(boMain, 'dialog-coop');
  await coop.getByRole('button', { name: 'Got it' }).click();
  await meadow.locator('.status', { hasText: 'No farmer for you yet' }).waitFor(LONG);
  await meadow.getByRole('button', { name: "Join Cy's game: Meadow Farm" }).waitFor();
  await meadow.getByRole('button', { name: 'More for Meadow Farm' }).click();
  await boMain.getByRole('menuitem', { name: "Play as Cy's character…" }).click();
  const asHost = boMain.getByRole('dialog', { name: "Play as Cy's character?" });
  await asHost.getByText('with their house and inventory').waitFor();
  await shots(boMain, 'dialog-play-as-host');
  await asHost.getByRole('button', { name: 'Cancel' }).click();
  await asHost.waitFor({ state: 'detached' });
});

test('the tray panel lists groups by attention and its row action downloads', async () => {
  annTray = await open(annCtx, annApp.url, '#tray', { width: 360, height: 520 });
  const heads = annTray.locator('.shead');
  await heads.first().waitFor(LONG);
  // Clover has Bo's new version, Oak only a friend's farm to download: Clover
  // comes first although Oak is first in Ann's order.
  assert.deepEqual(await heads.locator('.gname').allInnerTexts(), ['Clover', 'Oak']);
  await heads.nth(1).getByText('1 to download').waitFor();
  assert.equal(await annTray.locator('.row').count(), 1, "the friend's farm in Oak has no row");
  await annTray.locator('.pill', { hasText: 'Connected' }).waitFor();
  await shots(annTray, 'tray-panel');
  await annTray.getByRole('button', { name: 'Download: Tamsell Acres Farm' }).click();
  await toast(annTray, 'Ready. Open Stardew Valley.');
  await annTray.locator('.row', { hasText: 'Tamsell Acres' }).getByText('Up to date').waitFor(LONG);
  assert.equal(dayOf(ann), '18', "Bo's day reached Ann's save folder");
  // The arrows move between the panel's buttons.
  await annTray.locator('header button').last().focus();
  await annTray.keyboard.press('ArrowDown');
  assert.equal(await annTray.evaluate(() => document.activeElement?.className.includes('shead')), true);
  // A name too long for the panel is cut with "…", the row staying inside the panel.
  const name = annTray.locator('.row', { hasText: 'Tamsell Acres' }).locator('.name > *').first();
  const cut = await name.evaluate((el) => {
    el.textContent += ' by the Old Mill, Beyond the River and the Long Meadow';
    const row = el.closest('.row').getBoundingClientRect();
    return { overflow: getComputedStyle(el).textOverflow, cut: el.scrollWidth > el.clientWidth, inside: row.right <= innerWidth };
  });
  assert.deepEqual(cut, { overflow: 'ellipsis', cut: true, inside: true });
  await shots(annTray, 'tray-panel-long-name');
});

test('a group server that goes away shows as unreachable and comes back', async () => {
  await s2.stop();
  await annTray.getByRole('button', { name: 'Check for new progress' }).click();
  await annTray.locator('.pill', { hasText: '1 offline' }).waitFor(LONG);
  await annTray.getByText("Can't reach Oak").waitFor();
  await shots(annTray, 'tray-server-down');
  s2 = await scratch.server('oak', s2.port);
  await annTray.getByRole('button', { name: 'Check for new progress' }).click();
  await annTray.locator('.pill', { hasText: 'Connected' }).waitFor(LONG);
  assert.equal(await annTray.getByText("Can't reach Oak").count(), 0);
});

test("the invite dialog keeps a long code's prefix with the rest of it", async () => {
  await annMain.locator('aside .btn.invite').click();
  const dialog = annMain.getByRole('dialog', { name: /^Invite friends to / });
  const long = dialog.locator('.long');
  await long.waitFor(LONG);
  const lines = await long.evaluate((el) => {
    const text = el.firstChild;
    const range = document.createRange();
    const top = (i) => {
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      return Math.round(range.getBoundingClientRect().top);
    };
    return { wraps: top(0) !== top(text.length - 1), prefixAlone: top(0) !== top(4) };
  });
  assert.deepEqual(lines, { wraps: true, prefixAlone: false });
  await shots(annMain, 'dialog-invite-long');
  await dialog.getByRole('button', { name: 'Done' }).click();
});

test('dragging a group in the rail reorders the groups', async () => {
  const rail = annMain.getByRole('navigation', { name: 'Groups' });
  const names = async () => (await rail.locator('button[draggable]').evaluateAll((bs) => bs.map((b) => b.title)));
  assert.deepEqual(await names(), ['Oak', 'Clover']);
  await rail.locator('button[title="Clover"]').dragTo(rail.locator('button[title="Oak"]'));
  await annMain.waitForFunction(() => document.querySelector('nav[aria-label="Groups"] button')?.getAttribute('title') === 'Clover');
  assert.deepEqual(await names(), ['Clover', 'Oak']);
  // And with the keyboard: Alt+Down moves the focused group down, keeping the focus on it.
  await rail.locator('button[title="Clover"]').focus();
  await annMain.keyboard.press('Alt+ArrowDown');
  await annMain.waitForFunction(() => document.querySelector('nav[aria-label="Groups"] button')?.getAttribute('title') === 'Oak');
  assert.deepEqual((await rpc(annMain, 'GetState')).result.groups.map((g) => g.name), ['Oak', 'Clover']);
  assert.equal(await annMain.evaluate(() => document.activeElement?.getAttribute('title')), 'Clover');
});

test("a page whose application quit says so at once", async () => {
  await boMain.locator('.conn', { hasText: 'Connected' }).waitFor(LONG);
  await boApp.stop();
  await boMain.locator('.conn', { hasText: "Tamsell isn't answering" }).waitFor({ timeout: 5000 });
  assert.equal(await boMain.locator('.conn .live').count(), 0, 'no live tag');
  await shots(boMain, 'app-quit');
});
