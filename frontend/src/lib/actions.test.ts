import { describe, expect, it } from 'vitest';
import { Actions, type DialogRequest } from './actions';
import { project } from './project';
import { makeService } from './service';
import { cloud, game, group, save, view } from './testing/fixtures';
import type { Save, View } from './types';

const farmers = [{ id: '-111', name: 'Ann' }, { id: '222', name: 'Bo' }];

// A service that answers each method from a table (a string is a refusal), and
// a state that the test changes as the service would.
function harness(v: View, answers: Record<string, unknown> = {}) {
  let state = v;
  const calls: string[] = [];
  const toasts: string[] = [];
  const dialogs: DialogRequest[] = [];
  let launched = 0;
  let refreshed = 0;
  const actions = new Actions({
    proj: () => project(state),
    ctx: () => ({ view: state, userName: state.userName, groupName: 'Clover' }),
    service: makeService(async (method, args) => {
      calls.push(`${method}(${args.map((a) => JSON.stringify(a)).join(',')})`);
      const a = answers[method];
      if (typeof a === 'string') throw new Error(a);
      if (typeof a === 'function') return a(...args);
      return a as never;
    }),
    async refresh() {
      refreshed++;
    },
    toast: (text, kind = 'info', action) => toasts.push(`${kind}: ${text}${action ? ` [${action.label}]` : ''}`),
    openDialog: (d) => dialogs.push(d),
    afterLaunch: () => launched++,
    copy: async () => {},
  });
  return {
    actions, calls, toasts, dialogs,
    launched: () => launched,
    refreshed: () => refreshed,
    set: (s: Partial<Save>) => (state = { ...state, saves: [{ ...state.saves[0], ...s }] }),
  };
}

describe('a refusal picks its remedy, and the state is fetched again', () => {
  // [refusal text, dialog opened, toast shown]
  const rows: [string, string, string][] = [
    ['conflict: played on two computers', 'version', ''],
    ['unsynced: not shared yet', 'version', ''],
    ['no-farmer: join first', 'coop', ''],
    ['wrong-host: played as the host', 'wrongHost', ''],
    ['duplicate-name: same name', 'duplicate', ''],
    ['game-running: Stardew Valley is open', '', "info: Quit Stardew Valley first. Tamsell won't replace a farm while the game has it open."],
    ['too-big: The farm is over the group\'s limit.', '', "error: The farm is over the group's limit."],
    ['nonsense: shown whole', '', 'error: nonsense: shown whole'],
  ];
  it.each(rows)('%s', async (refusal, dialog, toast) => {
    const h = harness(view({}, [save({ status: 'local-newer', autoUpload: false })]), { Upload: refusal });
    await h.actions.saveNow(save({ status: 'local-newer', autoUpload: false }));
    expect(h.calls).toEqual(['Upload("g_one","Coop_1",false)']);
    expect(h.dialogs.map((d) => d.kind)).toEqual(dialog ? [dialog] : []);
    expect(h.toasts).toEqual(toast ? [toast] : []);
    expect(h.refreshed()).toBe(1);
  });

  it('hands the dialog the save of the group it was acted on, even when it has no group of its own', async () => {
    const h = harness(view({}, [save({ groupId: '', status: 'local-only', cloud: null })]), { Upload: 'duplicate-name: taken' });
    await h.actions.share(save({ groupId: '', status: 'local-only', cloud: null }));
    expect(h.calls).toEqual(['Upload("g_one","Coop_1",false)']);
    expect(h.dialogs).toEqual([{ kind: 'duplicate', groupId: 'g_one', saveId: 'Coop_1', fromPlay: false }]);
  });
});

