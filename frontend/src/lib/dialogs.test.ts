import { afterEach, describe, expect, it, vi } from 'vitest';
import { anyDialogOpen, closeDialogs, dialogOpened } from './dialogs';

describe('open dialogs', () => {
  const shut: (() => void)[] = [];
  const openOne = (busy = false) => {
    const close = vi.fn();
    shut.push(dialogOpened({ close, busy: () => busy }));
    return close;
  };
  afterEach(() => shut.splice(0).forEach((f) => f()));

  it('are noted while open', () => {
    expect(anyDialogOpen()).toBe(false);
    openOne();
    expect(anyDialogOpen()).toBe(true);
    shut.pop()!();
    expect(anyDialogOpen()).toBe(false);
  });

  it.each<[string, boolean[], boolean]>([
    ['none', [], true],
    ['two idle ones', [false, false], true],
    ['one of them busy', [false, true], false],
  ])('closing all with %s', (_, busy, closed) => {
    const closes = busy.map((b) => openOne(b));
    expect(closeDialogs()).toBe(closed);
    for (const c of closes) expect(c).toHaveBeenCalledTimes(closed ? 1 : 0);
  });
});
