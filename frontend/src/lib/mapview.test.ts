import { describe, expect, it } from 'vitest';
import {
  MAX_ZOOM, MIN_ZOOM, STEPS, centred, clampView, fitZoom, keyAction, lowest, pan, pictureAt, stepZoom, wheelZoom, zoomAt,
  zoomCentred, zoomText, type View,
} from './mapview';

// A large world's map (4200 × 1200) in an 800 × 600 viewport.
const big = (v: Partial<View> = {}): View => ({ w: 4200, h: 1200, vw: 800, vh: 600, z: 1, x: 0, y: 0, ...v });

describe('zoom steps', () => {
  it('walk the whole sequence up and down, and stop at the ends', () => {
    const up = [MIN_ZOOM];
    while (up.length < 20 && up[up.length - 1] < MAX_ZOOM) up.push(stepZoom(up[up.length - 1], 1));
    expect(up).toEqual(STEPS);
    const down = [MAX_ZOOM];
    while (down.length < 20 && down[down.length - 1] > MIN_ZOOM) down.push(stepZoom(down[down.length - 1], -1));
    expect(down).toEqual([...STEPS].reverse());
    expect([stepZoom(MAX_ZOOM, 1), stepZoom(MIN_ZOOM, -1)]).toEqual([MAX_ZOOM, MIN_ZOOM]);
  });

  it.each([
    ['between steps, up', 1.2, 1, 1.5],
    ['between steps, down', 1.2, -1, 1],
    ['just off a step (rounding) counts as the step', 2 + 1e-9, 1, 3],
    ['below the smallest', 0.01, 1, 1 / 8],
    ['above the largest', 20, -1, 8],
  ] as const)('%s', (_, z, dir, want) => expect(stepZoom(z, dir)).toBe(want));

  it('a wheel zooms in small steps for a pinch, about 1.2× for a notch, and stays in range', () => {
    expect(wheelZoom(1, -3)).toBeCloseTo(1.006, 3);
    expect(wheelZoom(1, -100)).toBeCloseTo(1.221, 3);
    expect(wheelZoom(1, 100)).toBeCloseTo(0.819, 3);
    expect(wheelZoom(1, -3, 1)).toBeCloseTo(wheelZoom(1, -99), 6); // lines
    expect(wheelZoom(1, -100000)).toBeCloseTo(Math.exp(0.4), 6); // one huge event is cut
    expect(wheelZoom(MAX_ZOOM, -100)).toBe(MAX_ZOOM);
    expect(wheelZoom(MIN_ZOOM, 100)).toBe(MIN_ZOOM);
    expect(wheelZoom(1, NaN)).toBe(1);
  });

  it('goes below the lowest step only as far as seeing the whole picture takes', () => {
    const narrow = big({ vw: 400, vh: 600 });
    const lo = lowest(narrow);
    expect(lo).toBeCloseTo(400 / 4200);
    expect([stepZoom(1 / 8, -1, lo), stepZoom(lo, -1, lo), stepZoom(lo, 1, lo)]).toEqual([lo, lo, 1 / 8]);
    expect(stepZoom(1 / 6, -1, 0.14)).toBe(0.14); // the next step down would be smaller than needed
    expect(wheelZoom(1 / 8, 200, 0, lo)).toBe(lo);
    expect(zoomAt(narrow, 0.01, 0, 0).z).toBe(lo);
    expect(lowest(big())).toBe(MIN_ZOOM); // the lowest step already shows all of it
  });

  it('fit shows the whole picture, never above the largest zoom', () => {
    expect(fitZoom(4200, 1200, 800, 600)).toBeCloseTo(800 / 4200);
    expect(fitZoom(1000, 3000, 800, 600)).toBeCloseTo(0.2);
    expect(fitZoom(20, 10, 800, 600)).toBe(MAX_ZOOM);
    expect(fitZoom(4200, 1200, 0, 0)).toBe(1); // not laid out yet
  });
});

