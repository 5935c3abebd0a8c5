import { afterEach, describe, expect, it, vi } from 'vitest';

// A stand-in for the browser's EventSource: the test opens, fails and feeds it.
class FakeSource {
  static CLOSED = 2;
  static all: FakeSource[] = [];
  readyState = 0;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  private listeners = new Map<string, ((e: { data: string }) => void)[]>();
  constructor(public url: string) {
    FakeSource.all.push(this);
  }
  addEventListener(name: string, f: (e: { data: string }) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), f]);
  }
  emit(name: string, data: string) {
    for (const f of this.listeners.get(name) ?? []) f({ data });
  }
  refuse() {
    this.readyState = FakeSource.CLOSED;
    this.onerror?.();
  }
}

async function load() {
  vi.resetModules();
  FakeSource.all = [];
  vi.stubGlobal('EventSource', FakeSource);
  return import('./bridge');
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('calls', () => {
  it.each([
    ['an answer', async () => new Response(JSON.stringify({ result: { ok: 1 } })), { ok: 1 }],
    ['a refusal carries its text', async () => new Response(JSON.stringify({ error: 'taken: That name is taken.' })), 'taken: That name is taken.'],
    ['an unreadable answer', async () => new Response('<html>', { status: 403 }), 'Tamsell refused the call (403)'],
    ['no answer at all', async () => { throw new TypeError('fetch failed'); }, "Tamsell isn't answering. Is it still running?"],
  ])('%s', async (_n, answer, want) => {
    const sent: unknown[] = [];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      sent.push([url, JSON.parse(String(init.body))]);
      return answer();
    });
    const { call } = await load();
    const got = call('SetCharacter', 'g', 'Coop_1', '222');
    if (typeof want === 'string') await expect(got).rejects.toThrow(want);
    else await expect(got).resolves.toEqual(want);
    expect(sent).toEqual([['/rpc', { method: 'SetCharacter', args: ['g', 'Coop_1', '222'] }]]);
  });
});

describe('the first state', () => {
  it.each([
    ['takes the answer the page asked for before the script loaded, once', async () => new Response('{"result":{"v":"early"}}'), ['early', 'late'], 1],
    ['asks again when that request failed', async () => { throw new TypeError('fetch failed'); }, ['late', 'late'], 2],
  ])('%s', async (_n, early, want, calls) => {
    let sent = 0;
    vi.stubGlobal('fetch', async () => {
      sent++;
      return new Response('{"result":{"v":"late"}}');
    });
    const asked = early();
    asked.catch(() => {}); // as the page does
    vi.stubGlobal('window', { __tamsellFirstState: asked });
    const { firstState } = await load();
    const got = [await firstState<{ v: string }>(), await firstState<{ v: string }>()];
    expect(got.map((g) => g.v)).toEqual(want);
    expect(sent).toBe(calls);
  });
});

describe('events', () => {
  it('share one stream, and a refused stream starts over later, telling who asked', async () => {
    vi.useFakeTimers();
    const { on, onReconnect } = await load();
    const states: unknown[] = [];
    const names: unknown[] = [];
    let reopened = 0;
    on('state', (v) => states.push(v));
    on('navigate', (v) => names.push(v));
    onReconnect(() => reopened++);
    expect(FakeSource.all.map((s) => s.url)).toEqual(['/events']);

    const first = FakeSource.all[0];
    first.onopen?.();
    first.emit('state', '{"activeGroup":"g"}');
    first.emit('state', 'not json');
    first.emit('navigate', '"farm:Coop_1"');
    expect(states).toEqual([{ activeGroup: 'g' }]);
    expect(names).toEqual(['farm:Coop_1']);

    first.refuse();
    expect(FakeSource.all.length).toBe(1);
    vi.advanceTimersByTime(1000);
    expect(FakeSource.all.length).toBe(2);
    const second = FakeSource.all[1];
    second.refuse();
    vi.advanceTimersByTime(1999);
    expect(FakeSource.all.length).toBe(2);
    vi.advanceTimersByTime(1);
    const third = FakeSource.all[2];
    third.onopen?.();
    third.emit('state', '{"activeGroup":"h"}');
    expect(states).toEqual([{ activeGroup: 'g' }, { activeGroup: 'h' }]);
    expect(reopened).toBe(2);
  });

  it('tell at once when the stream drops, and when it is back', async () => {
    const { on, onStream } = await load();
    const seen: boolean[] = [];
    onStream((up) => seen.push(up));
    on('state', () => {});
    const es = FakeSource.all[0];
    es.onopen?.();
    // The application quit: the browser retries by itself, the page says so meanwhile.
    es.readyState = 0;
    es.onerror?.();
    es.onerror?.();
    es.onopen?.();
    expect(seen).toEqual([true, false, true]);
  });
});
