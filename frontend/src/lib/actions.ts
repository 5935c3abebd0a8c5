// What a world's buttons do: each action calls the service with the save's
// group (or the active one), toasts its outcome, routes a refusal to the
// dialog its code asks for, and fetches the state again either way.
import { splitError } from './errors';
import { displayName, findSave, gameMeta, groupOf, type Projection } from './project';
import { launchesViaSteam, needsCharacterChoice, noFarmerYet, primaryAction, hostName, type Ctx } from './status';
import type { ToastAction, ToastKind } from './toasts';
import type { Service } from './service';
import type { Save } from './types';

export type DialogKind = 'character' | 'version' | 'coop' | 'playAsHost' | 'wrongHost' | 'duplicate' | 'remove';

export interface DialogRequest {
  kind: DialogKind;
  groupId: string;
  saveId: string;
  fromPlay?: boolean; // the character choice continues the play flow
}

export interface ActionHost {
  proj(): Projection | null;
  ctx(): Ctx;
  service: Service;
  refresh(fresh?: boolean): Promise<void>;
  toast(text: string, kind?: ToastKind, action?: ToastAction): void;
  openDialog(d: DialogRequest): void;
  afterLaunch(): void;
  copy(text: string): Promise<void>;
  openBackups?(): Promise<void>;
  dropFeedCache?(groupId: string, saveId: string): void;
}

export function launchHint(s: Save): string {
  return s.game === 'terraria' || s.game === 'tmodloader'
    ? `Choose Host & Play to play ${s.farmName} with friends, or Single Player.`
    : `Load ${displayName(s)} when it opens.`;
}

export class Actions {
  constructor(private h: ActionHost) {}

  private latest(s: Save): Save {
    return findSave(this.h.proj(), groupOf(this.h.proj()!, s), s.id) ?? s;
  }

  private dialog(kind: DialogKind, s: Save, fromPlay = false) {
    const p = this.h.proj();
    this.h.openDialog({ kind, groupId: p ? groupOf(p, s) : s.groupId, saveId: s.id, fromPlay });
  }

  // A failed action: its code picks a dialog, or its message becomes a toast.
  fail(s: Save, e: unknown) {
    const { code, message } = splitError(e);
    const fresh = this.latest(s);
    const meta = gameMeta(this.h.proj()?.view ?? null, fresh.game);
    switch (code) {
      case 'conflict':
      case 'unsynced':
        return this.dialog('version', fresh);
      case 'no-farmer':
        return this.dialog('coop', fresh);
      case 'wrong-host':
        return this.dialog('wrongHost', fresh);
      case 'duplicate-name':
        return this.dialog('duplicate', fresh);
      case 'game-running':
        return this.h.toast(`Quit ${meta.name} first. Tamsell won't replace a ${fresh.noun} while the game has it open.`, 'info');
    }
    this.h.toast(message, 'error');
  }

  // One call on a save (given its group and ID): a toast on success, the
  // refusal routed, the state fetched again.
  private async run(s: Save, send: (group: string, save: string) => Promise<unknown>, ok?: () => void): Promise<boolean> {
    const p = this.h.proj();
    const group = p ? groupOf(p, s) : s.groupId;
    let done = false;
    try {
      await send(group, s.id);
      done = true;
    } catch (e) {
      await this.h.refresh(true);
      this.fail(s, e);
      return false;
    }
    await this.h.refresh(true);
    if (done) ok?.();
    return done;
  }

  // The card's (or the panel row's) one button.
  primary(s: Save) {
    const a = primaryAction(s, this.h.ctx());
    switch (a.kind) {
      case 'resolve': return this.dialog('version', s);
      case 'wronghost': return this.dialog('wrongHost', s);
      case 'coop': return this.dialog('coop', s);
      case 'share': return this.share(s);
      case 'upload': return this.saveNow(s);
      case 'play': return this.play(s);
    }
  }

