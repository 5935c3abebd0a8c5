// The feed between two friends, each with the real application running
// headless against one real group server on workerd, in Chromium: posting from
// the Feed tab and from a world's page, seeing each other's posts live,
// editing, pinning, ticking and deleting, unread counts, and paging.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browser, Scratch, shots, callIn } from './harness.mjs';

const FARM = 'Coop_123456789';
const LONG = { timeout: 30000 };
let scratch, server, ann, bo, annApp, boApp, chrome, annMain, boMain, groupId;

const rpc = async (page, method, ...args) => {
  const r = await callIn(page, method, ...args);
  if (r.error) throw new Error(`${method}: ${r.error}`);
  return r.result;
};
const goTo = (page, hash) => page.evaluate((h) => (location.hash = h), hash);
const post = (page, text) => page.locator('article.post', { hasText: text });
const feedBadge = (page) => page.getByRole('navigation', { name: 'Sections' }).locator('.badge[aria-label$="new posts"]');

async function open(ctx, url, fragment = '') {
  const page = await ctx.newPage();
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && console.error(`console: ${m.text()}`));
  await page.setViewportSize({ width: 960, height: 720 });
  await page.goto(url + fragment);
  return page;
}

before(async () => {
  scratch = new Scratch();
  server = await scratch.server('feed');
  ann = scratch.member('Ann', [server], [FARM]);
  bo = scratch.member('Bo', [server]);
  [annApp, boApp] = await Promise.all([scratch.app(ann), scratch.app(bo)]);
  chrome = await browser();
  [annMain, boMain] = await Promise.all([
    chrome.newContext().then((c) => open(c, annApp.url, '#/feed')),
    chrome.newContext().then((c) => open(c, boApp.url)),
  ]);
  groupId = (await rpc(annMain, 'GetState')).activeGroup;
});

after(async () => {
  await chrome?.close();
  await Promise.all([annApp?.stop(), boApp?.stop()]);
  await server?.stop();
  if (!process.exitCode) scratch?.remove();
});

