// The world page against the real application and group server: a shared
// co-op farm's details, their reload after a download, the history and a
// restore for everyone, and a Terraria world's character link, player card
// and map.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, Scratch, shots, callIn } from './harness.mjs';
import { addTerraria, addValheim } from './world-harness.mjs';

const FARM = 'Coop_123456789';
const VALLEY = 'Valley_987654321';
const LONG = { timeout: 60000 };
let scratch, server, ann, bo, annApp, chrome, main, terrariaId, valheimId, groupId;

const rpc = (page, method, ...args) =>
  callIn(page, method, ...args);
const details = () => main.locator('.dcard');
const toast = (text) => main.locator('.toast', { hasText: text }).waitFor(LONG);

function playDay(member, day) {
  const file = join(member.saves, FARM, FARM);
  writeFileSync(file, readFileSync(file, 'utf8').replace(/<dayOfMonth>\d+<\/dayOfMonth>/, `<dayOfMonth>${day}</dayOfMonth>`));
}

async function openWorld(id) {
  await main.evaluate((h) => (location.hash = h), `#/farm/${encodeURIComponent(id)}`);
  await details().waitFor(LONG);
}

before(async () => {
  scratch = new Scratch();
  server = await scratch.server('world');
  // Ann hosts the co-op farm and has a Terraria world; both shared before her
  // application starts. Bo (no application) plays the farm as his farmer.
  ann = scratch.member('Ann', [server], [FARM, VALLEY]);
  addTerraria(ann);
  terrariaId = JSON.parse(scratch.ctl(ann.home, 'world', 'list', 'terraria', join(ann.home, 'Terraria/Worlds')))[0].id;
  scratch.ctl(ann.home, 'sync', 'upload', FARM);
  scratch.ctl(ann.home, 'sync', 'upload', terrariaId);
  addValheim(ann);
  valheimId = JSON.parse(scratch.ctl(ann.home, 'world', 'list', 'valheim', join(ann.home, 'Valheim')))[0].id;
  scratch.ctl(ann.home, 'sync', 'upload', valheimId);
  bo = scratch.member('Bo', [server]);
  scratch.ctl(bo.home, 'sync', 'farmer', FARM, '222');
  scratch.ctl(bo.home, 'sync', 'download', FARM);
  annApp = await scratch.app(ann);
  chrome = await browser();
  main = await (await chrome.newContext()).newPage();
  main.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  await main.setViewportSize({ width: 980, height: 900 });
  await main.goto(annApp.url);
  groupId = (await rpc(main, 'GetState')).result.activeGroup;
});

after(async () => {
  await chrome?.close();
  await annApp?.stop();
  await server?.stop();
  if (!process.exitCode) scratch?.remove();
});

test("a shared co-op farm shows what its save holds", async () => {
  const card = main.locator('article.card[aria-label="Tamsell Acres Farm"]');
  await card.waitFor(LONG);
  // Right after start every shared world waits to settle once; an unchanged
  // one has nothing to save and says so.
  await card.locator('.status', { hasText: 'Up to date' }).waitFor(LONG);
  assert.equal(await main.getByText('Saving…').count(), 0, 'nothing is saving');
  await openWorld(FARM);
  await main.getByText('Year 2 · Summer 14 · Started by you').waitFor(LONG);
  const strip = details().locator('.strip');
  await strip.getByText('Standard farm · Shared wallet 5,000g').waitFor(LONG);
  await strip.getByText('Sunday').waitFor();
  const farmers = details().getByRole('region', { name: 'Farmers' });
  assert.equal(await farmers.locator('.shead').innerText().then((t) => t.replace(/\s+/g, ' ')), 'FARMERS 3');
  assert.deepEqual(await farmers.locator('.fname b').allInnerTexts(), ['Ann', 'Bo', 'Cy'], 'the user (the host) first');
  await farmers.locator('details[aria-label="Ann"]').getByText('House: Kitchen').waitFor();
  assert.ok(await farmers.locator('details[aria-label="Ann"] .tag').allInnerTexts().then((t) => t.includes('You') && t.includes('Host')));
  // Save details: the folder and ID, with copy buttons.
  await details().getByText('Save details').click();
  await details().getByText(join(ann.saves, FARM)).waitFor();
  await details().getByRole('button', { name: 'Copy Save ID' }).click();
  await toast('Copied');
  await main.getByRole('heading', { name: 'History' }).waitFor();
  await shots(main, 'world-stardew');
});