describe('play', () => {
  const steam = [game({ launchViaSteam: true, steam: true })];

  it('after the character choice, downloads and launches without a second click', async () => {
    const unconfirmed = save({ status: 'cloud-only', hasLocal: false, local: null, farmers, farmerConfirmed: false, myFarmerId: '' });
    const h = harness(view({ games: steam }, [unconfirmed]), {
      SetCharacter: () => h.set({ farmerConfirmed: true, myFarmerId: '222' }),
    });
    await h.actions.play(unconfirmed);
    expect(h.dialogs).toEqual([{ kind: 'character', groupId: 'g_one', saveId: 'Coop_1', fromPlay: true }]);
    expect(h.calls).toEqual([]);

    await h.actions.pickCharacter(unconfirmed, '222', true);
    expect(h.calls).toEqual(['SetCharacter("g_one","Coop_1","222")', 'Download("g_one","Coop_1",false)', 'LaunchFarm("g_one","Coop_1")']);
    expect(h.toasts).toEqual(['success: Opening Stardew Valley. Load Tamsell Acres Farm when it opens.']);
    expect(h.launched()).toBe(1);
  });

  it.each([
    ['opened', () => undefined, 'success: Opening Stardew Valley. Load Tamsell Acres Farm when it opens.'],
    ['refused', () => {
      throw new Error("Tamsell couldn't open Stardew Valley: no program on this computer opens it. Start the game yourself.");
    }, "error: Tamsell couldn't open Stardew Valley: no program on this computer opens it. Start the game yourself."],
  ])('after a launch that %s, the state is fetched again and the outcome told', async (_, launch, toast) => {
    const s = save({ status: 'synced' });
    const h = harness(view({ games: steam }, [s]), { LaunchFarm: launch });
    await h.actions.play(s);
    expect(h.calls).toEqual(['LaunchFarm("g_one","Coop_1")']);
    expect(h.toasts).toEqual([toast]);
    expect(h.refreshed()).toBe(1);
  });

  it('without Steam launching only says to open the game, and calls no launch', async () => {
    const s = save({ status: 'cloud-newer' });
    const h = harness(view({}, [s]));
    await h.actions.play(s);
    expect(h.calls).toEqual(['Download("g_one","Coop_1",false)']);
    expect(h.toasts).toEqual(['success: Ready. Open Stardew Valley. Load Tamsell Acres Farm when it opens.']);
    expect(h.launched()).toBe(1);
  });

  it('stops when the download is refused', async () => {
    const s = save({ status: 'cloud-newer' });
    const h = harness(view({ games: steam }, [s]), { Download: 'game-running: open' });
    await h.actions.play(s);
    expect(h.calls).toEqual(['Download("g_one","Coop_1",false)']);
    expect(h.toasts).toEqual(["info: Quit Stardew Valley first. Tamsell won't replace a farm while the game has it open."]);
    expect(h.launched()).toBe(0);
  });

  it.each([
    ['no farmer yet', { noFarmer: true }, 'coop'],
    ['a conflict', { status: 'conflict' as const }, 'version'],
    ['the wrong host', { status: 'wrong-host' as const }, 'wrongHost'],
  ])('with %s opens its dialog and calls nothing', async (_n, s, kind) => {
    const h = harness(view({}, [save(s)]));
    await h.actions.play(save(s));
    expect(h.dialogs.map((d) => d.kind)).toEqual([kind]);
    expect(h.calls).toEqual([]);
  });

  it("tells a Terraria player how to host", async () => {
    const s = save({ game: 'terraria', noun: 'world', farmName: 'Cavern', farmers: [] });
    const h = harness(view({ games: [game(), game({ id: 'terraria', name: 'Terraria', noun: 'world' })] }, [s]));
    await h.actions.play(s);
    expect(h.toasts).toEqual(['success: Ready. Open Terraria. Choose Host & Play to play Cavern with friends, or Single Player.']);
  });
});

describe('success toasts', () => {
  it.each([
    ['share', (a: Actions, s: Save) => a.share(s), 'success: Tamsell Acres Farm is shared. Friends in your group can play it now. [Copy invite code]'],
    ['keep shared', (a: Actions, s: Save) => a.keepShared(s), 'success: Switched to the shared version. Your copy is in Backups. [Show backups]'],
    ['share anyway', (a: Actions, s: Save) => a.shareAnyway(s), "success: Tamsell Acres Farm shared, played as Ann's character."],
    ['remove', (a: Actions, s: Save) => a.remove(s), 'info: Tamsell Acres Farm was removed from the group.'],
    ['automatic saving off', (a: Actions, s: Save) => a.setAutoUpload(s, false), 'info: Automatic saving is off for Tamsell Acres Farm'],
  ])('%s', async (_n, run, toast) => {
    const s = save({ cloud: cloud() });
    const h = harness(view({ groups: [group()] }, [s]));
    await run(h.actions, s);
    expect(h.toasts).toEqual([toast]);
  });
});
