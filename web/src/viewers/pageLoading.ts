// Pages of PDF, CBZ and GIF files from the native side: the page count held once per path, one
// page as a data URL, both given up after 10 s.
import { invoke } from '../bridge/bridge';

export const kPageTimeoutMs = 10_000;
// The code the error texts map to the dictionaries' time-out text.
export const kPageTimeoutError = 'PAGE_TIMEOUT';

export function withPageTimeout<T>(work: Promise<T>, ms = kPageTimeoutMs): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(kPageTimeoutError), ms);
  });
  return Promise.race([work, timeout]).finally(() => clearTimeout(timer));
}

const counts = new Map<string, Promise<number>>();

// One request per path while it lasts; a failed one is forgotten so that the next asks again.
export function pageCount(path: string): Promise<number> {
  let held = counts.get(path);
  if (held === undefined) {
    held = withPageTimeout(invoke('get_discrete_metadata', { path }));
    counts.set(path, held);
    held.catch(() => {
      if (counts.get(path) === held) counts.delete(path);
    });
  }
  return held;
}

export async function loadPage(path: string, index: number): Promise<string> {
  const data = await withPageTimeout(invoke('get_discrete_frame', { path, index }));
  return `data:image/jpeg;base64,${data}`;
}

// The page a ratio picks: its floor share of the count, at most the last page.
export function pageAtRatio(ratio: number, count: number): number {
  if (count <= 0 || !Number.isFinite(ratio)) return 0;
  return Math.max(0, Math.min(count - 1, Math.floor(ratio * count)));
}

// The first still of an animation: a quarter of the way in.
export function firstStill(count: number): number {
  return Math.round(0.25 * (count - 1));
}

// One step through the frames of an animation, wrapping at both ends.
export function stepFrame(frame: number, step: number, count: number): number {
  if (count <= 0) return 0;
  return (((frame + step) % count) + count) % count;
}

// The wheel turns at most one page per interval; returns whether this event may turn.
export class WheelGate {
  private last = -Infinity;
  constructor(private readonly intervalMs = 200) {}
  admit(now: number): boolean {
    if (now - this.last < this.intervalMs) return false;
    this.last = now;
    return true;
  }
}