test('a farm further along: community centre, the valley, skills, quests and friends', async () => {
  await openWorld(VALLEY);
  const strip = details().locator('.strip');
  await strip.getByText('Meadowlands farm · Shared wallet 12,345g · 2 hours played').waitFor(LONG);
  await strip.getByText('Tomorrow: Rain').waitFor();
  const cc = details().getByRole('region', { name: 'Community Center' });
  assert.match(await cc.locator('.shead').innerText(), /1 of 6\s+rooms restored/);
  await cc.getByText('Crafts Room').waitFor();
  const valley = details().getByRole('region', { name: 'Around the valley' });
  for (const text of ['Bottom reached', 'Skull Cavern floor 30', '37 of 130 walnuts', '7 of 95',
    "Robin's Project (3 days left) · Aquatic Overpopulation", '4 animals · Rex the dog · Mittens the cat', '2 cabins, 2 silos, 1 coop, 1 deluxe barn']) {
    await valley.getByText(text).first().waitFor();
  }
  assert.equal(await valley.getByRole('progressbar', { name: 'Mines: Bottom reached' }).getAttribute('aria-valuenow'), '100');
  const host = details().getByRole('region', { name: 'Farmers' }).locator('details[aria-label="Ann"]');
  if (!(await host.evaluate((d) => d.open))) await host.locator('summary').click();
  await host.getByText('House: Nursery · Mine floor 95 · 987,654g earned').waitFor();
  await host.getByLabel('Foraging level 10').waitFor();
  await host.getByRole('img', { name: '11 of 14 hearts' }).waitFor();
  await host.getByRole('img', { name: '4 of 10 hearts' }).waitFor();
  await main.getByRole('region', { name: 'History' }).getByText('No versions or backups of this farm yet.').waitFor(LONG);
  await main.setViewportSize({ width: 980, height: 1500 });
  await shots(main, 'world-stardew-valley');
  await main.setViewportSize({ width: 980, height: 900 });
});

test('the details follow a new version downloaded while the page is open', async () => {
  await openWorld(FARM);
  await main.evaluate(() => (window.__samePage = true));
  playDay(bo, 16);
  scratch.ctl(bo.home, 'sync', 'upload', FARM);
  await main.getByRole('button', { name: 'Check now' }).click();
  await main.locator('article.card .status', { hasText: /New from Bo|Ready to download/ }).waitFor(LONG);
  const r = await rpc(main, 'Download', groupId, FARM, false);
  assert.equal(r.error, undefined, r.error);
  await details().locator('.strip').getByText('Tuesday').waitFor(LONG);
  assert.equal(await main.evaluate(() => window.__samePage), true, 'the page was not reloaded');
});

