// Toasts: at most three at once, the oldest pushed out by a fourth; each goes
// after 7 s when it has an action or is an error, else after 4.5 s.
export type ToastKind = 'info' | 'success' | 'error';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
  action?: ToastAction;
}

export const MAX_TOASTS = 3;

export function lifetime(t: Pick<Toast, 'kind' | 'action'>): number {
  return t.action || t.kind === 'error' ? 7000 : 4500;
}

type Timers = {
  set: (f: () => void, ms: number) => unknown;
  clear: (h: unknown) => void;
};

const realTimers: Timers = {
  set: (f, ms) => setTimeout(f, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class ToastQueue {
  items: Toast[] = [];
  private next = 1;
  private timers = new Map<number, unknown>();

  constructor(
    private changed: (items: Toast[]) => void,
    private clock: Timers = realTimers,
  ) {}

  push(text: string, kind: ToastKind = 'info', action?: ToastAction): number {
    const t: Toast = { id: this.next++, text, kind, action };
    const items = [...this.items, t];
    while (items.length > MAX_TOASTS) {
      const old = items.shift()!;
      this.clock.clear(this.timers.get(old.id));
      this.timers.delete(old.id);
    }
    this.timers.set(t.id, this.clock.set(() => this.remove(t.id), lifetime(t)));
    this.items = items;
    this.changed(this.items);
    return t.id;
  }

  remove(id: number): void {
    if (!this.items.some((t) => t.id === id)) return;
    this.clock.clear(this.timers.get(id));
    this.timers.delete(id);
    this.items = this.items.filter((t) => t.id !== id);
    this.changed(this.items);
  }
}
