// Every modal dialog open on the page, whichever screen opened it: keyboard
// shortcuts are off while any is open, and navigating elsewhere closes them
// all, unless one is busy (a restore or a setup running) and refuses to close.

export interface OpenDialog {
  close: () => void;
  busy: () => boolean;
}

const open = new Set<OpenDialog>();

// Notes a dialog as open; the returned function notes it closed.
export function dialogOpened(d: OpenDialog): () => void {
  open.add(d);
  return () => open.delete(d);
}

export function anyDialogOpen(): boolean {
  return open.size > 0;
}

// Closes every open dialog; when one is busy, closes none and says so (false).
export function closeDialogs(): boolean {
  const all = [...open];
  if (all.some((d) => d.busy())) return false;
  for (const d of all) d.close();
  return true;
}