test('history lists the versions and restoring an old one for everyone makes a new version', async () => {
  const history = main.getByRole('region', { name: 'History' });
  await history.getByRole('listitem', { name: 'Version 2' }).waitFor(LONG);
  await history.getByRole('listitem', { name: 'Version 1' }).waitFor();
  await history.getByRole('listitem', { name: 'Version 2' }).getByText('On this computer').waitFor(LONG);
  assert.match(await history.getByRole('listitem', { name: 'Version 2' }).innerText(), /Current[\s\S]*On this computer[\s\S]*Saved by Bo/);
  // The copy here is version 2 and the group's too: nothing to restore.
  assert.equal(await history.getByRole('listitem', { name: 'Version 2' }).getByRole('button').count(), 0);
  assert.ok(await history.getByRole('listitem', { name: 'Backup' }).count() >= 1, "the download backed up Ann's copy");
  await history.getByRole('button', { name: /^Restore Version 1/ }).click();
  const dialog = main.getByRole('dialog', { name: 'Restore Version 1 of Tamsell Acres Farm?' });
  await dialog.getByText('Your current copy is backed up first.').waitFor();
  await dialog.getByText('Everyone will get this version; the current one stays in the history.').waitFor();
  await shots(main, 'world-restore-dialog');
  await dialog.getByRole('button', { name: 'Restore for everyone' }).click();
  await toast('Version 1 is back for everyone.');
  await dialog.waitFor({ state: 'detached' });
  await history.getByRole('listitem', { name: 'Version 3' }).getByText('Current').waitFor(LONG);
  const save = (await rpc(main, 'GetState')).result.saves.find((s) => s.id === FARM);
  assert.equal(save.cloud.latestVersion, 3);
  await details().locator('.strip').getByText('Sunday').waitFor(LONG);
  assert.equal(JSON.parse(scratch.ctl(bo.home, 'history', FARM)).latestVersion, 3, "Bo's computer sees the restored version as the newest");
  // The activity log says where the copy from before went.
  await main.evaluate(() => (location.hash = '#/settings'));
  const log = main.locator('ol.log');
  await log.getByText(/Restored version 1\. Your copy from before was backed up\./).first().waitFor(LONG);
  assert.equal(await log.getByText('Your copy before it is backed up').count(), 0);
});

test("a friend's restore for everyone shows on the card as going back, not as progress", async () => {
  scratch.ctl(bo.home, 'restore', FARM, '2', '--for-everyone');
  await rpc(main, 'Refresh');
  // The card in the worlds list.
  await main.evaluate(() => (location.hash = '#/farms'));
  const card = main.locator('article.card[aria-label="Tamsell Acres Farm"]');
  await card.locator('.status', { hasText: 'Bo restored an older version' }).waitFor(LONG);
  assert.match(await card.innerText(), /goes back to Summer 16/);
  await shots(main, 'world-restored-by-friend');
  const r = await rpc(main, 'Download', groupId, FARM, false);
  assert.equal(r.error, undefined, r.error);
});

test('a Terraria world: linking a character shows its card, unlinking says so', async () => {
  await openWorld(terrariaId);
  await details().getByRole('region', { name: 'Bosses' }).getByText('King Slime').waitFor(LONG);
  await details().locator('.strip').getByText('Small · Classic · Corruption').waitFor();
  const players = details().getByRole('region', { name: 'Players' });
  await players.getByText('Friends see its name, life, mana, playtime and deaths. The character file stays on this computer.').waitFor(LONG);
  await shots(main, 'world-terraria-unlinked');
  await players.getByLabel('Link your character').selectOption('Hero.plr');
  await toast('Character linked. Friends see a summary of it, never the file.');
  const card = players.getByRole('article', { name: 'Hero' });
  await card.waitFor(LONG);
  assert.match(await card.innerText(), /You[\s\S]*Classic[\s\S]*400 max life · 200 max mana · 1 hour · 3 deaths · 4 angler quests/);
  await card.getByLabel('Your character').waitFor();
  await details().getByText('Save details').click();
  await details().getByText('World GUID').waitFor();
  await details().getByRole('button', { name: 'Copy Seed' }).click();
  await toast('Seed copied');
  await shots(main, 'world-terraria');
  // Gone before the Valheim seed says the same.
  await main.locator('.toast', { hasText: 'Seed copied' }).waitFor({ state: 'detached', timeout: 10000 });
  await card.getByLabel('Your character').selectOption('');
  await toast('Character unlinked');
  await players.getByLabel('Link your character').waitFor(LONG);
});

