// The bridge to the application: calls by name with positional arguments over
// POST /rpc, events from one EventSource on /events (reconnecting), the
// operating system, the clipboard and the window's background.
export type Handler = (payload: any) => void;

// A refusal's text, and what it is about when the application says (a group's ID).
export class CallError extends Error {
  subject: string;
  constructor(message: string, subject = '') {
    super(message);
    this.subject = subject;
  }
}

declare global {
  interface Window {
    __tamsellFirstState?: Promise<Response>;
  }
}

// A call's answer: its result, or a rejection carrying the error text.
async function answer<T>(sent: Promise<Response>): Promise<T> {
  let res: Response;
  try {
    res = await sent;
  } catch {
    throw new CallError("Tamsell isn't answering. Is it still running?");
  }
  let body: { result?: T; error?: string; subject?: string };
  try {
    body = await res.json();
  } catch {
    throw new CallError(res.ok ? 'Tamsell sent an answer it can\u2019t read' : `Tamsell refused the call (${res.status})`);
  }
  if (body && typeof body.error === 'string') {
    throw new CallError(body.error, typeof body.subject === 'string' ? body.subject : '');
  }
  return body?.result as T;
}

export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  return answer<T>(
    fetch('/rpc', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, args }),
      credentials: 'same-origin',
    }),
  );
}

// The page's first state: the GetState that index.html sent before the script
// loaded when there is one (once), else a new call.
export function firstState<T>(): Promise<T> {
  const early = globalThis.window?.__tamsellFirstState;
  if (!early) return call<T>('GetState');
  window.__tamsellFirstState = undefined;
  return answer<T>(early).catch(() => call<T>('GetState'));
}

const handlers = new Map<string, Set<Handler>>();
let source: EventSource | null = null;
let retry = 1000;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
const reopened = new Set<() => void>();
// Whether the event stream is open: it drops the moment the application quits.
let streamUp = false;
const streamWatchers = new Set<(up: boolean) => void>();

function streamIs(up: boolean) {
  if (up === streamUp) return;
  streamUp = up;
  for (const f of streamWatchers) f(up);
}

function listen(es: EventSource, name: string) {
  es.addEventListener(name, (e) => {
    let payload: unknown = null;
    try {
      payload = JSON.parse((e as MessageEvent).data);
    } catch {
      return;
    }
    for (const h of handlers.get(name) ?? []) h(payload);
  });
}

function connect() {
  const es = new EventSource('/events');
  source = es;
  for (const name of handlers.keys()) listen(es, name);
  es.onopen = () => {
    retry = 1000;
    streamIs(true);
    for (const f of reopened) f();
  };
  es.onerror = () => {
    streamIs(false);
    // EventSource retries by itself unless the stream was refused; then start over.
    if (es.readyState !== EventSource.CLOSED) return;
    source = null;
    if (retryTimer) return;
    retryTimer = setTimeout(() => {
      retryTimer = null;
      connect();
    }, retry);
    retry = Math.min(retry * 2, 30000);
  };
}

// Subscribes to a named event; returns the unsubscribe function.
export function on(name: string, h: Handler): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
    if (source) listen(source, name);
  }
  set.add(h);
  if (!source && !retryTimer) connect();
  return () => set!.delete(h);
}

// Called whenever the event stream (re)opens: a chance to fetch what was missed.
export function onReconnect(f: () => void): () => void {
  reopened.add(f);
  return () => reopened.delete(f);
}

// Called with false as soon as the event stream drops (the application quit
// or stopped answering), and with true when it is open again.
export function onStream(f: (up: boolean) => void): () => void {
  streamWatchers.add(f);
  return () => streamWatchers.delete(f);
}

export function os(): string {
  return 'linux';
}

export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // falls back to a selection copy below
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new CallError("Couldn't copy to the clipboard");
}

export async function readText(): Promise<string> {
  return navigator.clipboard?.readText ? navigator.clipboard.readText() : '';
}

export function setBackground(window: 'main' | 'panel', colour: string): Promise<void> {
  return call('SetWindowBackground', window, colour);
}