  async play(s: Save, chosen = false) {
    if (!chosen && needsCharacterChoice(s)) return this.dialog('character', s, true);
    if (noFarmerYet(s)) return this.dialog('coop', s);
    if (s.status === 'conflict') return this.dialog('version', s);
    if (s.status === 'wrong-host') return this.dialog('wrongHost', s);
    if (s.status === 'cloud-newer' || s.status === 'cloud-only') {
      if (!(await this.run(s, (g, id) => this.h.service.download(g, id, false)))) return;
    }
    const view = this.h.proj()?.view ?? null;
    const meta = gameMeta(view, s.game);
    const hint = launchHint(s);
    if (launchesViaSteam(view, s.game)) {
      const p = this.h.proj();
      try {
        await this.h.service.launchFarm(p ? groupOf(p, s) : s.groupId, s.id);
        this.h.toast(`Opening ${meta.name}. ${hint}`, 'success');
      } catch (e) {
        this.fail(s, e);
      }
      // Whatever came of it, the state as it is now (a game that started, a refusal's cause).
      await this.h.refresh(true);
    } else {
      this.h.toast(`Ready. Open ${meta.name}. ${hint}`, 'success');
    }
    this.h.afterLaunch();
  }

  share(s: Save) {
    return this.run(s, (g, id) => this.h.service.upload(g, id, false), () =>
      this.h.toast(`${displayName(s)} is shared. Friends in your group can play it now.`, 'success', {
        label: 'Copy invite code',
        run: () => void this.copyInvite(),
      }),
    );
  }

  async copyInvite() {
    try {
      const code = await this.h.service.getInvite(this.h.proj()?.activeGroup ?? '');
      await this.h.copy(code);
      this.h.toast('Invite code copied', 'success');
    } catch (e) {
      this.h.toast(splitError(e).message, 'error');
    }
  }

  saveNow(s: Save) {
    return this.run(s, (g, id) => this.h.service.upload(g, id, false), () => this.h.toast(`${displayName(s)} saved for the group`, 'success'));
  }

  downloadAgain(s: Save) {
    return this.run(s, (g, id) => this.h.service.download(g, id, false), () => this.h.toast(`Downloaded the latest ${displayName(s)}`, 'success'));
  }

  private showBackups(): ToastAction {
    const open = this.h.openBackups ?? (() => this.h.service.openBackups().then(() => {}));
    return { label: 'Show backups', run: () => void open().catch((e) => this.h.toast(splitError(e).message, 'error')) };
  }

  keepShared(s: Save) {
    return this.run(s, (g, id) => this.h.service.download(g, id, true), () =>
      this.h.toast('Switched to the shared version. Your copy is in Backups.', 'success', this.showBackups()));
  }

  keepMine(s: Save) {
    return this.run(s, (g, id) => this.h.service.upload(g, id, true), () => this.h.toast('Your version is now the one everyone plays.', 'success'));
  }

  async pickCharacter(s: Save, farmerId: string, continuePlay: boolean) {
    const ok = await this.run(s, (g, id) => this.h.service.setCharacter(g, id, farmerId), () => {
      if (!continuePlay) this.h.toast('Character saved', 'success');
    });
    if (ok && continuePlay) await this.play(this.latest(s), true);
  }

  async noFarmer(s: Save) {
    if (await this.run(s, (g, id) => this.h.service.setNoFarmer(g, id))) this.dialog('coop', this.latest(s));
  }

  async playAsHost(s: Save) {
    if (await this.run(s, (g, id) => this.h.service.setPlayAsHost(g, id, true))) await this.play(this.latest(s), true);
  }

  stopPlayingAsHost(s: Save) {
    return this.run(s, (g, id) => this.h.service.setPlayAsHost(g, id, false));
  }

  useShared(s: Save) {
    return this.run(s, (g, id) => this.h.service.download(g, id, true), () =>
      this.h.toast('Downloaded the shared version. Your session is in Backups.', 'success', this.showBackups()));
  }

  shareAnyway(s: Save) {
    const host = hostName(s) || 'the host';
    return this.run(s, (g, id) => this.h.service.upload(g, id, true), () =>
      this.h.toast(`${displayName(s)} shared, played as ${host}'s character.`, 'success'));
  }

  shareSeparate(s: Save) {
    return this.run(s, (g, id) => this.h.service.upload(g, id, true), () =>
      this.h.toast(`${displayName(s)} is shared as a separate ${s.noun}.`, 'success'));
  }

  remove(s: Save) {
    const p = this.h.proj();
    return this.run(s, (g, id) => this.h.service.removeFromGroup(g, id), () => {
      this.h.dropFeedCache?.(p ? groupOf(p, s) : s.groupId, s.id);
      this.h.toast(`${displayName(s)} was removed from the group.`, 'info');
    });
  }

  setAutoUpload(s: Save, on: boolean) {
    return this.run(s, (g, id) => this.h.service.setAutoUpload(g, id, on), () =>
      this.h.toast(on ? `${displayName(s)} saves for the group automatically` : `Automatic saving is off for ${displayName(s)}`, 'info'));
  }
}
