// The decisions of the video player that need no element: which mode a path starts in, where a
// seek lands, which slideshow frame shows, and when a still picture counts as a stall.

export type PlayerMode = 'native' | 'hls' | 'slideshow';

export const kNonNativeKey = 'nx_non_native';
const kNativeExtensions = ['mp4', 'mov', 'm4v'];

export function extensionOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function isNativelyPlayable(path: string, nonNative: ReadonlySet<string>): boolean {
  return kNativeExtensions.includes(extensionOf(path)) && !nonNative.has(path);
}

// The list of paths that failed native playback in this run; anything unreadable counts as empty.
export function parseNonNative(text: string | null): Set<string> {
  if (text === null) return new Set();
  try {
    const value: unknown = JSON.parse(text);
    return new Set(Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []);
  } catch {
    return new Set();
  }
}

export function nativeSourceUrl(base: string, path: string): string {
  return `${base}/vfile/${encodeURIComponent(path)}`;
}

// Where a seek to `t` lands in an HLS stream whose seekable range ends at `end`: a target beyond
// the encoded part stops at its edge.
export function hlsSeekTarget(t: number, end: number): number {
  if (!Number.isFinite(end)) return Math.max(0, t);
  if (t >= -0.1 && t <= end + 0.1) return Math.max(0, t);
  return Math.min(Math.max(0, t), Math.max(0, end));
}

// A playlist that opens near its live edge is rewound at the first play, unless the user sought.
export function shouldRewindAtFirstPlay(time: number, seekableEnd: number, userSought: boolean): boolean {
  return !userSought && time > 1 && Number.isFinite(seekableEnd) && seekableEnd - time <= 2;
}

// The frame of `count` shown at `time` of `duration`; -1 when there is none.
export function slideshowFrameIndex(time: number, duration: number, count: number): number {
  if (count <= 0) return -1;
  if (!(duration > 0) || !Number.isFinite(time) || time <= 0) return 0;
  return Math.min(count - 1, Math.floor((time / duration) * count));
}

export interface StallState {
  last: number;
  stuckMs: number;
}

export interface StallSample {
  present: boolean;
  seeking: boolean;
  paused: boolean;
  readyState: number;
  time: number;
  sinceSeekMs: number;
}

export const kStallTickMs = 500;

// One 500 ms tick of the stall watchdog: a picture stuck at the start is kicked after 1 s, one
// stuck later after 2 s.
export function stallTick(state: StallState, sample: StallSample): { state: StallState; kick: boolean } {
  if (!sample.present || sample.seeking || sample.paused || sample.readyState < 3)
    return { state: { last: sample.time, stuckMs: 0 }, kick: false };
  if (sample.sinceSeekMs < 800) return { state, kick: false };
  if (sample.time - state.last > 0.01) return { state: { last: sample.time, stuckMs: 0 }, kick: false };
  const stuckMs = state.stuckMs + kStallTickMs;
  const limit = state.last <= 0.05 ? 1000 : 2000;
  if (stuckMs >= limit) return { state: { last: state.last, stuckMs: 0 }, kick: true };
  return { state: { last: state.last, stuckMs }, kick: false };
}

// The delay before each attempt of the seek resume, up to 10 attempts.
export function seekResumeDelay(attempt: number): number {
  return attempt === 0 ? 80 : Math.min(400, 80 * (attempt + 1));
}