test("a Terraria world's map under its strip, and at full size", async () => {
  await openWorld(terrariaId);
  const picture = details().locator('section.map img');
  await picture.waitFor(LONG);
  assert.match(await picture.getAttribute('alt'), /^Map of /);
  // The copy here: the small world (4200 × 1200 tiles) scaled to fit 4096 px on a side.
  await main.waitForFunction(() => {
    const i = document.querySelector('section.map img');
    return i && i.complete && i.naturalWidth > 0;
  }, null, LONG);
  assert.deepEqual(await picture.evaluate((i) => [i.naturalWidth, i.naturalHeight]), [4096, 1170]);
  const box = await picture.boundingBox();
  const card = await details().boundingBox();
  assert.ok(box.width <= card.width && box.width > card.width * 0.8, 'scaled to the page');
  await picture.evaluate((i) => i.scrollIntoView({ block: 'center' }));
  await shots(main, 'world-terraria-map');
  await details().getByRole('button', { name: 'View full size' }).click();
  const viewer = main.getByRole('dialog', { name: /^Map of / });
  await viewer.waitFor();
  const level = viewer.getByLabel('Zoom level');
  const before = await level.innerText();
  await main.keyboard.press('+');
  await main.waitForFunction((b) => document.querySelector('dialog output')?.textContent !== b, before);
  await main.keyboard.press('0');
  await main.waitForFunction((b) => document.querySelector('dialog output')?.textContent === b, before);
  await shots(main, 'world-terraria-map-full');
  await main.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
  assert.equal(await main.evaluate(() => document.activeElement?.textContent?.trim()), 'View full size', 'focus is back on the button');
});

test('a Valheim world: its strip, bosses, world line and vikings', async () => {
  await openWorld(valheimId);
  const strip = details().locator('.strip');
  await strip.getByText('Day 23').waitFor(LONG);
  await strip.getByText('Hard', { exact: true }).waitFor();
  await strip.getByText('The forest is moving').waitFor();
  const bosses = details().getByRole('region', { name: 'Bosses' });
  assert.match(await bosses.locator('.shead').innerText(), /2 of 8\s+defeated/);
  assert.deepEqual(await bosses.locator('.chip.done').allInnerTexts().then((t) => t.map((x) => x.replace(/\s*\(done\)/, '').trim())), ['Eikthyr', 'The Elder']);
  assert.match(await bosses.locator('.chip.next').innerText(), /Bonemass\s*\(next\)/);
  await details().getByRole('region', { name: 'World' }).getByText('Enemy damage 150% · No map').waitFor();
  await strip.getByRole('button', { name: 'Seed Gr4ssL4nd. Copy' }).click();
  await toast('Seed copied');
  const vikings = details().getByRole('region', { name: 'Vikings' });
  await vikings.getByText('Friends see its skills, trophies, biomes and deaths. The character file stays on this computer.').waitFor(LONG);
  await vikings.getByLabel('Link your Viking').selectOption('Ragna.fch');
  await toast('Viking linked. Friends see a summary of it, never the file.');
  const card = vikings.getByRole('article', { name: 'Ragna' });
  await card.waitFor(LONG);
  assert.match(await card.innerText(), /2 trophies · 3 deaths[\s\S]*Run 30[\s\S]*Swords 12[\s\S]*Meadows · Black Forest/);
  await vikings.getByText('Also visited: Bjorn').waitFor();
  await shots(main, 'world-valheim');
});

test("the feed names each world's first share, whatever its game", async () => {
  const saves = (await rpc(main, 'GetState')).result.saves;
  const name = (id) => saves.find((s) => s.id === id).farmName;
  await main.evaluate(() => (location.hash = '#/feed'));
  for (const id of [terrariaId, valheimId]) {
    const named = name(id).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    await main.locator('.activity .what', { hasText: new RegExp(`^Ann shared ${named}( · .*)?$`) }).waitFor(LONG);
  }
  await shots(main, 'feed-worlds-shared');
});

test('a world whose details cannot be read shows the empty card', async () => {
  await main.route('**/rpc', async (route) => {
    const body = route.request().postDataJSON();
    if (body?.method === 'GetWorld') return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ error: 'no details' }) });
    return route.continue();
  });
  await main.evaluate((h) => (location.hash = h), '#/farms');
  await main.reload();
  await openWorld(terrariaId);
  await details().getByText('Progress and players show up here after the next time someone saves this world for the group.').waitFor(LONG);
  await shots(main, 'world-empty');
  await main.unroute('**/rpc');
});
