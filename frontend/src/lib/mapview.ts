// The map viewer's arithmetic: zoom steps, zooming around a point, panning
// and what each key does. A view is the picture's size, the viewport's size,
// the zoom (screen pixels per picture pixel) and the viewport's scroll offset.
// When the zoomed picture is narrower or shorter than the viewport it sits in
// the middle of it and that axis doesn't scroll. The smallest zoom is the
// lowest step, or less when that is what it takes to see the whole picture.

export interface View {
  w: number; // picture, in its own pixels
  h: number;
  vw: number; // viewport, in screen pixels
  vh: number;
  z: number;
  x: number; // scroll offset, in screen pixels
  y: number;
}

export const STEPS = [1 / 8, 1 / 6, 1 / 4, 1 / 3, 1 / 2, 2 / 3, 1, 1.5, 2, 3, 4, 6, 8];
export const MIN_ZOOM = STEPS[0];
export const MAX_ZOOM = STEPS[STEPS.length - 1];

export const clampZoom = (z: number, lo = MIN_ZOOM) => (Number.isFinite(z) ? Math.min(MAX_ZOOM, Math.max(lo, z)) : 1);

// The next step up (dir 1) or down (-1) from any zoom, a wheel's in-between
// ones included; the ends (lo at the bottom) stay where they are.
export function stepZoom(z: number, dir: 1 | -1, lo = MIN_ZOOM): number {
  const eps = 1e-6;
  if (dir > 0) return STEPS.find((s) => s > z + eps && s >= lo - eps) ?? MAX_ZOOM;
  return Math.max(lo, [...STEPS].reverse().find((s) => s < z - eps) ?? lo);
}

// A wheel turn or a touchpad pinch (which arrives as a wheel with Ctrl held):
// smooth for the small deltas of a pinch, about 1.2× for a mouse wheel's notch.
export function wheelZoom(z: number, deltaY: number, deltaMode = 0, lo = MIN_ZOOM): number {
  const px = deltaMode === 1 ? deltaY * 33 : deltaMode === 2 ? deltaY * 800 : deltaY;
  const d = Math.max(-200, Math.min(200, px));
  return clampZoom(z * Math.exp(-d * 0.002), lo);
}

// The whole picture in the viewport, never above the largest zoom.
export function fitZoom(w: number, h: number, vw: number, vh: number): number {
  if (w <= 0 || h <= 0 || vw <= 0 || vh <= 0) return 1;
  return Math.min(MAX_ZOOM, vw / w, vh / h);
}

// The smallest zoom of a view.
export const lowest = (v: View) => Math.min(MIN_ZOOM, fitZoom(v.w, v.h, v.vw, v.vh));

// How far one axis scrolls, and where its picture starts when it doesn't fill it.
const span = (size: number, z: number, viewport: number) => Math.max(0, size * z - viewport);
const margin = (size: number, z: number, viewport: number) => Math.max(0, (viewport - size * z) / 2);
const clamp = (v: number, max: number) => Math.min(max, Math.max(0, v));

export function clampView(v: View): View {
  return { ...v, x: clamp(v.x, span(v.w, v.z, v.vw)), y: clamp(v.y, span(v.h, v.z, v.vh)) };
}

// The picture pixel under a viewport point.
export function pictureAt(v: View, px: number, py: number): [number, number] {
  return [(v.x + px - margin(v.w, v.z, v.vw)) / v.z, (v.y + py - margin(v.h, v.z, v.vh)) / v.z];
}

// Zooms to z keeping the picture pixel under the viewport point (px, py) there,
// as far as the edges allow.
export function zoomAt(v: View, z: number, px: number, py: number): View {
  const [ix, iy] = pictureAt(v, px, py);
  const nz = clampZoom(z, lowest(v));
  return clampView({
    ...v,
    z: nz,
    x: ix * nz + margin(v.w, nz, v.vw) - px,
    y: iy * nz + margin(v.h, nz, v.vh) - py,
  });
}

// Zooms around the middle of the viewport.
export const zoomCentred = (v: View, z: number) => zoomAt(v, z, v.vw / 2, v.vh / 2);

export const pan = (v: View, dx: number, dy: number) => clampView({ ...v, x: v.x + dx, y: v.y + dy });

// The picture's middle in the middle of the viewport at zoom z.
export function centred(v: View, z: number): View {
  const nz = clampZoom(z, lowest(v));
  return clampView({ ...v, z: nz, x: (v.w * nz - v.vw) / 2, y: (v.h * nz - v.vh) / 2 });
}

export type KeyAction =
  | { kind: 'zoom'; dir: 1 | -1 }
  | { kind: 'actual' }
  | { kind: 'pan'; dx: number; dy: number };

// An arrow moves by a small step, or most of the viewport with Shift; + and =
// zoom in, − and _ out (the same keys with Ctrl, which would otherwise zoom
// the whole page); 0 goes back to one screen pixel per picture pixel.
export function keyAction(e: { key: string; shiftKey?: boolean; altKey?: boolean }, vw: number, vh: number): KeyAction | null {
  if (e.altKey) return null;
  const big = !!e.shiftKey;
  const sx = big ? Math.max(40, Math.round(vw * 0.8)) : 40;
  const sy = big ? Math.max(40, Math.round(vh * 0.8)) : 40;
  switch (e.key) {
    case '+':
    case '=':
    case 'Add':
      return { kind: 'zoom', dir: 1 };
    case '-':
    case '_':
    case '\u2212':
    case 'Subtract':
      return { kind: 'zoom', dir: -1 };
    case '0':
      return { kind: 'actual' };
    case 'ArrowLeft':
      return { kind: 'pan', dx: -sx, dy: 0 };
    case 'ArrowRight':
      return { kind: 'pan', dx: sx, dy: 0 };
    case 'ArrowUp':
      return { kind: 'pan', dx: 0, dy: -sy };
    case 'ArrowDown':
      return { kind: 'pan', dx: 0, dy: sy };
  }
  return null;
}

// "100%", "12.5%", "67%".
export function zoomText(z: number): string {
  const p = z * 100;
  return `${p < 20 && Math.abs(p - Math.round(p)) > 0.05 ? p.toFixed(1) : Math.round(p)}%`;
}
