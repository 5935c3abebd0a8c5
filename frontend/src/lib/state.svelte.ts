// The page's state: the last view (replaced whole by every "state" event and
// GetState answer), its projection, the theme, toasts and the open dialog.
import { Actions, type ActionHost, type DialogRequest } from './actions';
import { CallError, copyText, firstState, on, onReconnect, onStream, os, setBackground } from './bridge';
import { service } from './service';
import { splitError } from './errors';
import type { ComposeKind, Route } from './nav';
import { project, type Projection } from './project';
import type { Ctx } from './status';
import { hexColour, isDark, paletteInUse, readTheme, type Theme } from './theme';
import { ToastQueue, type ToastAction, type ToastKind } from './toasts';
import type { GroupView, View } from './types';

declare global {
  interface Window {
    __tamsellTheme?: Record<string, unknown>;
  }
}

class PageState {
  view = $state.raw<View | null>(null);
  proj = $derived<Projection | null>(this.view ? project(this.view) : null);
  theme = $state<Theme>(readTheme(window.__tamsellTheme));
  systemDark = $state(matchMedia('(prefers-color-scheme: dark)').matches);
  toasts = $state.raw<ToastQueue['items']>([]);
  dialog = $state<DialogRequest | null>(null);
  // The frame's own dialogs: inviting friends, and adding a group.
  frameDialog = $state<'invite' | 'addGroup' | 'backups' | null>(null);
  // The backups folder's path, shown when no file manager opened it.
  backupsPath = $state('');
  // Where the add-a-group dialog opens: its choice, or straight at joining or setting up.
  addGroupAt: 'choose' | 'join' | 'setup' = 'choose';
  checking = $state(false);
  // The application stopped answering: its event stream dropped.
  appGone = $state(false);
  // Where Settings opens next: a group's section, its server update form open.
  settingsTarget = $state<{ group: string; upgrade: boolean } | null>(null);
  // Play sessions that just ended, by world: the world page offers to write about them.
  sessionPrompts = $state<Record<string, string>>({});
  // A world whose page should open with its composer ready, and for which kind of post.
  composeFor = $state<{ id: string; kind: ComposeKind } | null>(null);
  // Set by the main window: moves to a page.
  goTo: (r: Route, scrollTo?: string) => void = () => {};
  window: 'main' | 'panel' = 'main';
  os = os();
  private queue = new ToastQueue((items) => (this.toasts = items));
  private polling: ReturnType<typeof setInterval> | null = null;
  private fetching: Promise<void> | null = null;

  ctx = (): Ctx => ({
    view: this.view,
    userName: this.view?.userName ?? '',
    groupName: this.proj?.group?.name ?? '',
    now: this.now,
  });

  // The time the cards' relative times are told against: read again once a
  // minute while the page shows, and when it shows again; nothing else on a
  // page at rest wakes it.
  private tick = $state(0);
  get now(): number {
    void this.tick;
    return Date.now();
  }

  toast = (text: string, kind: ToastKind = 'info', action?: ToastAction) => {
    this.queue.push(text, kind, action);
  };
  dismissToast = (id: number) => this.queue.remove(id);

  // GetState; a failure leaves the last state in place (the poll retries).
  // With fresh set, a fetch already under way is followed by a new one (its
  // answer may predate a change just made).
  refresh = async (fresh = false): Promise<void> => {
    if (this.fetching) {
      if (!fresh) return this.fetching;
      await this.fetching;
      return this.refresh();
    }
    this.fetching = (this.view ? service.getState() : firstState<View>())
      .then((v) => {
        if (v) this.take(v);
      })
      .catch(() => {})
      .finally(() => (this.fetching = null));
    return this.fetching;
  };

  // A new state, replacing the last; the same state again changes nothing
  // (so nothing on the page is drawn again for it).
  private taken = '';
  private take(v: View) {
    const text = JSON.stringify(v);
    if (text === this.taken) return;
    this.taken = text;
    this.view = v;
  }

  // Check now: Refresh, then GetState; a second request while one runs is ignored.
  checkNow = async () => {
    if (this.checking) return;
    this.checking = true;
    try {
      await service.refresh();
    } catch (e) {
      this.toast(splitError(e).message, 'error');
    }
    await this.refresh();
    this.checking = false;
  };

  start(window: 'main' | 'panel') {
    this.window = window;
    on('state', (v: View) => this.take(v));
    on('theme', (t) => (this.theme = readTheme(t)));
    onReconnect(() => void this.refresh());
    let streaming = false;
    onStream((up) => {
      streaming = up;
      this.appGone = !up;
    });
    void this.refresh();
    void service.getTheme().then((t) => (this.theme = readTheme(t)), () => {});
    // The application sends every new state over the event stream; asking
    // for it is only the fallback while the stream is down.
    this.polling = setInterval(() => {
      if (!streaming) void this.refresh();
    }, 15000);
    setInterval(() => {
      if (document.visibilityState === 'visible') this.tick++;
    }, 60000);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') this.tick++;
    });
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => (this.systemDark = e.matches));
    // Keyboard-driven pages show focus rings; a pointer press hides them again.
    addEventListener('keydown', (e) => {
      if (!e.ctrlKey && !e.metaKey) document.documentElement.classList.add('kbd');
    }, true);
    addEventListener('pointerdown', () => document.documentElement.classList.remove('kbd'), true);
  }

  // Sets the page's colours and paints the window's edges to match.
  applyLook(opts: { worldGame?: string; group?: GroupView | null; settings?: boolean }) {
    const root = document.documentElement;
    const dark = isDark(this.theme, this.systemDark) ? 'dark' : 'light';
    const palette = paletteInUse(this.theme, opts);
    if (root.dataset.theme === dark && root.dataset.palette === palette && root.dataset.painted) return;
    root.dataset.theme = dark;
    root.dataset.palette = palette;
    root.dataset.painted = '1';
    const colour = hexColour(getComputedStyle(root).getPropertyValue(this.window === 'main' ? '--canvas' : '--surface'));
    if (colour) void setBackground(this.window, colour).catch(() => {});
  }

  openSettings = (group = '', upgrade = false) => {
    this.settingsTarget = group ? { group, upgrade } : null;
    this.goTo({ page: 'settings' });
  };
  openWorld = (id: string) => this.goTo({ page: 'farm', id });

  // The backups folder in the file manager; where none opens it, its path to copy.
  openBackups = async () => {
    try {
      await service.openBackups();
    } catch (e) {
      if (e instanceof CallError && e.subject) {
        this.backupsPath = e.subject;
        this.frameDialog = 'backups';
      } else {
        this.toast(splitError(e).message, 'error');
      }
    }
  };

  actions(extra: Pick<ActionHost, 'openDialog' | 'afterLaunch'> & Partial<ActionHost>): Actions {
    return new Actions({
      proj: () => this.proj,
      ctx: this.ctx,
      service,
      refresh: this.refresh,
      toast: this.toast,
      copy: copyText,
      openBackups: this.openBackups,
      ...extra,
    });
  }
}

export const page = new PageState();
