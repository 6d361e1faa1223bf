// The decisions of the mosaic player that need no element: its keys, which events are its own,
// progress, resume and drag targets, fragment starts and the stall watchdog.
import type { CompositeCell } from '../bridge/contract';

export function muteMask(paths: readonly string[], muted: ReadonlySet<string>): string {
  return paths.map((path) => (muted.has(path) ? '1' : '0')).join('');
}

export function maskOfFlags(flags: readonly boolean[]): string {
  return flags.map((flag) => (flag ? '1' : '0')).join('');
}

const kSameStart = 1e-3;

export function sameStart(a: number | null | undefined, b: number): boolean {
  return Math.abs((a ?? 0) - b) < kSameStart;
}

function samePaths(a: readonly string[] | undefined, b: readonly string[]): boolean {
  return Array.isArray(a) && a.length === b.length && a.every((path, i) => path === b[i]);
}

export interface MosaicKeys {
  paths: readonly string[];
  audio: boolean;
  muted: ReadonlySet<string>;
  startAt: number;
}

export interface ReadyPayload {
  paths?: string[];
  audio?: boolean;
  muted?: boolean[];
  start_at?: number | null;
  cells?: Pick<CompositeCell, 'path'>[];
}

// The native side lists the flags of the readable cells only, so a ready event is compared with
// the mask of its own cells; without cells, with the mask of every path.
export function isOwnReady(payload: ReadyPayload, keys: MosaicKeys): boolean {
  if (!samePaths(payload.paths, keys.paths)) return false;
  if (payload.audio !== keys.audio) return false;
  if (!sameStart(payload.start_at, keys.startAt)) return false;
  if (!Array.isArray(payload.muted)) return false;
  const cellPaths = Array.isArray(payload.cells) ? payload.cells.map((cell) => cell.path) : [...keys.paths];
  return maskOfFlags(payload.muted) === muteMask(cellPaths, keys.muted);
}

// Whether `flags` can be the flags of some readable cells (a subsequence of the paths, in order).
function fitsSomeCells(flags: readonly boolean[], mask: string): boolean {
  let at = 0;
  for (const flag of flags) {
    const want = flag ? '1' : '0';
    while (at < mask.length && mask[at] !== want) at += 1;
    if (at === mask.length) return false;
    at += 1;
  }
  return true;
}

export interface FailedPayload {
  paths?: string[];
  audio?: boolean;
  muted?: boolean[];
  start_at?: number | null;
}

export function isOwnFailure(payload: FailedPayload, keys: MosaicKeys): boolean {
  if (!samePaths(payload.paths, keys.paths) || !sameStart(payload.start_at, keys.startAt)) return false;
  if (typeof payload.audio === 'boolean' && payload.audio !== keys.audio) return false;
  if (Array.isArray(payload.muted) && !fitsSomeCells(payload.muted, muteMask(keys.paths, keys.muted))) return false;
  return true;
}

export function mosaicProgress(startAt: number, localTime: number, duration: number): number {
  if (!(duration > 0)) return 0;
  return Math.min(1, Math.max(0, (startAt + localTime) / duration));
}

// The local time a resumed stream aims at, kept just short of the end.
export function resumeTarget(ratio: number, duration: number, startAt: number): number {
  return Math.max(0, Math.min(ratio * duration - startAt, Math.max(0, duration - startAt - 0.05)));
}

// Fully encoded: the seekable range has no end or ends at most 1 s short of the local length.
export function isFullyEncoded(seekableEnd: number, duration: number, startAt: number): boolean {
  return !Number.isFinite(seekableEnd) || seekableEnd >= duration - startAt - 1;
}

export const kAheadSeconds = 4;

export function dragTargets(ratio: number, duration: number, startAt: number): { global: number; local: number } {
  const global = Math.max(0, Math.min(ratio * duration, duration - 0.05));
  return { global, local: Math.max(0, global - startAt) };
}

// A fragment starts at the released point, early enough to have 5 s to play, on a 0.1 s grid.
export function fragmentStart(target: number, duration: number): number {
  const clamped = Math.min(Math.max(0, target), Math.max(0, duration - 5));
  return Math.round(clamped * 10) / 10;
}

export interface MosaicStallState {
  last: number;
  stuckMs: number;
  seekingMs: number;
}

export interface MosaicStallSample {
  seeking: boolean;
  paused: boolean;
  time: number;
  duration: number;
  bufferedEnd: number;
}

export type MosaicStallAction = 'none' | 'seek-kick' | 'stall-kick';

// One 500 ms tick of the mosaic's stall watchdog. Near the end or the encoded edge a still
// picture is the encoder's pace, not a stall.
export function mosaicStallTick(
  state: MosaicStallState,
  sample: MosaicStallSample,
): { state: MosaicStallState; action: MosaicStallAction } {
  if (sample.seeking) {
    const seekingMs = state.seekingMs + 500;
    if (seekingMs >= 2000) return { state: { ...state, seekingMs: 0 }, action: 'seek-kick' };
    return { state: { ...state, seekingMs }, action: 'none' };
  }
  const advanced = sample.time - state.last > 0.01 && !sample.paused;
  if (advanced || state.last - sample.time > 1)
    return { state: { last: sample.time, stuckMs: 0, seekingMs: 0 }, action: 'none' };
  const waiting =
    !Number.isFinite(sample.duration) ||
    sample.duration - sample.time <= 0.5 ||
    sample.bufferedEnd - sample.time <= 1.5;
  if (waiting) return { state: { ...state, seekingMs: 0 }, action: 'none' };
  const stuckMs = state.stuckMs + 500;
  if (stuckMs >= 2000) return { state: { ...state, stuckMs: 0, seekingMs: 0 }, action: 'stall-kick' };
  return { state: { ...state, stuckMs, seekingMs: 0 }, action: 'none' };
}

function rectangle(cell: Pick<CompositeCell, 'x' | 'y' | 'w' | 'h'>, r: number): string {
  const radius = Math.min(r, cell.w / 2, cell.h / 2);
  return `<rect x='${cell.x}' y='${cell.y}' width='${cell.w}' height='${cell.h}' rx='${radius}' fill='white'/>`;
}

// An SVG mask of the content's size with one white rectangle per cell.
export function cellMaskSvg(
  width: number,
  height: number,
  cells: readonly Pick<CompositeCell, 'x' | 'y' | 'w' | 'h'>[],
  r = 0,
): string {
  const body = cells.map((cell) => rectangle(cell, r)).join('');
  const svg = `<svg xmlns='http://www.w3.org/2000/svg' width='${width}' height='${height}' viewBox='0 0 ${width} ${height}'>${body}</svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

export function gridColumns(cols: number | undefined, count: number): number {
  return cols !== undefined && cols > 0 ? cols : Math.max(1, Math.min(count, 4));
}