describe('zooming around a point', () => {
  it('keeps the picture pixel under the pointer where it was', () => {
    const v = big({ x: 1000, y: 200 });
    const before = pictureAt(v, 300, 150);
    for (const z of [2, 8, 0.75]) {
      const after = zoomAt(v, z, 300, 150);
      const [ix, iy] = pictureAt(after, 300, 150);
      expect([after.z, ix, iy].map((n) => Math.round(n * 1000) / 1000)).toEqual([z, ...before]);
    }
  });

  it('stops at the edges instead of showing past them', () => {
    // The top-left corner under the pointer at the middle, zoomed in: the view stays at 0, 0.
    expect(zoomAt(big(), 2, 400, 300)).toMatchObject({ z: 2, x: 400, y: 300 });
    expect(zoomAt(big(), 2, 0, 0)).toMatchObject({ x: 0, y: 0 });
    // The bottom-right corner: the view ends at the picture's far edge.
    const end = zoomAt(big({ x: 3400, y: 600 }), 2, 800, 600);
    expect(end).toMatchObject({ x: 4200 * 2 - 800, y: 1200 * 2 - 600 });
  });

  it('a picture smaller than the viewport sits in the middle and does not scroll', () => {
    const small = zoomAt(big({ x: 1700, y: 300 }), 1 / 8, 400, 300);
    expect(small).toMatchObject({ z: 1 / 8, x: 0, y: 0 });
    // Its middle is under the viewport's middle, and zooming back in around it returns there.
    expect(pictureAt(small, 400, 300)).toEqual([2100, 600]);
    const back = zoomCentred(small, 1);
    expect(back).toMatchObject({ x: 2100 - 400, y: 600 - 300 });
  });

  it('clamps the zoom itself', () => {
    expect(zoomAt(big(), 100, 0, 0).z).toBe(MAX_ZOOM);
    expect(zoomAt(big(), 0, 0, 0).z).toBe(MIN_ZOOM);
  });

  it('opens centred at actual size', () => {
    expect(centred(big(), 1)).toMatchObject({ z: 1, x: 1700, y: 300 });
    expect(centred({ w: 300, h: 100, vw: 800, vh: 600, z: 1, x: 9, y: 9 }, 1)).toMatchObject({ x: 0, y: 0 });
  });
});

describe('moving around', () => {
  it.each([
    ['right and down', big({ x: 100, y: 100 }), 40, 40, [140, 140]],
    ['past the left and top edges', big({ x: 10, y: 10 }), -40, -40, [0, 0]],
    ['past the right and bottom edges', big({ x: 3390, y: 590 }), 40, 40, [3400, 600]],
    ['an axis that fits the viewport', big({ w: 500, x: 0 }), 40, 0, [0, 0]],
    ['zoomed in: the far edge moves out', big({ z: 2, x: 7500, y: 0 }), 200, 0, [7600, 0]],
  ] as const)('%s', (_, v, dx, dy, want) => {
    const got = pan(v, dx, dy);
    expect([got.x, got.y]).toEqual(want);
  });

  it('a view left out of range by a smaller zoom is brought back in', () => {
    expect(clampView(big({ z: 0.5, x: 3000, y: 900 }))).toMatchObject({ x: 2100 - 800, y: 0 });
  });
});

describe('keys', () => {
  it.each([
    ['+', {}, { kind: 'zoom', dir: 1 }],
    ['=', {}, { kind: 'zoom', dir: 1 }],
    ['-', {}, { kind: 'zoom', dir: -1 }],
    ['_', {}, { kind: 'zoom', dir: -1 }],
    ['\u2212', {}, { kind: 'zoom', dir: -1 }],
    ['0', {}, { kind: 'actual' }],
    ['ArrowLeft', {}, { kind: 'pan', dx: -40, dy: 0 }],
    ['ArrowRight', {}, { kind: 'pan', dx: 40, dy: 0 }],
    ['ArrowUp', {}, { kind: 'pan', dx: 0, dy: -40 }],
    ['ArrowDown', {}, { kind: 'pan', dx: 0, dy: 40 }],
    ['ArrowRight', { shiftKey: true }, { kind: 'pan', dx: 640, dy: 0 }],
    ['ArrowDown', { shiftKey: true }, { kind: 'pan', dx: 0, dy: 480 }],
    ['ArrowDown', { altKey: true }, null], // the browser's own shortcuts
    ['Escape', {}, null], // the dialog closes itself
    ['Tab', {}, null],
    ['a', {}, null],
  ] as const)('%s %o', (key, mods, want) => expect(keyAction({ key, ...mods }, 800, 600)).toEqual(want));

  it('Shift + arrow in a tiny viewport still moves', () => {
    expect(keyAction({ key: 'ArrowLeft', shiftKey: true }, 20, 20)).toEqual({ kind: 'pan', dx: -40, dy: 0 });
  });
});

it.each([
  [1, '100%'], [1 / 8, '12.5%'], [1 / 6, '16.7%'], [1 / 3, '33%'], [2 / 3, '67%'], [8, '800%'], [0.19047, '19%'],
])('zoom %f reads %s', (z, want) => expect(zoomText(z)).toBe(want));