test('an empty feed, then Ann shares her farm and posts from the Feed tab; Bo sees it live', async () => {
  await annMain.getByRole('heading', { name: 'No posts yet' }).waitFor(LONG);
  await annMain.getByText('Updates, Next up items and notes from your group show up here').waitFor();
  await shots(annMain, 'feed-empty');
  // "Write the first update" puts the cursor in the composer, kind Update.
  await annMain.getByRole('button', { name: 'Write the first update' }).click();
  assert.equal(await annMain.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Update text');

  await rpc(annMain, 'Upload', groupId, FARM, true);
  // The farm's page before anyone wrote about it: its upload, and an invitation to write.
  await goTo(annMain, `#/farm/${FARM}`);
  await annMain.getByRole('heading', { name: 'No posts for Tamsell Acres yet' }).waitFor(LONG);
  await annMain.getByRole('region', { name: 'Next up' }).getByRole('textbox', { name: 'Add the first thing to do…' }).waitFor();
  await shots(annMain, 'world-feed-empty');
  await annMain.getByRole('button', { name: 'Write an update' }).click();
  assert.equal(await annMain.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Update text');
  await goTo(annMain, '#/feed');
  const composer = annMain.locator('.composer').first();
  const world = composer.getByRole('combobox', { name: 'World for this post' });
  await world.locator('option', { hasText: 'Tamsell Acres Farm' }).waitFor({ state: 'attached', ...LONG });
  const button = composer.getByRole('button', { name: 'Post update' });
  await composer.getByRole('textbox', { name: 'Update text' }).fill('Finished the greenhouse https://example.com/plan');
  assert.equal(await button.isDisabled(), true, 'no world chosen yet');
  await composer.getByText('Pick a farm to post about.').waitFor();
  await shots(annMain, 'composer-no-world');
  await world.selectOption(FARM);
  assert.equal(await composer.getByText('Pick a farm to post about.').count(), 0);
  await button.click();
  await post(annMain, 'Finished the greenhouse').waitFor();
  assert.equal(await composer.getByRole('textbox', { name: 'Update text' }).inputValue(), '', 'the text is cleared');

  // A Next up item with Ctrl+Enter.
  await composer.getByRole('radio', { name: 'Next up' }).click();
  await composer.getByRole('textbox', { name: 'Next up text' }).fill('Fix the fence');
  await composer.getByRole('button', { name: 'Post next up' }).waitFor();
  await composer.getByRole('textbox', { name: 'Next up text' }).press('Control+Enter');
  await post(annMain, 'Fix the fence').getByText('Next up', { exact: true }).waitFor();

  // Bo, on the worlds page all along, has two new posts; the Feed shows them
  // and the count clears.
  await feedBadge(boMain).filter({ hasText: /^2$/ }).waitFor(LONG);
  await goTo(boMain, '#/feed');
  await post(boMain, 'Fix the fence').waitFor(LONG);
  await post(boMain, 'Finished the greenhouse').getByRole('link', { name: 'https://example.com/plan' }).waitFor();
  await feedBadge(boMain).waitFor({ state: 'detached', ...LONG });
  assert.equal(await boMain.getByRole('combobox', { name: 'Show the feed for' }).locator('option').first().innerText(), 'All farms');
  // "Posts only" hides the activity rows (Ann's upload, the farm's first).
  await boMain.locator('.activity', { hasText: 'Ann shared Tamsell Acres Farm' }).waitFor(LONG);
  await boMain.getByRole('switch', { name: 'Posts only' }).check();
  assert.equal(await boMain.locator('.activity').count(), 0);
  assert.equal(await boMain.locator('.feedlist article.post').count(), 2);
  await boMain.getByRole('switch', { name: 'Posts only' }).uncheck();
  // One world chosen: the composer is fixed to it and posts don't name it.
  await boMain.getByRole('combobox', { name: 'Show the feed for' }).selectOption(FARM);
  await post(boMain, 'Fix the fence').waitFor();
  assert.equal(await boMain.getByRole('combobox', { name: 'World for this post' }).count(), 0);
  assert.equal(await boMain.locator('.feedlist .world').count(), 0);
  await boMain.getByRole('combobox', { name: 'Show the feed for' }).selectOption('');
  await shots(annMain, 'feed-posts');
});

test("Ann writes on the farm's page: the composer fixed to it, Next up, and her post-as name", async () => {
  // Opened for writing an update (as a notification does): the composer has the focus.
  await rpc(annMain, 'OpenMainWindow', `farm:${FARM}?compose=update`);
  await annMain.getByRole('heading', { level: 1, name: 'Tamsell Acres Farm' }).waitFor(LONG);
  await annMain.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Update text');
  // The tray's "Leave a note" asks for a note.
  await rpc(annMain, 'OpenMainWindow', `farm:${FARM}?compose=note`);
  await annMain.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Note text');
  const nextUp = annMain.getByRole('region', { name: 'Next up' });
  await nextUp.getByRole('checkbox', { name: 'Mark “Fix the fence” as done' }).waitFor(LONG);
  await nextUp.getByRole('textbox', { name: 'Add something for next time…' }).fill('Water the crops');
  await nextUp.getByRole('textbox', { name: 'Add something for next time…' }).press('Enter');
  await nextUp.getByRole('checkbox', { name: 'Mark “Water the crops” as done' }).waitFor();
  // Oldest first.
  assert.deepEqual(await nextUp.locator('li .text').allInnerTexts(), ['Fix the fence', 'Water the crops']);

  const composer = annMain.locator('.worldfeed > .composer');
  assert.equal(await composer.getByRole('combobox').count(), 0, 'the world is fixed');
  // Posting as: the user's name until another is set in place.
  await composer.getByRole('button', { name: 'Ann', exact: true }).click();
  await composer.getByRole('textbox', { name: 'Name your posts show' }).fill('Annie');
  await composer.getByRole('textbox', { name: 'Name your posts show' }).press('Enter');
  await composer.getByRole('button', { name: 'Annie' }).waitFor(LONG);
  await composer.getByRole('radio', { name: 'Note' }).click();
  await composer.getByRole('textbox', { name: 'Note text' }).fill('The chickens are hungry\nand so is the cat');
  // The draft (kind and text) outlives leaving the page.
  await goTo(annMain, '#/farms');
  await composer.waitFor({ state: 'detached' });
  await goTo(annMain, `#/farm/${FARM}`);
  assert.equal(await composer.getByRole('textbox', { name: 'Note text' }).inputValue(), 'The chickens are hungry\nand so is the cat');
  await shots(annMain, 'composer');
  await composer.getByRole('button', { name: 'Post note' }).click();
  const note = post(annMain, 'The chickens are hungry');
  await note.waitFor();
  assert.match(await note.innerText(), /Annie/);
  assert.equal(await note.locator('.world').count(), 0, 'no world button on its own page');
  await shots(annMain, 'world-feed');

  // Bo's Feed tab shows both, live, with the world named by its farm name.
  await post(boMain, 'The chickens are hungry').locator('.world', { hasText: /^Tamsell Acres$/ }).waitFor(LONG);
  await post(boMain, 'Water the crops').waitFor();

  // A longer item's check box is named by its first line.
  await rpc(annMain, 'CreatePost', groupId, FARM, 'next', 'Plant the orchard\nApples by the river, cherries up the hill, and pears wherever they fit');
  await nextUp.getByRole('checkbox', { name: 'Mark “Plant the orchard” as done', exact: true }).waitFor(LONG);
});

test("Bo edits, pins and ticks Ann's posts; Ann deletes the pinned one", async () => {
  // An update's menu has no done/not done; any member may edit, pin and delete.
  const update = post(boMain, 'Finished the greenhouse');
  await update.getByRole('button', { name: 'Options for this post' }).click();
  const menu = boMain.getByRole('menu', { name: 'Options for this post' });
  assert.deepEqual(await menu.getByRole('menuitem').allInnerTexts(), ['Pin to the top', 'Edit', 'Delete…']);
  await shots(boMain, 'post-menu');
  await menu.getByRole('menuitem', { name: 'Edit' }).click();
  // (While edited, the text is in the text area: the post is found by its editor.)
  const editor = boMain.getByRole('textbox', { name: 'Edit this post' });
  // Blanks at the ends only: the editor closes without a change.
  await editor.fill('  Finished the greenhouse https://example.com/plan \n');
  await boMain.locator('article.post:has(textarea)').getByRole('button', { name: 'Save' }).click();
  await editor.waitFor({ state: 'detached' });
  assert.equal(await update.getByText('· edited').count(), 0);
  await update.getByRole('button', { name: 'Options for this post' }).click();
  await menu.getByRole('menuitem', { name: 'Edit' }).click();
  await editor.fill('Finished the greenhouse and the barn');
  await editor.press('Control+Enter');
  await post(annMain, 'Finished the greenhouse and the barn').getByText('· edited').waitFor(LONG);

  // Bo pins it: Ann's world page shows it under Pinned, pinned by Bo.
  await post(boMain, 'and the barn').first().getByRole('button', { name: 'Options for this post' }).click();
  await menu.getByRole('menuitem', { name: 'Pin to the top' }).click();
  const pinned = annMain.getByRole('region', { name: 'Pinned' });
  await pinned.locator('article.post', { hasText: 'and the barn' }).getByText('Pinned by Bo').waitFor(LONG);

  // Bo ticks "Fix the fence" in the feed: Ann's Next up moves it to Done recently.
  // (The box follows the server's answer, not the click.)
  await post(boMain, 'Fix the fence').getByRole('checkbox', { name: 'Mark as done' }).click();
  const nextUp = annMain.getByRole('region', { name: 'Next up' });
  await nextUp.getByRole('button', { name: 'Done recently (1)' }).click(LONG);
  await nextUp.getByText('Done by Bo').waitFor();
  await shots(annMain, 'world-feed-next-up');
  await nextUp.getByRole('checkbox', { name: 'Mark “Fix the fence” as not done' }).click();
  await nextUp.getByRole('checkbox', { name: 'Mark “Fix the fence” as done' }).waitFor();
  await post(boMain, 'Fix the fence').getByRole('checkbox', { name: 'Mark as done' }).waitFor({ ...LONG });
  assert.equal(await post(boMain, 'Fix the fence').getByRole('checkbox').isChecked(), false);

  // Ann deletes the pinned post from the pinned section: gone at once for her, live for Bo.
  const inPinned = pinned.locator('article.post', { hasText: 'and the barn' });
  await inPinned.getByRole('button', { name: 'Options for this post' }).click();
  await annMain.getByRole('menuitem', { name: 'Delete…' }).click();
  await inPinned.getByText('Delete this post for everyone in your group?').waitFor();
  await shots(annMain, 'delete-confirmation');
  await inPinned.getByRole('button', { name: 'Delete', exact: true }).click();
  await pinned.waitFor({ state: 'detached' });
  assert.equal(await post(annMain, 'and the barn').count(), 0);
  await post(boMain, 'and the barn').first().waitFor({ state: 'detached', ...LONG });
});

test('older posts load on scroll, and a post arriving while Bo reads further down waits behind a pill', async () => {
  for (let i = 1; i <= 55; i++) await rpc(annMain, 'CreatePost', groupId, FARM, 'note', `Old note ${i}`);
  await boMain.reload();
  await post(boMain, 'Old note 55').waitFor(LONG);
  const first = await boMain.locator('.feedlist article.post').count();
  assert.ok(first <= 50, `the first page holds at most 50 entries (${first} posts)`);
  // At the top of the list the new notes count as seen.
  await feedBadge(boMain).waitFor({ state: 'detached', ...LONG });
  // Scrolling to the end loads the rest.
  const end = boMain.locator('.feedlist .end');
  for (let i = 0; i < 20 && !(await end.innerText()).includes("That's everything"); i++) {
    await boMain.locator('main').evaluate((m) => m.scrollTo(0, m.scrollHeight));
    await boMain.waitForTimeout(300);
  }
  await end.getByText("That's everything").waitFor(LONG);
  await boMain.getByText('Old note 1', { exact: true }).waitFor();
  assert.equal(await post(boMain, 'Finished the greenhouse').count(), 0, 'the deleted post stays gone');

  // Bo is far down the list: Ann's new post is held back behind the pill.
  await rpc(annMain, 'CreatePost', groupId, FARM, 'update', 'Brand new while Bo scrolls');
  const pill = boMain.getByRole('button', { name: '1 new post', exact: true });
  await pill.waitFor(LONG);
  assert.equal(await post(boMain, 'Brand new while Bo scrolls').count(), 0);
  // Held posts are not seen yet: the count stays until Bo is back at the top.
  await feedBadge(boMain).filter({ hasText: /^1$/ }).waitFor(LONG);
  await boMain.waitForTimeout(900);
  assert.equal(await feedBadge(boMain).count(), 1);
  const options = boMain.getByRole('combobox', { name: 'Show the feed for' }).locator('option');
  assert.deepEqual(await options.allInnerTexts(), ['All farms · 1 new', 'Tamsell Acres · 1 new']);
  await shots(boMain, 'feed-new-pill');
  await pill.click();
  await post(boMain, 'Brand new while Bo scrolls').waitFor();
  assert.match(await boMain.locator('.feedlist article.post').first().innerText(), /Brand new while Bo scrolls/);
  await feedBadge(boMain).waitFor({ state: 'detached', ...LONG });
});

test('after a session, the farm page asks how it went and posts the note', async () => {
  // This page's event stream is one canned "session:ended" (the game is not
  // really played here); every call still goes to Ann's application. (The
  // canned stream ends after its event, so the page says Tamsell isn't answering.)
  const ctx = await chrome.newContext();
  await ctx.route('**/events', async (route) => {
    await new Promise((r) => setTimeout(r, 1500));
    const e = { groupId, farmId: FARM, from: { year: 2, season: 'summer', day: 12 }, to: { year: 2, season: 'summer', day: 14 }, fromLabel: '', toLabel: '' };
    await route.fulfill({ status: 200, headers: { 'content-type': 'text/event-stream' }, body: `retry: 3600000\nevent: session:ended\ndata: ${JSON.stringify(e)}\n\n` });
  });
  const page = await open(ctx, annApp.url, `#/farm/${FARM}`);
  const prompt = page.getByRole('region', { name: 'Leave a note about your session' });
  await prompt.getByRole('heading', { name: 'How did it go?' }).waitFor(LONG);
  const text = prompt.getByRole('textbox', { name: 'Update text' });
  assert.equal(await text.inputValue(), 'Summer 12 → Summer 14: ');
  assert.equal(await prompt.getByRole('button', { name: 'Post update' }).isDisabled(), true, 'the prefill alone is not a post');
  await text.fill('Summer 12 → Summer 14: shipped 40 melons');
  await shots(page, 'session-prompt');
  await prompt.getByRole('button', { name: 'Post update' }).click();
  await prompt.waitFor({ state: 'detached' });
  await post(page, 'shipped 40 melons').waitFor();
  await post(boMain, 'shipped 40 melons').waitFor(LONG);
  await ctx.close();
});

test("a member whose app never reached the group's server is told when the feed comes back", async () => {
  const cy = scratch.member('Cy', [server]);
  await server.stop();
  const cyApp = await scratch.app(cy);
  try {
    const page = await open(await chrome.newContext(), cyApp.url, '#/feed');
    await page.getByText("The feed comes back as soon as Tamsell can reach your group's server.").waitFor(LONG);
    assert.equal(await page.locator('.composer').count(), 0);
    await shots(page, 'feed-unavailable');
  } finally {
    await cyApp.stop();
  }
});
