// Where the home screen's reach map puts each device: rings of radius 88,
// 60 and 32 units on a 200-unit grid, outermost first.

export const RING_RADII = [88, 60, 32] as const;
export const RING_SLOTS = [5, 4, 3] as const;
/** Decorative dots: ring (0 inner … 2 outer) and angle in degrees. */
export const DECOR_DOTS: readonly [number, number][] = [[0, 35], [0, 235], [1, 22], [1, 202], [2, 60], [2, 162], [2, 306]];

export interface Placed {
  index: number;
  ring: number;
  angle: number;
  x: number;
  y: number;
}

/** The spots of the first devices that fit, and how many did not. */
export function reachLayout(count: number): { placed: Placed[]; more: number } {
  const placed: Placed[] = [];
  let next = 0;
  let offset = 0;
  let outerStep = 0;
  for (let ring = 0; ring < RING_SLOTS.length && next < count; ring++) {
    const slots = RING_SLOTS[ring];
    const n = Math.min(slots, count - next);
    // An inner ring sits on the mid-angles of the ring outside it.
    if (ring > 0) offset += outerStep / 2;
    const step = 360 / n;
    for (let i = 0; i < n; i++) {
      const angle = (offset + i * step) % 360;
      const rad = ((angle - 90) * Math.PI) / 180;
      const r = RING_RADII[ring];
      placed.push({ index: next + i, ring, angle, x: 100 + r * Math.cos(rad), y: 100 + r * Math.sin(rad) });
    }
    outerStep = step;
    next += n;
  }
  return { placed, more: Math.max(0, count - next) };
}

/** The map's side in pixels for a window width. */
export const mapSide = (windowWidth: number) => Math.min(windowWidth * 0.58, 320);
