// Routes of the main window, the sections other windows and notifications
// open it at, and the keyboard shortcuts.
export type Route = { page: 'farms' } | { page: 'feed' } | { page: 'settings' } | { page: 'farm'; id: string };

export function parseRoute(hash: string): Route {
  const h = hash.replace(/^#/, '');
  if (h === '/feed') return { page: 'feed' };
  if (h === '/settings') return { page: 'settings' };
  if (h.startsWith('/farm/')) {
    try {
      const id = decodeURIComponent(h.slice('/farm/'.length));
      if (id) return { page: 'farm', id };
    } catch {
      // a broken address opens the worlds page
    }
  }
  return { page: 'farms' };
}

export function routeHash(r: Route): string {
  return r.page === 'farm' ? `#/farm/${encodeURIComponent(r.id)}` : `#/${r.page}`;
}

// What a "navigate" section asks for.
export interface Section {
  group: string; // a group to make active first, or ""
  target: 'settings' | 'feed' | 'invite' | 'farm' | 'farms';
  farm: string;
  query: URLSearchParams;
  hasQuery: boolean;
}

export function parseSection(section: string): Section {
  let rest = section ?? '';
  let group = '';
  const m = /^group:([^/]*)\//.exec(rest);
  if (m) {
    group = m[1];
    rest = rest.slice(m[0].length);
  }
  const q = rest.indexOf('?');
  const query = new URLSearchParams(q >= 0 ? rest.slice(q + 1) : '');
  const hasQuery = q >= 0 && rest.length > q + 1;
  const head = q >= 0 ? rest.slice(0, q) : rest;
  let target: Section['target'] = 'farms';
  let farm = '';
  if (head === 'settings' || head === 'feed' || head === 'invite') target = head;
  else if (head.startsWith('farm:') && head.length > 5) {
    target = 'farm';
    farm = head.slice(5);
  }
  return { group, target, farm, query, hasQuery };
}

// The kind of post a section's "compose" asks the world page's composer for.
export type ComposeKind = 'update' | 'next' | 'note';

export function composeKind(query: URLSearchParams): ComposeKind | null {
  const k = query.get('compose');
  return k === 'update' || k === 'next' || k === 'note' ? k : null;
}

// The section a window was loaded at ("#open=" and the section, escaped):
// the application loads a page that isn't there yet at the section it opens.
// Null for any other address.
export function openedAt(hash: string): string | null {
  if (!hash.startsWith('#open=')) return null;
  try {
    return decodeURIComponent(hash.slice('#open='.length));
  } catch {
    return null;
  }
}

// The section of a save, for opening the main window at it.
export function saveSection(groupId: string, saveId: string, query = ''): string {
  return `${groupId ? `group:${groupId}/` : ''}farm:${saveId}${query}`;
}

export type Shortcut = 'farms' | 'feed' | 'settings' | 'check' | 'back';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

// Command on macOS, Control elsewhere; never with Option/Alt or Shift.
export function shortcutOf(e: KeyLike, os: string): Shortcut | null {
  const mod = os === 'darwin' ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  if (!mod || e.altKey || e.shiftKey) return null;
  switch (e.key.toLowerCase()) {
    case '1': return 'farms';
    case '2': return 'feed';
    case '3':
    case ',': return 'settings';
    case 'r': return 'check';
    case '[': return 'back';
  }
  return null;
}

export function keyName(os: string): string {
  return os === 'darwin' ? '⌘' : 'Ctrl+';
}
